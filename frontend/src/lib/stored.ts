// Values the interface keeps in the browser's storage between reloads and
// restarts. Storage may be missing, full or hold anything: reading falls back
// to the given value, writing failures are ignored.
export function loadStored<T>(key: string, fallback: T, valid: (v: unknown) => v is T): T {
  try {
    const text = globalThis.localStorage?.getItem(key)
    if (text == null) return fallback
    const value: unknown = JSON.parse(text)
    return valid(value) ? value : fallback
  } catch {
    return fallback
  }
}

export function saveStored(key: string, value: unknown): void {
  try {
    globalThis.localStorage?.setItem(key, JSON.stringify(value))
  } catch {
    /* storage unavailable or full */
  }
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

export function isIdList(v: unknown): v is number[] {
  return Array.isArray(v) && v.every((x) => Number.isInteger(x) && x > 0)
}
