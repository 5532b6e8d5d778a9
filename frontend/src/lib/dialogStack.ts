// Open dialogs, topmost last: keys such as Escape go to the topmost one only.
export const dialogStack: symbol[] = []
