// The large listing database the browsing benchmarks read: a copy of the
// one tools/gen_listing_db made, or, when it is absent, one of the same
// shape generated in place.
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/db/duckdb.h"
#include "core/db/open_database.h"
#include "core/migrations/migrations.h"
#include "tools/listing_db.h"

namespace quillo_bench {

inline std::filesystem::path default_listing_db() {
    if (const char* p = std::getenv("QUILLO_LISTING_DB"); p && *p) return p;
    return fixtures() / "listing.duckdb";
}

// Writes the database to `file`. A copy, because opening the server state
// may write settings into it.
inline bool prepare_listing_db(const std::filesystem::path& source, const std::filesystem::path& file) {
    if (std::filesystem::exists(source)) {
        std::error_code ec;
        std::filesystem::copy_file(source, file, ec);
        if (ec) {
            std::fprintf(stderr, "copy %s: %s\n", source.c_str(), ec.message().c_str());
            return false;
        }
        fmt::print("database: {}\n", source.string());
        return true;
    }
    fmt::print("database: {} is absent; generating 200,000 photos and 500,000 boxes\n", source.string());
    auto database = quillo_core::db::open_database(file.string());
    if (!database) return false;
    auto conn = quillo_core::db::Connection::open(*database);
    if (!conn || !quillo_core::database_migrations::run_migrations(*conn) ||
        !quillo_tools::fill_listing_db(*conn, {200'000, 500'000}) || !conn->exec("CHECKPOINT")) {
        std::fprintf(stderr, "could not generate the database\n");
        return false;
    }
    return true;
}

}  // namespace quillo_bench
