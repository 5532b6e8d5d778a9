// Saving a picture into a folder of the user's choice. In the desktop window
// the server opens the native folder picker; elsewhere it answers 400 and we
// ask for a folder in a field instead. The answer holds for the session.
import { reactive, ref } from 'vue'
import { ApiError, download } from './api'
import { t } from './i18n'
import { errorText, reportError } from './store'
import { showToast } from './toasts'

export type PickerMode = 'unknown' | 'native' | 'field'

export const pickerMode = ref<PickerMode>('unknown')
export const lastFolder = ref<string>('')

export const saveDialog = reactive<{
  open: boolean
  imageUrl: string
  filename: string
  // The name the studio proposed; a typed name without an extension takes its.
  wished: string
  folder: string
  busy: boolean
  // Why the typed name was not taken (shown under the field).
  nameError: string
  // Why the typed folder was not taken (shown under the field).
  folderError: string
  // Saving many: tries the folder with the first picture before the dialog
  // closes; answers the failure that every picture would meet, or null.
  probe: ((folder: string) => Promise<unknown>) | null
  // When saving many pictures: how many; the dialog then asks only for the folder.
  count: number
  // Whether a saved picture is announced by a notice (a view that shows the
  // saved path itself asks for none).
  announce: boolean
  resolve: ((path: string | null) => void) | null
}>({ open: false, imageUrl: '', filename: '', wished: '', folder: '', busy: false, nameError: '', folderError: '', probe: null, count: 0, announce: true, resolve: null })

// The file name a typed one stands for: the proposed name's extension is
// added when it ends in no picture extension (the server keeps a name as it is), and a name that
// holds a folder is refused, since only its last part would be used, in the
// folder above, which is not what was meant.
export function typedFileName(typed: string, wished: string): { name: string } | { error: 'folder' } {
  const name = typed.trim()
  if (/[\\/]/.test(name)) return { error: 'folder' }
  const ext = (n: string) => /\.(jpe?g|png|webp|gif)$/i.exec(n)?.[0] ?? ''
  return { name: ext(name) ? name : name + (ext(wished) || '.jpg') }
}

export interface SaveDeps {
  browse: () => Promise<{ path: string | null }>
  defaultDir: () => Promise<{ path: string }>
  save: (body: { image_url: string; save_dir: string; filename: string }) => Promise<{ saved_path: string }>
}

const realDeps: SaveDeps = {
  browse: () => download.browseFolder(),
  defaultDir: () => download.defaultDir(),
  save: (b) => download.save(b),
}

// Asks the native picker for a folder. Returns the folder, null when the user
// closed it without a choice, or 'unavailable' when there is no native picker.
export async function pickFolderNative(deps: SaveDeps = realDeps): Promise<string | null | 'unavailable'> {
  try {
    const { path } = await deps.browse()
    pickerMode.value = 'native'
    return path && path !== '' ? path : null
  } catch (e) {
    if (e instanceof ApiError && e.status === 400) {
      pickerMode.value = 'field'
      return 'unavailable'
    }
    throw e
  }
}

async function folderSuggestion(deps: SaveDeps): Promise<string> {
  if (lastFolder.value) return lastFolder.value
  try {
    return (await deps.defaultDir()).path
  } catch (e) {
    reportError(e)
    return ''
  }
}

// The native picker's folder; null when it was closed without a choice or
// failed (the failure is shown), 'unavailable' when there is none.
async function nativeFolder(deps: SaveDeps): Promise<string | null | 'unavailable'> {
  if (pickerMode.value === 'field') return 'unavailable'
  try {
    return await pickFolderNative(deps)
  } catch (e) {
    reportError(e, 'save.failed')
    return null
  }
}

// The folder dialog, filled with a suggestion; resolves as the dialog ends.
async function openSaveDialog(
  fields: { imageUrl: string; filename: string; count: number; announce: boolean },
  deps: SaveDeps,
  probe: ((folder: string) => Promise<unknown>) | null = null,
): Promise<string | null> {
  const folder = await folderSuggestion(deps)
  return new Promise((resolve) => {
    saveDialog.resolve?.(null)
    Object.assign(saveDialog, { open: true, ...fields, wished: fields.filename, folder, busy: false, nameError: '', folderError: '', probe, resolve })
  })
}

// Saves `imageUrl` under the wished `filename`. Resolves to the saved path, or
// null when the user cancelled.
export async function saveToFolder(
  imageUrl: string,
  filename: string,
  deps: SaveDeps = realDeps,
  { announce = true }: { announce?: boolean } = {},
): Promise<string | null> {
  const folder = await nativeFolder(deps)
  if (folder === null) return null
  if (folder !== 'unavailable') return writeFile(imageUrl, folder, filename, deps, announce)
  return openSaveDialog({ imageUrl, filename, count: 0, announce }, deps)
}

// A folder for saving `count` pictures: the native picker's choice, or the
// folder typed into the dialog. Null when the user cancelled.
// With `probe`, a typed folder is tried before the dialog closes (the native
// picker only gives folders that are there).
export async function chooseFolder(
  count: number,
  deps: SaveDeps = realDeps,
  probe: ((folder: string) => Promise<unknown>) | null = null,
): Promise<string | null> {
  const folder = await nativeFolder(deps)
  if (folder !== 'unavailable') return folder
  return openSaveDialog({ imageUrl: '', filename: '', count, announce: true }, deps, probe)
}

export interface SaveJob {
  imageUrl: string
  filename: string
  // What the summary calls it.
  label: string
}

export interface SaveSummary {
  folder: string
  saved: { job: SaveJob; path: string }[]
  failed: { job: SaveJob; error: unknown }[]
}

// The server's answer when the folder typed or chosen is not there.
function folderMissing(error: unknown): boolean {
  return error instanceof ApiError && error.message.startsWith('Directory not found')
}

// A failure that every later file would meet as well: the folder is not
// there, or the studio does not answer.
function failsEveryFile(error: unknown): boolean {
  return folderMissing(error) || (error instanceof ApiError && error.kind === 'network')
}

// Saves every picture into one folder, one after the other, each under the
// name a single save would wish for. Resolves to what was saved and what failed, or null when cancelled.
// `onStep` hears how many files are done before each one is written.
export async function saveAllToFolder(jobs: SaveJob[], deps: SaveDeps = realDeps, onStep?: (done: number) => void): Promise<SaveSummary | null> {
  if (jobs.length === 0) return null
  // A folder typed in is tried with the first picture while the dialog is
  // still open: one that is not there is said there, and can be mended.
  const first: { folder: string; outcome: { path: string } | { error: unknown } }[] = []
  const probe = async (folder: string) => {
    onStep?.(0)
    try {
      const { saved_path } = await deps.save({ image_url: jobs[0].imageUrl, save_dir: folder, filename: jobs[0].filename })
      first.splice(0, 1, { folder, outcome: { path: saved_path } })
    } catch (error) {
      if (failsEveryFile(error)) return error
      first.splice(0, 1, { folder, outcome: { error } })
    }
    return null
  }
  const folder = await chooseFolder(jobs.length, deps, probe)
  if (folder === null) return null
  const summary: SaveSummary = { folder, saved: [], failed: [] }
  const tried = first.find((x) => x.folder === folder)?.outcome
  if (tried) {
    if ('path' in tried) summary.saved.push({ job: jobs[0], path: tried.path })
    else summary.failed.push({ job: jobs[0], error: tried.error })
  }
  for (const [i, job] of jobs.entries()) {
    if (i === 0 && tried) continue
    onStep?.(i)
    try {
      const { saved_path } = await deps.save({ image_url: job.imageUrl, save_dir: folder, filename: job.filename })
      summary.saved.push({ job, path: saved_path })
    } catch (error) {
      summary.failed.push({ job, error })
      if (failsEveryFile(error)) {
        // The rest are not tried: they fail for the same reason.
        for (const rest of jobs.slice(i + 1)) summary.failed.push({ job: rest, error })
        break
      }
    }
  }
  if (summary.saved.length) lastFolder.value = folder
  return summary
}

// `onFolderMissing` hears of a folder that is not there instead of a notice
// (the folder dialog says it under its field).
export async function writeFile(
  imageUrl: string,
  folder: string,
  filename: string,
  deps: SaveDeps = realDeps,
  announce = true,
  onFolderMissing?: (e: unknown) => void,
): Promise<string | null> {
  try {
    const { saved_path } = await deps.save({ image_url: imageUrl, save_dir: folder, filename })
    lastFolder.value = folder
    if (announce) showToast({ tone: 'success', title: () => t('save.saved'), detail: saved_path }, 8000)
    return saved_path
  } catch (e) {
    if (onFolderMissing && folderMissing(e)) onFolderMissing(e)
    else reportError(e, 'save.failed')
    return null
  }
}

// Called by the folder dialog.
export async function submitSaveDialog(): Promise<void> {
  if (saveDialog.busy) return
  if (saveDialog.count > 0) {
    // Only the folder was asked for: the caller writes the files, the first
    // of them now when it asked to try the folder.
    const folder = saveDialog.folder.trim()
    if (saveDialog.probe) {
      saveDialog.busy = true
      const refused = await saveDialog.probe(folder)
      saveDialog.busy = false
      if (refused) {
        saveDialog.folderError = errorText(refused)
        return
      }
    }
    const r = saveDialog.resolve
    saveDialog.open = false
    saveDialog.resolve = null
    r?.(folder)
    return
  }
  const typed = typedFileName(saveDialog.filename, saveDialog.wished)
  if ('error' in typed) {
    saveDialog.nameError = t('save.nameHasFolder')
    return
  }
  saveDialog.nameError = ''
  saveDialog.folderError = ''
  saveDialog.busy = true
  const path = await writeFile(saveDialog.imageUrl, saveDialog.folder.trim(), typed.name, realDeps, saveDialog.announce, (e) => {
    saveDialog.folderError = errorText(e)
  })
  saveDialog.busy = false
  if (path !== null) {
    const r = saveDialog.resolve
    saveDialog.open = false
    saveDialog.resolve = null
    r?.(path)
  }
}

// The browser saves the picture itself (to its downloads folder); the dialog's work is done.
// (Closed after the click has done its default work.)
export function downloadedInBrowser(): void {
  setTimeout(cancelSaveDialog, 0)
}

export function cancelSaveDialog(): void {
  const r = saveDialog.resolve
  saveDialog.open = false
  saveDialog.resolve = null
  r?.(null)
}
