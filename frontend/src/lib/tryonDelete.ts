// Deleting a try-on picture after the user confirmed it, from the detail view
// or from the gallery (the Delete key on a focused card).
import { tryon } from './api'
import { t } from './i18n'
import { confirmAction, reportError } from './store'
import { untrack } from './tasks'
import type { GalleryItem } from './types'

// Resolves to whether the record is gone.
export async function confirmDeleteTryOn(item: Pick<GalleryItem, 'id'>, busy?: (on: boolean) => void): Promise<boolean> {
  const ok = await confirmAction({
    title: t('detail.deleteTitle'),
    body: t('detail.deleteBody'),
    confirmLabel: t('common.delete'),
    danger: true,
  })
  if (!ok) return false
  busy?.(true)
  try {
    await tryon.remove(item.id)
    untrack('tryon', item.id)
    return true
  } catch (e) {
    reportError(e, 'detail.deleteFailed')
    return false
  } finally {
    busy?.(false)
  }
}
