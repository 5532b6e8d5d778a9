// A small history-based router: the server answers every unclaimed GET path
// with index.html, so client paths such as /gallery survive a reload.
import { reactive } from 'vue'

export type ViewName = 'studio' | 'models' | 'garments' | 'gallery' | 'compositions' | 'settings'

export const VIEWS: ViewName[] = ['studio', 'models', 'garments', 'gallery', 'compositions', 'settings']

export function viewFromPath(path: string): ViewName {
  const first = path.replace(/^\/+/, '').split('/')[0]
  return (VIEWS as string[]).includes(first) ? (first as ViewName) : 'studio'
}

export const route = reactive({
  view: viewFromPath(typeof location !== 'undefined' ? location.pathname : '/'),
})

const listeners = new Set<(view: ViewName) => void>()

export function onNavigate(cb: (view: ViewName) => void): () => void {
  listeners.add(cb)
  return () => listeners.delete(cb)
}

export function navigate(view: ViewName, opts: { replace?: boolean } = {}): void {
  const path = `/${view}`
  if (typeof history !== 'undefined' && location.pathname !== path) {
    if (opts.replace) history.replaceState(null, '', path)
    else history.pushState(null, '', path)
  }
  route.view = view
  for (const cb of listeners) cb(view)
}

if (typeof window !== 'undefined') {
  window.addEventListener('popstate', () => {
    route.view = viewFromPath(location.pathname)
    for (const cb of listeners) cb(route.view)
  })
}
