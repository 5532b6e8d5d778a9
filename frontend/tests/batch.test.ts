import { describe, expect, it } from 'vitest'
import { fitSelection, toggleId, tryOnPairs } from '../src/lib/batch'

describe('tryOnPairs', () => {
  it.each([
    ['single', [1], [10], [[1, 10]]],
    ['many-models', [1, 2, 3], [10], [[1, 10], [2, 10], [3, 10]]],
    ['many-garments', [1], [10, 11], [[1, 10], [1, 11]]],
    ['many-models', [1, 1, 2], [10], [[1, 10], [2, 10]]],
    ['single', [], [10], []],
    ['many-garments', [1], [], []],
  ] as const)('%s with models %j and garments %j', (mode, models, garments, expected) => {
    expect(tryOnPairs(mode, [...models], [...garments]).map((p) => [p.model_id, p.clothing_id])).toEqual(expected)
  })
})

describe('selection', () => {
  it('keeps only the first record on a side that takes one', () => {
    expect(fitSelection('single', [1, 2], [3, 4])).toEqual({ modelIds: [1], garmentIds: [3] })
    expect(fitSelection('many-models', [1, 2], [3, 4])).toEqual({ modelIds: [1, 2], garmentIds: [3] })
    expect(fitSelection('many-garments', [1, 2], [3, 4])).toEqual({ modelIds: [1], garmentIds: [3, 4] })
  })

  it('toggles one or many', () => {
    expect(toggleId([], 5, false)).toEqual([5])
    expect(toggleId([4], 5, false)).toEqual([5])
    expect(toggleId([5], 5, false)).toEqual([])
    expect(toggleId([4], 5, true)).toEqual([4, 5])
    expect(toggleId([4, 5], 4, true)).toEqual([5])
  })
})
