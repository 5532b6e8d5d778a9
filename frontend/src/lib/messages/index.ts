// The catalogues of the interface, one file per language.
export { en, type MessageKey, type Messages } from './en'
export { zhCN } from './zh'
