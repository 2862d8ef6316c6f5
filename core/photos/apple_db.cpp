/*
 * Finds the Photos library that matches a set of asset identifiers and reads camera facts,
 * positions and local availability from its SQLite file. Identifiers are reduced to bare UUIDs for
 * the lookups, and results are keyed back to the text the caller passed. open_for picks the
 * library by probing a sample, and the object it returns holds the connection that bulk and
 * coverage query. cloud_only_in takes a plain connection instead, such as the one conn() hands
 * out.
 */
#include "core/photos/apple_db.h"

#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "core/lightroom/sqlite_rows.h"
#include "core/photos/iso_time.h"
#include "core/support/applog.h"

namespace quillo_core::apple_db {

namespace fs = std::filesystem;

namespace {

// Caps the identifiers probed in each candidate library, so the cost of choosing one does not grow
// with the request.
constexpr std::size_t kSample = 24;
// Photos counts its dates from 2001-01-01 UTC.
constexpr std::int64_t kAppleEpoch = 978307200;

// The column order must match the indices read in bulk(). The inner join leaves out assets without
// an extended attributes row.
constexpr const char* kBulkSql =
    "SELECT a.ZUUID, e.ZCAMERAMAKE, e.ZCAMERAMODEL, e.ZLENSMODEL, e.ZFOCALLENGTH, e.ZISO, e.ZAPERTURE, "
    "e.ZSHUTTERSPEED, e.ZDATECREATED, e.ZLATITUDE, e.ZLONGITUDE FROM ZASSET a JOIN ZEXTENDEDATTRIBUTES e "
    "ON e.ZASSET = a.Z_PK";

// A comparison yields 0 or 1 in SQLite, so each sum counts the rows with a usable value. Over an
// empty table the sums are NULL, which coverage() reads as 0.
constexpr const char* kCoverageSql =
    "SELECT count(*), sum(ZCAMERAMAKE   IS NOT NULL AND ZCAMERAMAKE  <> ''), "
    "sum(ZCAMERAMODEL  IS NOT NULL AND ZCAMERAMODEL <> ''), "
    "sum(ZLENSMODEL    IS NOT NULL AND ZLENSMODEL   <> ''), "
    "sum(ZFOCALLENGTH  IS NOT NULL AND ZFOCALLENGTH  > 0), "
    "sum(ZISO          IS NOT NULL AND ZISO          > 0), "
    "sum(ZAPERTURE     IS NOT NULL AND ZAPERTURE     > 0), "
    "sum(ZSHUTTERSPEED IS NOT NULL AND ZSHUTTERSPEED > 0) FROM ZEXTENDEDATTRIBUTES";

// Gives one row per asset of kind 0, with 1 when a local resource of type 0 is large enough. The
// COALESCE calls matter because MAX with two arguments is NULL as soon as one of them is. With ?1
// = 2000, a 4032 by 3024 resource passes and a 1024 by 768 one does not.
constexpr const char* kCloudSql =
    "SELECT a.ZUUID, EXISTS (SELECT 1 FROM ZINTERNALRESOURCE r WHERE r.ZASSET = a.Z_PK AND "
    "r.ZRESOURCETYPE = 0 AND r.ZLOCALAVAILABILITY = 1 AND MAX(COALESCE(r.ZUNORIENTEDWIDTH, 0), "
    "COALESCE(r.ZUNORIENTEDHEIGHT, 0)) >= ?1) FROM ZASSET a WHERE a.ZKIND = 0";

// Asset UUID → identifier as given; a later identifier of the same UUID wins.
std::unordered_map<std::string, std::string> uuid_map(std::span<const std::string> ids) {
    std::unordered_map<std::string, std::string> out;
    for (const auto& id : ids) out.insert_or_assign(asset_uuid(id), id);
    return out;
}

// The default library comes first, so it wins a tie in open_for. The environment override replaces
// the whole search and is not checked here; open_for skips it when it holds no database file.
std::vector<fs::path> candidates() {
    if (const char* lib = std::getenv("QUILLO_APPLE_LIBRARY")) return {fs::path(lib)};
    const char* home = std::getenv("HOME");
    if (!home) return {};
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path def = fs::path(home) / "Pictures" / "Photos Library.photoslibrary";
    if (fs::is_directory(def, ec)) out.push_back(def);
    for (const char* folder : {"Pictures", "Library/Photos/Libraries"}) {
        std::error_code lec;
        // With an error code, a missing or unreadable folder does not throw, and the other folder
        // is still searched.
        fs::directory_iterator it(fs::path(home) / folder, lec);
        if (lec) continue;
        for (; it != fs::directory_iterator(); it.increment(lec)) {
            if (lec) break;
            const fs::path p = it->path();
            std::error_code dec;
            if (p.extension() != ".photoslibrary" || !it->is_directory(dec) || dec) continue;
            if (p == def) continue;
            out.push_back(p);
        }
    }
    return out;
}

// How many of the sample UUIDs the database knows; none when it cannot be asked.
std::optional<std::size_t> hits_in(sqlite3* db, std::span<const std::string> sample) {
    auto st = lrcat::prepare(db, "SELECT 1 FROM ZASSET WHERE ZUUID = ? LIMIT 1");
    if (!st) return std::nullopt;
    std::size_t hits = 0;
    for (const auto& uuid : sample) {
        // SQLite refuses to bind a new value to a statement that has been stepped and not reset.
        sqlite3_reset(st->get());
        if (!lrcat::bind_text(st->get(), 1, uuid)) continue;
        if (sqlite3_step(st->get()) == SQLITE_ROW) ++hits;
    }
    return hits;
}

// Splits with floor, so the fraction is never negative even before 2001: -0.25 becomes second -1
// plus 750 ms, giving "2000-12-31T23:59:59.750".
std::optional<std::string> capture_time(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double whole = std::floor(v);
    const std::int64_t secs = apple_photos::saturating_seconds(whole);
    // Adding the epoch to a value near the top would overflow a signed integer, so it saturates
    // instead.
    const std::int64_t s = secs > INT64_MAX - kAppleEpoch ? INT64_MAX : secs + kAppleEpoch;
    const double m = std::round((v - whole) * 1000.0);
    auto base = apple_photos::unix_to_iso(s);
    if (!base) return std::nullopt;
    // A fraction such as 0.9996 rounds to 1000 ms; it is held at 999 to keep three digits, and
    // does not carry into the next second as unix_to_iso_frac does.
    if (m >= 1.0) return fmt::format("{}.{:03}", *base, static_cast<int>(std::min(m, 999.0)));
    return base;
}

// Writes whole numbers without a fraction: 400.0 gives "400", 0.5 gives "0.5". The bound lies
// below 2^53, so the cast is exact and in range; infinity fails it and takes the general path.
std::string decimal(double v) {
    if (v == std::floor(v) && std::fabs(v) < 9e15) return fmt::format("{}", static_cast<std::int64_t>(v));
    return fmt::format("{}", v);
}

}  // namespace

// For example "ap:ABC/L0/001" gives "ABC". Without a slash, find returns npos and substr keeps the
// whole text.
std::string asset_uuid(std::string_view id) {
    if (id.starts_with("ap:")) id.remove_prefix(3);
    return std::string(id.substr(0, id.find('/')));
}

std::optional<std::string> text(std::optional<std::string_view> column) {
    if (!column) return std::nullopt;
    std::string_view t = *column;
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = t.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::nullopt;
    // A non-blank character exists at this point, so the search from the end cannot fail.
    t = t.substr(b, t.find_last_not_of(ws) - b + 1);
    return std::string(t);
}

std::optional<AppleMetaDb> AppleMetaDb::open_for(std::span<const std::string> ids) {
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < ids.size() && i < kSample; ++i) sample.push_back(asset_uuid(ids[i]));
    if (sample.empty()) return std::nullopt;

    std::optional<AppleMetaDb> chosen;
    std::size_t best = 0;
    for (const fs::path& lib : candidates()) {
        const fs::path file = lib / "database" / "Photos.sqlite";
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        auto conn = lrcat::open_sqlite_immutable(file);
        if (!conn) continue;
        auto hits = hits_in(conn->get(), sample);
        // A library that cannot be queried, or knows none of the sample, is never chosen.
        if (!hits || *hits == 0) continue;
        // The strict comparison keeps the earlier library on a tie: with 10, 10 and 24 hits, the
        // first is taken, then replaced by the third.
        if (!chosen || *hits > best) {
            chosen = AppleMetaDb(std::move(*conn), lib);
            best = *hits;
        }
        // Every sampled identifier was recognised, so no later library can score higher.
        if (best == sample.size()) break;
    }
    if (!chosen) return std::nullopt;
    applog::durable(fmt::format("apple metadata: photothèque \"{}\" retenue ({}/{} UUID de l'échantillon reconnus)",
                                chosen->library_.string(), best, sample.size()));
    return chosen;
}

// Reads the whole join in one pass and filters it against a hash map, so the SQL does not depend
// on how many identifiers are asked for.
std::map<std::string, PhotoMeta> AppleMetaDb::bulk(std::span<const std::string> ids) const {
    const auto by_uuid = uuid_map(ids);
    auto st = lrcat::prepare(conn_.get(), kBulkSql);
    if (!st) return {};
    std::map<std::string, PhotoMeta> read;
    auto rows = lrcat::each_row(st->get(), [&](lrcat::Row& r) {
        const auto uuid = r.view_or_null(0);
        const auto make = r.view_or_null(1), model = r.view_or_null(2), lens = r.view_or_null(3);
        const auto focal = r.number_or_null(4), iso = r.number_or_null(5), aperture = r.number_or_null(6),
                   shutter = r.number_or_null(7), created = r.number_or_null(8), lat = r.number_or_null(9),
                   lon = r.number_or_null(10);
        if (!r.ok() || !uuid) return false;
        auto it = by_uuid.find(std::string(*uuid));
        if (it == by_uuid.end()) return false;
        PhotoMeta m;
        m.camera_make = text(make);
        m.camera_model = text(model);
        m.lens = text(lens);
        if (focal) m.focal_mm = image_source::normalize_focal_mm(*focal);
        // Zero and negative readings count as absent, the same test the coverage query applies.
        if (iso && *iso > 0) m.iso = decimal(*iso);
        if (aperture && *aperture > 0) m.aperture = image_source::format_aperture_fnumber(*aperture);
        if (shutter && *shutter > 0) m.shutter_speed = image_source::format_shutter_seconds(*shutter);
        if (created) m.captured_at = capture_time(*created);
        // A position is a pair: half a point, or one outside the globe's
        // ranges, would place the photo somewhere it never was.
        if (lat && lon && std::isfinite(*lat) && std::isfinite(*lon) && std::fabs(*lat) <= 90.0 &&
            std::fabs(*lon) <= 180.0 && !(*lat == 0.0 && *lon == 0.0)) {
            // The exact pair 0, 0 is taken as no position. Narrowing to float moves a point by
            // about a metre at most.
            m.lat = static_cast<float>(*lat);
            m.lon = static_cast<float>(*lon);
        }
        read.insert_or_assign(it->second, std::move(m));
        return true;
    });
    // A listing that stopped part-way is still what the library holds for
    // the rows read; the caller only fills facts, never removes any.
    (void)rows;
    return read;
}

Result<nlohmann::ordered_json> AppleMetaDb::coverage() const {
    auto st = TRY(lrcat::prepare(conn_.get(), kCoverageSql));
    const int rc = sqlite3_step(st.get());
    // An aggregate without GROUP BY gives exactly one row, even over an empty table, so any other
    // result is an error.
    if (rc != SQLITE_ROW) return fail("{}", sqlite3_errmsg(conn_.get()));
    auto col = [&](int i) -> std::int64_t { return sqlite3_column_int64(st.get(), i); };
    nlohmann::ordered_json out;
    out["assets"] = col(0);
    const char* names[] = {"camera_make", "camera_model", "lens", "focal_length", "iso", "aperture",
                           "shutter_speed"};
    // Column 0 holds the total, so the names run one behind the columns: "iso", at index 4, reads
    // column 5. This list and the query must keep the same order.
    for (int i = 0; i < 7; ++i) out[names[i]] = col(i + 1);
    return out;
}

std::optional<std::set<std::string>> cloud_only_in(sqlite3* conn, std::span<const std::string> ids,
                                                   std::uint32_t min_px) {
    const auto by_uuid = uuid_map(ids);
    auto st = lrcat::prepare(conn, kCloudSql);
    if (!st) return std::nullopt;
    // A minimum of 0 accepts any local resource of type 0, even one whose dimensions are NULL.
    if (!lrcat::bind_int(st->get(), 1, min_px)) return std::nullopt;
    std::set<std::string> out;
    for (;;) {
        const int rc = sqlite3_step(st->get());
        if (rc == SQLITE_DONE) break;
        // An error part-way discards what was gathered, since a caller would take the assets left
        // out for local ones.
        if (rc != SQLITE_ROW) return std::nullopt;
        if (sqlite3_column_type(st->get(), 0) == SQLITE_NULL) continue;
        const auto* u = reinterpret_cast<const char*>(sqlite3_column_text(st->get(), 0));
        if (!u) continue;
        if (sqlite3_column_int64(st->get(), 1) != 0) continue;
        // Identifiers that match no row of kind 0 are left out too, so absence from the set does
        // not prove that an original is local.
        if (auto it = by_uuid.find(u); it != by_uuid.end()) out.insert(it->second);
    }
    return out;
}

}  // namespace quillo_core::apple_db
