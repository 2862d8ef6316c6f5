/*
 * Selects photos whose derived country or place label needs work and writes the computed results
 * back. The selects share read_photos, and the bulk country writes share write_country_fixes,
 * which loads the fixes into a temporary table and runs one UPDATE joined to it. A NULL geo_city
 * is the work queue for labels: replacing a country or clearing the labels puts photos in it, and
 * writing a label, even an empty one, takes them out.
 */
#include "core/store/image_places.h"

#include <algorithm>

namespace quillo_core::store {
namespace {

// Reads by position: id, lat and lon must come first and be non-NULL, then optionally the country
// code and the country name. A query that wants the name without the code has to select a
// placeholder in fourth place.
Result<std::vector<PlacedPhoto>> read_photos(db::Connection& conn, std::string_view sql, const db::Params& p = {}) {
    auto res = TRY(conn.query(sql, p));
    std::vector<PlacedPhoto> out;
    for (const auto& r : TRY(res.rows())) {
        PlacedPhoto ph;
        ph.id = r.i64(0);
        ph.lat = r.f64(1);
        ph.lon = r.f64(2);
        if (r.size() > 3) ph.country_code = r.opt_str(3).value_or("");
        if (r.size() > 4) ph.country = r.opt_str(4);
        out.push_back(std::move(ph));
    }
    return out;
}

// Writes `fixes` with `update`, an UPDATE of images FROM the temporary
// table geo_country_fix (id, code, name), in one transaction: its own, or
// the caller's when one is open (a nested BEGIN would fail, and abort it).
Result<std::int64_t> write_country_fixes(db::Connection& conn, std::span<const CountryFix> fixes,
                                         std::string_view update) {
    // Without fixes neither a transaction nor the temporary table is created.
    if (fixes.empty()) return std::int64_t{0};
    // Filled only when no transaction was open. In that case an early return through TRY leaves it
    // uncommitted and the writes are rolled back; otherwise commit or rollback is left to the
    // caller.
    std::optional<db::Transaction> own;
    if (!conn.in_transaction()) own.emplace(TRY(db::Transaction::begin(conn)));
    TRY(conn.execute("CREATE OR REPLACE TEMP TABLE geo_country_fix (id BIGINT, code VARCHAR, name VARCHAR)"));
    {
        // The appender buffers rows, so it must be closed before the UPDATE reads the table, and
        // its scope ends before the table is dropped.
        auto app = TRY(db::Appender::create(conn, "geo_country_fix"));
        for (const auto& f : fixes) TRY(app.append_row(f.id, f.code, f.name));
        TRY(app.close());
    }
    // Counts the photos matched, not the fixes: one whose id has no row adds nothing. Ids should
    // be unique, as SQL does not settle which of two fixes for the same photo wins.
    const auto n = TRY(conn.execute(update));
    TRY(conn.execute("DROP TABLE geo_country_fix"));
    if (own) TRY(own->commit());
    return n;
}

}  // namespace

Result<std::vector<PlacedPhoto>> photos_without_country(db::Connection& conn) {
    return read_photos(conn,
                       "SELECT id, CAST(lat AS DOUBLE), CAST(lon AS DOUBLE) FROM images\n"
                       "    WHERE lat IS NOT NULL AND lon IS NOT NULL AND (country_code IS NULL OR country_code = '')");
}

Result<std::vector<PlacedPhoto>> photos_with_automatic_country(db::Connection& conn) {
    return read_photos(conn,
                       "SELECT id, CAST(lat AS DOUBLE), CAST(lon AS DOUBLE), country_code FROM images\n"
                       "    WHERE lat IS NOT NULL AND lon IS NOT NULL\n"
                       "    AND country_code IS NOT NULL AND country_code <> ''\n"
                       "    AND NOT COALESCE(location_manual, FALSE)");
}

Result<> fill_country(db::Connection& conn, std::int64_t id, std::string_view code, std::string_view name) {
    // The code is always overwritten. NULLIF makes an empty name count as missing: '' becomes the
    // given "France", while a stored "Frankreich" stays.
    TRY(conn.execute("UPDATE images SET country_code = ?, country = COALESCE(NULLIF(country, ''), ?) WHERE id = ?",
                     db::params(code, name, id)));
    return {};
}

Result<> replace_country(db::Connection& conn, std::int64_t id, std::string_view code, std::string_view name) {
    TRY(conn.execute("UPDATE images SET country_code = ?, country = ?, geo_city = NULL WHERE id = ?",
                     db::params(code, name, id)));
    return {};
}

Result<std::int64_t> fill_countries(db::Connection& conn, std::span<const CountryFix> fixes) {
    return write_country_fixes(conn, fixes,
                               "UPDATE images SET country_code = f.code, country = COALESCE(NULLIF(images.country, ''), "
                               "f.name) FROM geo_country_fix f WHERE images.id = f.id");
}

Result<std::int64_t> replace_countries(db::Connection& conn, std::span<const CountryFix> fixes) {
    return write_country_fixes(conn, fixes,
                               "UPDATE images SET country_code = f.code, country = f.name, geo_city = NULL "
                               "FROM geo_country_fix f WHERE images.id = f.id");
}

Result<std::vector<PlacedPhoto>> photos_without_place_label(db::Connection& conn, std::int64_t limit,
                                                            const std::vector<std::int64_t>& skip) {
    // lat and lon are read as stored (REAL) and widened, so a cell is the
    // same whichever query computed it.
    return read_photos(conn,
                       "SELECT id, lat, lon, NULL, country FROM images WHERE geo_city IS NULL AND lat IS NOT NULL "
                       "AND lon IS NOT NULL AND NOT list_contains(?, id) "
                       "ORDER BY floor(lat * ?), floor(lon * ?), id LIMIT ?",
                       db::params(db::IntList{skip}, 2.0, 2.0, limit));
}

// Takes no skip list, so the count includes photos that photos_without_place_label was told to
// leave out.
Result<std::int64_t> count_photos_without_place_label(db::Connection& conn) {
    auto n = TRY(conn.query_i64("SELECT count(*) FROM images WHERE geo_city IS NULL AND lat IS NOT NULL "
                                "AND lon IS NOT NULL"));
    return std::max<std::int64_t>(0, n.value_or(0));
}

Result<std::int64_t> clear_place_labels(db::Connection& conn) {
    // Empty labels are cleared too, so photos with nothing within reach are looked up again.
    return conn.execute("UPDATE images SET geo_city = NULL WHERE geo_city IS NOT NULL");
}

Result<> write_place_labels(db::Connection& conn, std::span<const PlaceLabel> labels) {
    constexpr std::size_t kChunk = 500;
    // Begins unconditionally, unlike write_country_fixes, so the caller must not have a
    // transaction open.
    auto tx = TRY(db::Transaction::begin(conn));
    for (std::size_t at = 0; at < labels.size(); at += kChunk) {
        // 1200 labels go out as 500, 500 and 200; an empty span runs no UPDATE.
        const auto chunk = labels.subspan(at, std::min(kChunk, labels.size() - at));
        std::string sql = "UPDATE images SET geo_city = v.label FROM (VALUES ";
        db::Params p;
        p.reserve(chunk.size() * 2);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            // The casts give the VALUES columns their types, which bare parameters do not carry.
            // Each row takes two parameters, in the order they are pushed below.
            sql += i ? ", (?::BIGINT, ?::VARCHAR)" : "(?::BIGINT, ?::VARCHAR)";
            p.push_back(db::to_value(chunk[i].id));
            p.push_back(db::to_value(chunk[i].label));
        }
        sql += ") AS v(id, label) WHERE images.id = v.id";
        TRY(conn.execute(sql, p));
    }
    TRY(tx.commit());
    return {};
}

Result<> write_place_label(db::Connection& conn, const PlaceLabel& label) {
    TRY(conn.execute("UPDATE images SET geo_city = ? WHERE id = ?", db::params(label.label, label.id)));
    return {};
}

}  // namespace quillo_core::store
