// Adding photos to a library: each file in a request of its own, so that
// every file that is not added is named with its own reason, and one notice
// at the end says what was not added (several notices in a row would push
// each other off the screen).
import { ApiError } from './api'
import { PICTURE_HEAD_BYTES, pictureKindOf, planUpload } from './format'
import { t } from './i18n'
import { errorText } from './store'

export interface NotAdded {
  name: string
  reason: () => string
}

export interface UploadOutcome<T> {
  added: T[]
  notAdded: NotAdded[]
}

// Whether a file's first bytes are those of a picture the studio reads.
export async function looksLikePicture(file: Blob): Promise<boolean> {
  try {
    return pictureKindOf(new Uint8Array(await file.slice(0, PICTURE_HEAD_BYTES).arrayBuffer())) !== null
  } catch {
    // Unreadable here: the server has the last word.
    return true
  }
}

// The server answers an upload it could not decode or store with its
// generic failure; said here in words a user can act on.
function failureText(e: unknown): string {
  if (e instanceof ApiError && e.kind === 'http' && e.status === 500) return t('upload.reasonUnreadable')
  return errorText(e)
}

// `pending` is told how many files are still to be sent, as they go.
export async function uploadFiles<T, F extends File = File>(
  files: F[],
  send: (file: F) => Promise<T[]>,
  pending: (n: number) => void = () => {},
): Promise<UploadOutcome<T>> {
  const plan = planUpload(files, 1)
  const notAdded: NotAdded[] = [
    ...plan.wrongType.map((f) => ({ name: f.name, reason: () => t('upload.reasonType') })),
    ...plan.tooLarge.map((f) => ({ name: f.name, reason: () => t('upload.reasonSize') })),
  ]
  const queue: F[] = []
  for (const [f] of plan.batches) {
    if (await looksLikePicture(f)) queue.push(f)
    else notAdded.push({ name: f.name, reason: () => t('upload.reasonNotPicture') })
  }
  const added: T[] = []
  let left = queue.length
  pending(left)
  for (const f of queue) {
    try {
      added.push(...(await send(f)))
    } catch (e) {
      notAdded.push({ name: f.name, reason: () => failureText(e) })
    } finally {
      pending(--left)
    }
  }
  return { added, notAdded }
}

// The notice's lines: one per file, or the shared reason once.
export function notAddedLines(notAdded: NotAdded[]): string {
  const reasons = notAdded.map((x) => x.reason())
  if (notAdded.length > 1 && reasons.every((r) => r === reasons[0])) return `${notAdded.map((x) => x.name).join(', ')}: ${reasons[0]}`
  return notAdded.map((x, i) => `${x.name}: ${reasons[i]}`).join('\n')
}
