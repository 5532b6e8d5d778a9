// Saving the settings form. Only the values that differ from the stored ones
// are sent, so that a save that changes no key leaves the system keyring
// alone. When the keyring cannot take a key the server answers with its 500
// envelope; what was kept is then read back and compared with what was sent.
import type { Settings } from './types'

export type FormSettings = Omit<Settings, 'locale'>
export type SecretKey = 'pictova_api_key' | 'openrouter_api_key'
export const SECRET_KEYS: SecretKey[] = ['pictova_api_key', 'openrouter_api_key']

// The members to send: the trimmed values that changed; everything when
// nothing is known of the stored values (or nothing changed, so that the
// save still says what the server holds).
export function changedSettings(form: FormSettings, stored: Settings | null): Partial<Settings> {
  const all: Partial<Settings> = {}
  const changed: Partial<Settings> = {}
  for (const [k, v] of Object.entries(form) as [keyof FormSettings, string][]) {
    all[k] = v.trim()
    if (!stored || stored[k] !== v.trim()) changed[k] = v.trim()
  }
  return Object.keys(changed).length ? changed : all
}

export function carriesKey(body: Partial<Settings>): boolean {
  return SECRET_KEYS.some((k) => !!body[k])
}

export interface KeyringOutcome {
  // The keys the save carried, and those of them not stored afterwards.
  keysSent: SecretKey[]
  keysNotSaved: SecretKey[]
  // The other settings of the save: 'none' when it had none.
  others: 'none' | 'kept' | 'lost' | 'partly' | 'unknown'
}

export function keyringOutcome(body: Partial<Settings>, after: Settings | null): KeyringOutcome {
  const keysSent = SECRET_KEYS.filter((k) => !!body[k])
  const otherKeys = (Object.keys(body) as (keyof Settings)[]).filter((k) => !SECRET_KEYS.includes(k as SecretKey) && !!body[k])
  if (!after) return { keysSent, keysNotSaved: keysSent, others: otherKeys.length ? 'unknown' : 'none' }
  const keysNotSaved = keysSent.filter((k) => after[k] !== body[k])
  let others: KeyringOutcome['others'] = 'none'
  if (otherKeys.length) {
    const kept = otherKeys.filter((k) => after[k] === body[k]).length
    others = kept === otherKeys.length ? 'kept' : kept === 0 ? 'lost' : 'partly'
  }
  return { keysSent, keysNotSaved, others }
}
