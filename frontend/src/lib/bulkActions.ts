// What the bulk bar does with the chosen records: delete them after one
// confirmation, save them all into one folder, and say what happened.
import { computed, ref } from 'vue'
import { useBulk } from './bulk'
import { firstGonePlace } from './roving'
import { setStars, type StarKind } from './stars'
import { confirmAction, errorText, notify, reportError } from './store'
import { untrack } from './tasks'
import { t, tn } from './i18n'
import { saveAllToFolder, type SaveJob } from './saving'
import { showToast } from './toasts'

// Resolves to the ids that are gone (none when the user said no).
export async function deleteMany(
  ids: number[],
  what: { title: string; body: string },
  remove: (id: number) => Promise<unknown>,
  onStep?: (done: number) => void,
): Promise<number[]> {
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
    onStep?.(gone.length + failed)
  }
  if (gone.length) notify(() => tn('bulk.deleted', gone.length))
  if (firstError) reportError(firstError, 'bulk.deleteFailed', { n: failed })
  return gone
}

export async function saveMany(jobs: SaveJob[], onStep?: (done: number) => void): Promise<void> {
  const summary = await saveAllToFolder(jobs, undefined, onStep)
  if (!summary) return
  const { folder, saved, failed } = summary
  if (failed.length === 0) {
    showToast({ tone: 'success', title: () => tn('bulk.saved', saved.length), detail: folder }, 8000)
    return
  }
  // Each failure by name, with the server's reason; one reason shared by all
  // of them is said once.
  const lines = () => {
    const reasons = failed.map((f) => errorText(f.error))
    if (reasons.every((r) => r === reasons[0])) return reasons[0]
    return failed.map((f, i) => `${f.job.label}: ${reasons[i]}`).join('\n')
  }
  showToast({
    tone: saved.length ? 'warning' : 'error',
    title: () => (saved.length ? t('bulk.savedSome', { saved: saved.length, failed: failed.length }) : tn('bulk.savedNone', failed.length)),
    detail: () => `${folder}\n${lines()}`,
  })
}

// The chosen cards of a grid (a library or the gallery) and what the bulk bar
// does with them.
export function useChosenCards<T extends { id: number; favorite?: boolean }>(opts: {
  kind: () => StarKind
  list: () => T[]
  reload: () => Promise<void>
  // Whether only the starred are listed (unstarring then takes cards off the page).
  onlyFavorites: () => boolean
  remove: (id: number) => Promise<unknown>
  // Puts the focus on the card now at `index` of the page, once it is drawn:
  // where the cards a bulk action took off the page were (the bar that had
  // the focus loses its actions with the choice).
  refocus: (index: number) => Promise<void>
  deleteText: (items: T[]) => { title: string; body: string }
  saveJob: (item: T) => SaveJob | null
}) {
  const bulk = useBulk(() => opts.list().map((x) => x.id))
  const busy = ref(false)
  const chosen = computed(() => opts.list().filter((x) => bulk.has(x.id)))
  const allOnPage = computed(() => opts.list().length > 0 && opts.list().every((x) => bulk.has(x.id)))

  // How far a long bulk action has got, shown in the bar meanwhile.
  const progress = ref<{ done: number; total: number } | null>(null)
  const stepper = (total: number) => (done: number) => (progress.value = { done, total })

  const order = () => opts.list().map((x) => x.id)

  async function star(on: boolean) {
    if (busy.value) return
    busy.value = true
    const items = chosen.value
    const before = order()
    await setStars(opts.kind(), items, on, stepper(items.length))
    progress.value = null
    busy.value = false
    if (opts.onlyFavorites() && !on) {
      // The unstarred leave the page.
      const at = firstGonePlace(before, items.filter((x) => !x.favorite).map((x) => x.id))
      await opts.reload()
      if (at >= 0) await opts.refocus(at)
    }
  }

  async function removeChosen() {
    if (busy.value) return
    const items = chosen.value
    const before = order()
    busy.value = true
    const gone = await deleteMany(
      items.map((x) => x.id),
      opts.deleteText(items),
      opts.remove,
      stepper(items.length),
    )
    for (const id of gone) untrack(opts.kind(), id)
    progress.value = null
    busy.value = false
    if (gone.length) {
      bulk.clear()
      await opts.reload()
      await opts.refocus(firstGonePlace(before, gone))
    }
  }

  async function save() {
    if (busy.value) return
    busy.value = true
    const jobs = chosen.value.map(opts.saveJob).filter((j): j is SaveJob => j !== null)
    await saveMany(jobs, stepper(jobs.length))
    progress.value = null
    busy.value = false
  }

  return { bulk, busy, progress, chosen, allOnPage, star, remove: removeChosen, save }
}
