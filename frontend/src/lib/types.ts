// Records as the studio server sends them.

export type LibraryKind = 'models' | 'clothing'

export type LibraryStatus = 'ready' | 'generating' | 'failed'
export type TryOnStatus = 'pending' | 'generating' | 'done' | 'failed'

export interface LibraryItem {
  id: number
  name: string
  image_url: string
  source: 'upload' | 'generated' | string
  prompt: string | null
  flux_task_id: string | null
  seed?: number | null
  status: LibraryStatus | string
  created_at: string | null
  // Starred by the user (absent from servers older than the favourites).
  favorite?: boolean
  // The try-on whose picture this model was made from ("Use as model").
  source_image_id?: number | null
  // Present only on poll answers that asked the image service.
  progress?: unknown
  api_status?: string
}

export interface TryOnRecord {
  id: number
  model_id: number | null
  clothing_id: number | null
  result_url: string | null
  flux_task_id: string
  status: TryOnStatus | string
  prompt: string
  style_options: string | null
  composition_prompt: string | null
  error_message: string | null
  created_at: string | null
  updated_at: string | null
  favorite?: boolean
  progress?: unknown
  api_status?: string
}

export interface GalleryItem extends TryOnRecord {
  model: LibraryItem | null
  clothing: LibraryItem | null
}

export interface CompositionFields {
  environment: string | null
  expression: string | null
  lighting: string | null
  photography: string | null
  pose: string | null
}

export interface CompositionPreset extends CompositionFields {
  id: number
  name: string
  image_url: string | null
  created_at: string | null
}

export interface StructuredAnalysis {
  environment: string
  expression: string
  lighting: string
  photography: string
  pose: string
  image_url: string
  [extra: string]: unknown
}

export interface Page<T> {
  list: T[]
  total: number
  page: number
  page_size: number
}

// category key -> option label -> prompt phrase
export type PresetTable = Record<string, Record<string, string>>

// category key -> chosen option label
export type Selection = Record<string, string>

export interface Settings {
  pictova_api_key: string
  openrouter_api_key: string
  openrouter_model: string
  openrouter_base_url: string
  locale: string
}

export const SETTINGS_KEYS: (keyof Settings)[] = [
  'pictova_api_key',
  'openrouter_api_key',
  'openrouter_model',
  'openrouter_base_url',
  'locale',
]

export const COMPOSITION_FIELDS: (keyof CompositionFields)[] = [
  'environment',
  'expression',
  'lighting',
  'photography',
  'pose',
]
