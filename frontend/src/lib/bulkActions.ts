// What the bulk bar does with the chosen records: delete them after one
// confirmation, save them all into one folder, and say what happened.
import { confirmAction, errorText, notify, reportError } from './store'
import { t, tn } from './i18n'
import { saveAllToFolder, type SaveJob } from './saving'
import { showToast } from './toasts'

// Resolves to the ids that are gone (none when the user said no).
export async function deleteMany(ids: number[], what: { title: string; body: string }, remove: (id: number) => Promise<unknown>): Promise<number[]> {
  if (ids.length === 0) return []
  const ok = await confirmAction({ title: what.title, body: what.body, confirmLabel: tn('bulk.deleteConfirm', ids.length), danger: true })
  if (!ok) return []
  const gone: number[] = []
  let failed = 0
  let firstError: unknown = null
  for (const id of ids) {
    try {
      await remove(id)
      gone.push(id)
    } catch (e) {
      failed++
      firstError ??= e
    }
  }
  if (gone.length) notify(() => tn('bulk.deleted', gone.length))
  if (firstError) reportError(firstError, 'bulk.deleteFailed', { n: failed })
  return gone
}

export async function saveMany(jobs: SaveJob[]): Promise<void> {
  const summary = await saveAllToFolder(jobs)
  if (!summary) return
  const { folder, saved, failed } = summary
  if (failed.length === 0) {
    showToast({ tone: 'success', title: () => tn('bulk.saved', saved.length), detail: folder }, 8000)
    return
  }
  // Each failure by name, with the server's reason.
  const lines = () => failed.map((f) => `${f.job.label}: ${errorText(f.error)}`).join('\n')
  showToast({
    tone: saved.length ? 'warning' : 'error',
    title: () => (saved.length ? t('bulk.savedSome', { saved: saved.length, failed: failed.length }) : tn('bulk.savedNone', failed.length)),
    detail: () => `${folder}\n${lines()}`,
  })
}
