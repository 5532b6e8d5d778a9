// Outfits in layers: a model made from a finished try-on ("Use as model")
// keeps the try-on it came from, so a try-on on such a model has a chain of
// garments behind it. The chain is read back one try-on at a time.
import type { GalleryItem, LibraryItem, TryOnRecord } from './types'

export const MAX_LAYERS = 12

export interface Layer {
  // The try-on of this layer; null when it is no longer there.
  tryOnId: number
  garment: LibraryItem | null
  model: LibraryItem | null
}

export type TryOnLookup = (id: number) => Promise<(TryOnRecord & Partial<Pick<GalleryItem, 'model' | 'clothing'>>) | null>

// The layers under a try-on, from the first garment put on the first model to
// the try-on itself. Stops at a record that is gone, a model that was not
// made from a try-on, a loop, or MAX_LAYERS.
export async function layersOf(item: Pick<GalleryItem, 'id' | 'model' | 'clothing'>, lookup: TryOnLookup): Promise<Layer[]> {
  const layers: Layer[] = [{ tryOnId: item.id, garment: item.clothing, model: item.model }]
  const seen = new Set([item.id])
  let model = item.model
  while (model?.source_image_id && layers.length < MAX_LAYERS && !seen.has(model.source_image_id)) {
    const id = model.source_image_id
    seen.add(id)
    let rec: Awaited<ReturnType<TryOnLookup>>
    try {
      rec = await lookup(id)
    } catch {
      rec = null
    }
    if (!rec) {
      layers.unshift({ tryOnId: id, garment: null, model: null })
      break
    }
    layers.unshift({ tryOnId: id, garment: rec.clothing ?? null, model: rec.model ?? null })
    model = rec.model ?? null
  }
  return layers
}
