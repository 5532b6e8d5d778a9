// Turns the Studio's choice into try-on requests: one garment on several
// models, or several garments on one model, one request per pair.
import type { BatchMode } from './store'

export interface Pair {
  model_id: number
  clothing_id: number
}

export function tryOnPairs(mode: BatchMode, modelIds: number[], garmentIds: number[]): Pair[] {
  const models = [...new Set(modelIds)]
  const garments = [...new Set(garmentIds)]
  if (models.length === 0 || garments.length === 0) return []
  switch (mode) {
    case 'single':
      return [{ model_id: models[0], clothing_id: garments[0] }]
    case 'many-models':
      return models.map((m) => ({ model_id: m, clothing_id: garments[0] }))
    case 'many-garments':
      return garments.map((g) => ({ model_id: models[0], clothing_id: g }))
  }
}

// Keeps a selection valid when the mode changes: a side that takes one
// record keeps only the first.
export function fitSelection(mode: BatchMode, modelIds: number[], garmentIds: number[]): { modelIds: number[]; garmentIds: number[] } {
  return {
    modelIds: mode === 'many-models' ? modelIds : modelIds.slice(0, 1),
    garmentIds: mode === 'many-garments' ? garmentIds : garmentIds.slice(0, 1),
  }
}

// Clicking a record on one side of the Studio.
export function toggleId(ids: number[], id: number, multi: boolean): number[] {
  if (multi) return ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]
  return ids[0] === id ? [] : [id]
}
