import { describe, expect, it } from 'vitest'
import { clearChoice, toggleChoice } from '../src/lib/selection'

describe('preset choices', () => {
  it('chooses, replaces and clears one label per category without touching the input', () => {
    const start = { pose: 'Walking' }
    expect(toggleChoice(start, 'tone', 'Film Grain')).toEqual({ pose: 'Walking', tone: 'Film Grain' })
    expect(toggleChoice(start, 'pose', 'Sitting')).toEqual({ pose: 'Sitting' })
    expect(toggleChoice(start, 'pose', 'Walking')).toEqual({})
    expect(clearChoice(start, 'pose')).toEqual({})
    expect(start).toEqual({ pose: 'Walking' })
  })
})
