// Everything start-up owns of the database: migrations, settings, the
// settings registry, table rebuilds and the repair marker. (Photo and
// session rows are in core/store.)
#pragma once

#include "core/migrations/db_fatal.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "core/migrations/table_rebuild.h"
