// Picture addresses that did not load in a view (the file is gone or
// damaged): the view shows a placeholder that says so instead of the
// browser's broken-image mark.
import { ref } from 'vue'

export function useUnloadable() {
  const failed = ref<string[]>([])
  return {
    loads: (url: string) => !failed.value.includes(url),
    failedToLoad(url: string) {
      if (!failed.value.includes(url)) failed.value = [...failed.value, url]
    },
  }
}
