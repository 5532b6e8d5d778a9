// A button busy with the work it started (a request under way) keeps the
// focus: the `disabled` attribute would drop it to the page, and a keyboard
// user would start again from the top. Instead it says it is unavailable with
// aria-disabled (styled as disabled) and ignores clicks, and with them the
// form submissions of a submit button, until the work is done; it never takes
// the second click of a double click.
//
//   <button type="submit" :disabled="!ready" v-busy="saving"> … </button>
import type { Directive } from 'vue'

function setBusy(el: HTMLElement, on: boolean) {
  if (on) el.setAttribute('aria-disabled', 'true')
  else el.removeAttribute('aria-disabled')
}

// Runs before the button's own click handlers (a capturing listener on the
// target comes first). The second click of a double click is ignored too:
// work on this machine can be done before it comes, and a double-clicked
// "Use as model" made two models.
function ignoreWhileBusy(e: Event) {
  const busy = (e.currentTarget as HTMLElement).getAttribute('aria-disabled') === 'true'
  if (!busy && !(e instanceof MouseEvent && e.detail > 1)) return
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
