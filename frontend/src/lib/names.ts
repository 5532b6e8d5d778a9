// How records are named and summed up on screen, in the current language.
import { parseStyleOptions, shownName } from './format'
import { presetOption, t } from './i18n'
import type { GalleryItem, LibraryItem } from './types'

export function libraryName(item: Pick<LibraryItem, 'id' | 'name'>): string {
  return shownName(item.name) || t('library.untitled', { id: item.id })
}

// "red-tee on Mei" for a try-on.
export function tryOnCaption(item: Pick<GalleryItem, 'model' | 'clothing'>): string {
  return t('gallery.caption', {
    garment: shownName(item.clothing?.name) || t('gallery.unknownGarment'),
    model: shownName(item.model?.name) || t('gallery.unknownModel'),
  })
}

// The main style choices of a try-on, as its card and the task list show
// them: the first `max` chosen options, and how many more there are
// ("Editorial · Full Body +2").
export function styleLine(styleOptions: string | null | undefined, max = 2): string {
  const entries = Object.entries(parseStyleOptions(styleOptions))
  const labels = entries.slice(0, max).map(([cat, label]) => presetOption(cat, label))
  return labels.join(' · ') + (entries.length > max ? ` +${entries.length - max}` : '')
}
