// A button busy with the work it started (a request under way) keeps the
// focus: the `disabled` attribute would drop it to the page, and a keyboard
// user would start again from the top. Instead it says it is unavailable with
// aria-disabled (styled as disabled) and ignores clicks, and with them the
// form submissions of a submit button, until the work is done.
//
//   <button type="submit" :disabled="!ready" v-busy="saving"> … </button>
import type { Directive } from 'vue'

function setBusy(el: HTMLElement, on: boolean) {
  if (on) el.setAttribute('aria-disabled', 'true')
  else el.removeAttribute('aria-disabled')
}

// Runs before the button's own click handlers (a capturing listener on the
// target comes first).
function ignoreWhileBusy(e: Event) {
  if ((e.currentTarget as HTMLElement).getAttribute('aria-disabled') !== 'true') return
  e.preventDefault()
  e.stopImmediatePropagation()
}

export const vBusy: Directive<HTMLElement, boolean> = {
  mounted(el, binding) {
    el.addEventListener('click', ignoreWhileBusy, true)
    setBusy(el, binding.value)
  },
  updated(el, binding) {
    setBusy(el, binding.value)
  },
  unmounted(el) {
    el.removeEventListener('click', ignoreWhileBusy, true)
  },
}
