-- Fitloom Studio database schema.
-- Runs at every start: every statement must be safe to run again.
-- A semicolon may only end a statement, never appear in a comment or a string.
-- Foreign keys are documentation only: enforcement stays off.

-- Model photos. The seed, favorite and source_image_id columns are added by
-- the start-up check when missing. source_image_id names the try-on whose
-- picture a model was made from.
CREATE TABLE IF NOT EXISTS models (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    image_url TEXT NOT NULL,
    source TEXT NOT NULL,
    prompt TEXT,
    flux_task_id TEXT,
    seed INTEGER,
    status TEXT NOT NULL,
    created_at DATETIME NOT NULL,
    favorite INTEGER NOT NULL DEFAULT 0,
    source_image_id INTEGER REFERENCES generated_images(id) ON DELETE SET NULL
);

-- Garment photos.
CREATE TABLE IF NOT EXISTS clothing (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    image_url TEXT NOT NULL,
    source TEXT NOT NULL,
    prompt TEXT,
    flux_task_id TEXT,
    status TEXT NOT NULL,
    created_at DATETIME NOT NULL,
    favorite INTEGER NOT NULL DEFAULT 0
);

-- Try-on tasks and their results. Ids of deleted models and garments stay.
CREATE TABLE IF NOT EXISTS generated_images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    model_id INTEGER REFERENCES models(id) ON DELETE SET NULL,
    clothing_id INTEGER REFERENCES clothing(id) ON DELETE SET NULL,
    result_url TEXT,
    flux_task_id TEXT NOT NULL,
    status TEXT NOT NULL,
    prompt TEXT NOT NULL,
    style_options TEXT,
    composition_prompt TEXT,
    error_message TEXT,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    favorite INTEGER NOT NULL DEFAULT 0
);

-- Saved composition descriptions. created_at comes from the database clock.
CREATE TABLE IF NOT EXISTS composition_presets (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    image_url TEXT,
    environment TEXT,
    expression TEXT,
    lighting TEXT,
    photography TEXT,
    pose TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Ordinary settings. API keys live in the credential store, never here.
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at DATETIME
);

-- Lists sort newest first, optionally filtered by status.
CREATE INDEX IF NOT EXISTS ix_models_created_at ON models (created_at);
CREATE INDEX IF NOT EXISTS ix_models_status_created_at ON models (status, created_at);
CREATE INDEX IF NOT EXISTS ix_clothing_created_at ON clothing (created_at);
CREATE INDEX IF NOT EXISTS ix_clothing_status_created_at ON clothing (status, created_at);
CREATE INDEX IF NOT EXISTS ix_generated_images_created_at ON generated_images (created_at);
CREATE INDEX IF NOT EXISTS ix_generated_images_status_created_at
    ON generated_images (status, created_at);
CREATE INDEX IF NOT EXISTS ix_composition_presets_created_at ON composition_presets (created_at);

-- Polls find their record by the image service's task id.
CREATE INDEX IF NOT EXISTS ix_models_flux_task_id ON models (flux_task_id);
CREATE INDEX IF NOT EXISTS ix_clothing_flux_task_id ON clothing (flux_task_id);
CREATE INDEX IF NOT EXISTS ix_generated_images_flux_task_id ON generated_images (flux_task_id);

-- The indexes on the columns that older databases gain at start (favorite,
-- the gallery's model and garment filters), the kept list counts, the change
-- counters of the answer cache and the search tables (trigram full-text
-- tables) are made by the start-up migration (src/db/schema.cpp), together
-- with the triggers that keep them up to date.
