// Everything start-up owns of the database: migrations, settings, the
// settings registry, photo and session rows, table rebuilds and the repair
// marker.
#pragma once

#include "core/database_migrations/db_fatal.h"
#include "core/database_migrations/images.h"
#include "core/database_migrations/migrations.h"
#include "core/database_migrations/settings.h"
#include "core/database_migrations/settings_registry.h"
#include "core/database_migrations/table_rebuild.h"
