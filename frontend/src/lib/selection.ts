// Choosing preset options: one label per category; choosing the chosen label
// again clears the category.
import type { Selection } from './types'

export function toggleChoice(selection: Selection, category: string, label: string): Selection {
  const next = { ...selection }
  if (next[category] === label) delete next[category]
  else next[category] = label
  return next
}

export function clearChoice(selection: Selection, category: string): Selection {
  const next = { ...selection }
  delete next[category]
  return next
}
