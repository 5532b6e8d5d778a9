// Choosing many cards of a grid at once: Ctrl (or Cmd) and a click adds or
// removes one card, Shift and a click adds the run of cards from the last one
// chosen, Space on a focused card adds or removes it, Ctrl+A takes the whole
// page and Escape lets go of them all. The choice is kept by id, so it lasts
// while the page is reloaded; cards that leave the page leave the choice.
import { reactive } from 'vue'

export interface BulkChoice {
  ids: number[]
  // The card the next Shift-click counts from.
  anchor: number | null
}

export interface ClickMods {
  shift?: boolean
  ctrl?: boolean
}

export function emptyChoice(): BulkChoice {
  return { ids: [], anchor: null }
}

// The choice after a click on card `id` of the page `order` (ids in shown
// order). Null when the click is not a choosing one (it opens the card).
export function clickChoice(choice: BulkChoice, order: number[], id: number, mods: ClickMods): BulkChoice | null {
  if (mods.shift) {
    const from = choice.anchor !== null ? order.indexOf(choice.anchor) : -1
    const to = order.indexOf(id)
    if (to < 0) return choice
    if (from < 0) return { ids: union(choice.ids, [id]), anchor: id }
    const run = order.slice(Math.min(from, to), Math.max(from, to) + 1)
    return { ids: union(choice.ids, run), anchor: choice.anchor }
  }
  // While something is chosen a plain click goes on choosing.
  if (mods.ctrl || choice.ids.length > 0) return toggleChoice(choice, id)
  return null
}

export function toggleChoice(choice: BulkChoice, id: number): BulkChoice {
  const on = choice.ids.includes(id)
  return { ids: on ? choice.ids.filter((x) => x !== id) : [...choice.ids, id], anchor: id }
}

// Every card of the page, or none when they are all chosen already.
export function togglePage(choice: BulkChoice, order: number[]): BulkChoice {
  const all = order.length > 0 && order.every((id) => choice.ids.includes(id))
  return all ? emptyChoice() : { ids: union(choice.ids, order), anchor: choice.anchor }
}

// Only the cards still shown stay chosen.
export function keepShown(choice: BulkChoice, order: number[]): BulkChoice {
  const ids = choice.ids.filter((id) => order.includes(id))
  return { ids, anchor: choice.anchor !== null && order.includes(choice.anchor) ? choice.anchor : null }
}

function union(a: number[], b: number[]): number[] {
  return [...new Set([...a, ...b])]
}

// A grid's choice with its keyboard, as the views use it.
export function useBulk(order: () => number[]) {
  const state = reactive<BulkChoice>(emptyChoice())
  const set = (c: BulkChoice) => Object.assign(state, c)
  return {
    state,
    has: (id: number) => state.ids.includes(id),
    // Returns whether the click chose (else the card opens).
    click(id: number, e: MouseEvent): boolean {
      const next = clickChoice(state, order(), id, { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey })
      if (!next) return false
      set(next)
      return true
    },
    toggle: (id: number) => set(toggleChoice(state, id)),
    togglePage: () => set(togglePage(state, order())),
    clear: () => set(emptyChoice()),
    prune: () => set(keepShown(state, order())),
    // Space, Ctrl+A and Escape on a card of the grid; returns whether it was handled.
    key(id: number, e: KeyboardEvent): boolean {
      if (e.key === ' ' && !e.ctrlKey && !e.metaKey && !e.altKey) {
        set(e.shiftKey ? (clickChoice(state, order(), id, { shift: true }) ?? state) : toggleChoice(state, id))
      } else if ((e.key === 'a' || e.key === 'A') && (e.ctrlKey || e.metaKey) && !e.altKey) {
        set(togglePage(state, order()))
      } else if (e.key === 'Escape' && state.ids.length > 0) {
        set(emptyChoice())
      } else {
        return false
      }
      e.preventDefault()
      e.stopPropagation()
      return true
    },
  }
}
