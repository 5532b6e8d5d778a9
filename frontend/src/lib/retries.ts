// Which try-on was retried as which. The server keeps no link between a failed
// record and its retry, so the interface keeps it in the browser, keyed by
// record id: retried[origin] = retry.
import { reactive } from 'vue'
import { isObject, loadStored, saveStored } from './stored'

const KEY = 'fitloom.retries'
const LIMIT = 200

function valid(v: unknown): v is Record<string, number> {
  return isObject(v) && Object.values(v).every((x) => Number.isInteger(x))
}

export const retried = reactive<Record<string, number>>(loadStored(KEY, {}, valid))

function persist() {
  const entries = Object.entries(retried)
  // Keep the newest links (retries get growing ids).
  const kept = entries.sort((a, b) => b[1] - a[1]).slice(0, LIMIT)
  saveStored(KEY, Object.fromEntries(kept))
}

export function linkRetry(originId: number, retryId: number): void {
  retried[String(originId)] = retryId
  persist()
}

export function retryOf(originId: number): number | undefined {
  return retried[String(originId)]
}

export function originOf(retryId: number): number | undefined {
  for (const [origin, retry] of Object.entries(retried)) if (retry === retryId) return Number(origin)
  return undefined
}

// A deleted record leaves no link behind.
export function forgetRecord(id: number): void {
  let changed = false
  for (const [origin, retry] of Object.entries(retried)) {
    if (Number(origin) === id || retry === id) {
      delete retried[origin]
      changed = true
    }
  }
  if (changed) persist()
}
