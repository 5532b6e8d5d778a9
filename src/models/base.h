// The shared database binding of the records: the SQLite adapter, the pool,
// the per-request session, the schema and the stored timestamps.
#pragma once

#include "db/database.h"
#include "db/schema.h"
#include "db/session.h"
#include "db/sqlite.h"
#include "db/timestamps.h"
