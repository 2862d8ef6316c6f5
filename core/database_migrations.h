// Everything subsystem 1 offers on quillo.duckdb: the migrations and the
// database operations built on its schema.
#pragma once

#include "core/database_migrations/migrations.h"
