// Writes a synthetic library for the listing benchmark (tools/listing_db.h):
//
//   gen_listing_db OUT.duckdb [photos=200000] [detections=500000]
//
// The file must not exist yet; it gets the application's schema through the
// migrations, then the generated photos and boxes, then a checkpoint.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/db/open_database.h"
#include "core/migrations/migrations.h"
#include "tools/listing_db.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.duckdb [photos] [detections]\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    quillo_tools::ListingDbShape shape{200'000, 500'000};
    if (argc > 2) shape.photos = std::atoll(argv[2]);
    if (argc > 3) shape.detections = std::atoll(argv[3]);
    if (shape.photos <= 0 || shape.detections < 0) {
        std::fprintf(stderr, "photos must be positive and detections not negative\n");
        return 2;
    }
    if (std::filesystem::exists(out)) {
        std::fprintf(stderr, "%s exists: refusing to add to it\n", out.c_str());
        return 1;
    }
    auto run = [&]() -> quillo_core::Result<> {
        auto database = TRY(quillo_core::db::open_database(out));
        auto conn = TRY(quillo_core::db::Connection::open(database));
        TRY(quillo_core::database_migrations::run_migrations(conn));
        TRY(quillo_tools::fill_listing_db(conn, shape));
        return conn.exec("CHECKPOINT");
    };
    if (auto r = run(); !r) {
        std::fprintf(stderr, "gen_listing_db: %s\n", r.error().to_string().c_str());
        return 1;
    }
    std::printf("%s: %lld photos, %lld detections\n", out.c_str(), static_cast<long long>(shape.photos),
                static_cast<long long>(shape.detections));
    return 0;
}
