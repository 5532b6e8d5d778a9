// Open dialogs, topmost last: keys such as Escape go to the topmost one only.
export const dialogStack: symbol[] = []

export function isTopDialog(me: symbol): boolean {
  return dialogStack[dialogStack.length - 1] === me
}

export function anyDialogOpen(): boolean {
  return dialogStack.length > 0
}
