// Every text that a template shows must come from the dictionaries: this walks
// the templates of all components and refuses literal words in text and in the
// attributes that people read (labels, placeholders, titles, alternative text).
import { parse } from 'vue/compiler-sfc'
import { describe, expect, it } from 'vitest'

const sources = import.meta.glob<string>('../src/**/*.vue', { query: '?raw', import: 'default', eager: true })
const READABLE = new Set(['placeholder', 'title', 'alt', 'aria-label', 'label'])
// Marks that are not words of any language, and the product's own name.
const ALLOWED = new Set(['Fitloom', 'F', '×', '·', '—', '‹ ›', '←', '→', 'Esc', 'Del', 'https://', '%'])

interface Node {
  type: number
  content?: string
  name?: string
  value?: { content: string }
  props?: Node[]
  children?: Node[]
  branches?: Node[]
}

function literals(node: Node, out: string[]) {
  if (node.type === 2 && node.content) {
    // Text
    const text = node.content.trim()
    if (text && /\p{L}/u.test(text) && !ALLOWED.has(text)) out.push(`text "${text}"`)
  }
  for (const p of node.props ?? []) {
    // Static attribute
    if (p.type === 6 && p.name && READABLE.has(p.name) && p.value) {
      const v = p.value.content.trim()
      if (/\p{L}/u.test(v) && !ALLOWED.has(v)) out.push(`${p.name}="${v}"`)
    }
  }
  for (const c of node.children ?? []) literals(c, out)
  for (const b of node.branches ?? []) literals(b, out)
}

describe('templates', () => {
  const files = Object.entries(sources)

  it('are found', () => {
    expect(files.length).toBeGreaterThan(10)
  })

  it.each(files)('%s shows no literal words', (file, source) => {
    const { descriptor, errors } = parse(source, { filename: file })
    expect(errors).toEqual([])
    const found: string[] = []
    if (descriptor.template?.ast) literals(descriptor.template.ast as unknown as Node, found)
    expect(found).toEqual([])
  })
})
