// Keyboard shortcuts shared by the forms.

// Ctrl+Enter (Cmd+Enter on a Mac) submits a form from inside a text area.
export function onSubmitShortcut(e: KeyboardEvent, submit: () => unknown): void {
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault()
    void submit()
  }
}
