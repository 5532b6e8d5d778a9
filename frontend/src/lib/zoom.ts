// The zoom shared by the two pictures of a side-by-side comparison: a scale
// and an offset (in fractions of the frame), kept inside the picture.
export interface Zoom {
  scale: number
  x: number
  y: number
}

export const MIN_SCALE = 1
export const MAX_SCALE = 6

export function clampZoom(z: Zoom): Zoom {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, z.scale))
  // At scale s the picture overhangs the frame by (s - 1) / 2 on each side.
  const room = (scale - 1) / 2
  return { scale, x: Math.min(room, Math.max(-room, z.x)), y: Math.min(room, Math.max(-room, z.y)) }
}

// Zooms by `factor` keeping the point at (px, py) of the frame (fractions from
// its centre, -0.5 … 0.5) where it is.
export function zoomAt(z: Zoom, factor: number, px: number, py: number): Zoom {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, z.scale * factor))
  const k = scale / z.scale
  return clampZoom({ scale, x: px - (px - z.x) * k, y: py - (py - z.y) * k })
}

export function panBy(z: Zoom, dx: number, dy: number): Zoom {
  return clampZoom({ scale: z.scale, x: z.x + dx, y: z.y + dy })
}
