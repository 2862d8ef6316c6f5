/*
 * Turns assets into table rows and back, with `asset_row` and `kColumns` sharing one column order.
 * A page is written either by appending straight into `lrcloud_assets` or by staging it in a
 * temporary table and merging from there; both ways drop earlier duplicates in `append_rows` and
 * commit one transaction. Deleted rows stay in the table and the live reads filter them out,
 * taking a null flag as not deleted. The cursor is a row of its own that the page writes leave
 * alone, so the caller has to record it separately.
 */
#include "core/store/lrcloud_assets.h"

#include <unordered_map>

namespace quillo_core::store {

using db::params;
namespace model = quillo_core::lrcloud::model;

namespace {

// The order here must match the values of `asset_row` one for one, and the count must match the 20
// placeholders in `store_asset`. Names are separated by exactly a comma and a space, because
// `append_new_asset_page` splits the text on that.
constexpr std::string_view kColumns =
    "catalog_id, asset_id, updated, deleted, capture_date, file_name, file_size, width, height, latitude, "
    "longitude, city, country, iso_country, camera_make, camera_model, lens, rating, develop_sig, renditions";

db::Params asset_row(std::string_view catalog_id, const Asset& a) {
    return params(catalog_id, a.id, a.updated, a.deleted || !a.is_image, a.capture_date, a.file_name, a.file_size,
                  a.width, a.height, a.latitude, a.longitude, a.city, a.country, a.iso_country, a.camera_make,
                  a.camera_model, a.lens, a.rating, a.develop_sig, renditions_text(a.renditions));
}

// Keeps a null as `nullopt`, so an unknown width or rating does not turn into 0. The cast itself
// does no range check.
template <class T>
std::optional<T> narrow(std::optional<std::int64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}

}  // namespace

std::string renditions_text(const std::vector<RenditionKind>& kinds) {
    std::string out;
    for (auto k : kinds) {
        if (!out.empty()) out += ',';
        out += model::url_name(k);
    }
    return out;
}

// Cuts one piece off the front per round. An empty piece, as between two commas, goes through the
// same lookup as a name; a trailing comma leaves the text empty and ends the loop.
std::vector<RenditionKind> renditions_from_text(std::string_view text) {
    std::vector<RenditionKind> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto piece = text.substr(0, comma);
        if (auto k = model::rendition_from_url_name(piece)) out.push_back(*k);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

Result<> store_asset(db::Connection& conn, std::string_view catalog_id, const Asset& asset) {
    TRY_CTX("store cloud asset",
            conn.execute(fmt::format("INSERT OR REPLACE INTO lrcloud_assets ({}) VALUES "
                                     "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                                     kColumns),
                         asset_row(catalog_id, asset)));
    return ok();
}

namespace {

// For each asset id of the page, where its last entry is: a page listing an
// asset twice keeps its last entry.
std::unordered_map<std::string_view, std::size_t> last_entries(std::span<const Asset> page) {
    // The keys are views into the page's own id strings, so the map must not outlive the page.
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(page.size());
    for (std::size_t i = 0; i < page.size(); ++i) last[page[i].id] = i;
    return last;
}

Result<> append_rows(db::Appender& app, std::string_view catalog_id, std::span<const Asset> page) {
    const auto last = last_entries(page);
    for (std::size_t i = 0; i < page.size(); ++i) {
        // For a page with ids A, B, A the map holds A at 2 and B at 1: index 0 is skipped, then B
        // and the second A are written. The lookup cannot miss, since the map was built from this
        // same page.
        if (last.at(page[i].id) != i) continue;
        for (const auto& v : asset_row(catalog_id, page[i])) TRY(app.append(v));
        TRY(app.end_row());
    }
    // An appender buffers its rows, so a refused key may show up only when it is closed. Returning
    // the result of the close passes that error on to the caller before any commit.
    return app.close();
}

}  // namespace

Result<> append_new_asset_page(db::Connection& conn, std::string_view catalog_id, std::span<const Asset> page) {
    if (page.empty()) return ok();
    auto tx = TRY_CTX("append cloud page", db::Transaction::begin(conn));
    {
        // The table's key refuses a row already held, failing the page.
        auto app = TRY_CTX("append cloud page", db::Appender::create(conn, "lrcloud_assets"));
        // Naming the columns ties the appended values to `kColumns` instead of to the order in
        // which the table declares them. The last name has no separator after it: `substr` then
        // takes the rest and the view is emptied, which ends the loop.
        for (std::string_view cols = kColumns; !cols.empty();) {
            const auto comma = cols.find(", ");
            TRY_CTX("append cloud page", app.add_column(std::string(cols.substr(0, comma))));
            cols = comma == std::string_view::npos ? std::string_view{} : cols.substr(comma + 2);
        }
        TRY_CTX("append cloud page", append_rows(app, catalog_id, page));
    }
    TRY_CTX("append cloud page", tx.commit());
    return ok();
}

Result<bool> mirror_has_catalog(db::Connection& conn, std::string_view catalog_id) {
    auto row = TRY_CTX("read cloud mirror",
                       conn.query_row("SELECT 1 FROM lrcloud_assets WHERE catalog_id = ? LIMIT 1", params(catalog_id)));
    return row.has_value();
}

Result<> store_asset_page(db::Connection& conn, std::string_view catalog_id, std::span<const Asset> page) {
    if (page.empty()) return ok();

    auto tx = TRY_CTX("store cloud page", db::Transaction::begin(conn));
    // `LIMIT 0` copies the columns but no rows, and a table created this way carries no key, so it
    // would not refuse duplicates itself. The temporary table lives as long as the connection, so
    // a later call finds it again and has to empty it first.
    TRY_CTX("store cloud page",
            conn.exec("CREATE TEMP TABLE IF NOT EXISTS lrcloud_page AS SELECT * FROM lrcloud_assets LIMIT 0;"
                      "DELETE FROM lrcloud_page"));
    {
        // One statement may not replace a row twice: the last entry of an id wins.
        auto app = TRY_CTX("store cloud page", db::Appender::create(conn, "lrcloud_page"));
        // No columns are named on this appender, so the values land by position: the order of
        // `asset_row` must also be the column order of `lrcloud_assets`, from which the temporary
        // table was copied.
        TRY_CTX("store cloud page", append_rows(app, catalog_id, page));
    }
    TRY_CTX("store cloud page",
            conn.execute(fmt::format("INSERT OR REPLACE INTO lrcloud_assets ({0}) SELECT {0} FROM lrcloud_page",
                                     kColumns)));
    TRY_CTX("store cloud page", conn.execute("DELETE FROM lrcloud_page"));
    TRY_CTX("store cloud page", tx.commit());
    return ok();
}

Result<std::vector<Asset>> load_assets(db::Connection& conn, std::string_view catalog_id) {
    // The indexes read below follow this SELECT list, not `kColumns`: catalog and deleted flag are
    // absent, so a column added in the middle shifts the later ones. `COALESCE` on the renditions
    // allows the plain `str` read of column 17.
    auto res = TRY_CTX(
        "load cloud assets",
        conn.query("SELECT asset_id, updated, capture_date, file_name, file_size, width, height, latitude, longitude, "
                   "city, country, iso_country, camera_make, camera_model, lens, rating, develop_sig, "
                   "COALESCE(renditions,'') FROM lrcloud_assets WHERE catalog_id = ? AND NOT COALESCE(deleted, FALSE) "
                   "ORDER BY capture_date DESC NULLS LAST",
                   params(catalog_id)));
    std::vector<Asset> out;
    TRY_CTX("load cloud assets", res.for_each([&](const db::Row& r) {
        Asset a;
        a.id = r.str(0);
        // Not a stored column: non-images are written with the deleted flag set, so the rows this
        // query returns count as images.
        a.is_image = true;
        a.updated = r.opt_str(1);
        a.capture_date = r.opt_str(2);
        a.file_name = r.opt_str(3);
        a.file_size = r.opt_i64(4);
        a.width = narrow<std::uint32_t>(r.opt_i64(5));
        a.height = narrow<std::uint32_t>(r.opt_i64(6));
        a.latitude = r.opt_f64(7);
        a.longitude = r.opt_f64(8);
        a.city = r.opt_str(9);
        a.country = r.opt_str(10);
        a.iso_country = r.opt_str(11);
        a.camera_make = r.opt_str(12);
        a.camera_model = r.opt_str(13);
        a.lens = r.opt_str(14);
        a.rating = narrow<std::int32_t>(r.opt_i64(15));
        a.develop_sig = r.opt_str(16);
        a.renditions = renditions_from_text(r.str(17));
        out.push_back(std::move(a));
        return true;
    }));
    return out;
}

Result<std::vector<std::string>> live_asset_ids(db::Connection& conn, std::string_view catalog_id) {
    auto res = TRY_CTX("read live cloud assets",
                       conn.query("SELECT asset_id FROM lrcloud_assets WHERE catalog_id = ? "
                                  "AND NOT COALESCE(deleted, FALSE)",
                                  params(catalog_id)));
    std::vector<std::string> out;
    TRY_CTX("read live cloud assets", res.for_each([&](const db::Row& r) {
        out.push_back(r.str(0));
        return true;
    }));
    return out;
}

Result<std::uint64_t> count_live_assets(db::Connection& conn, std::string_view catalog_id) {
    auto n = TRY_CTX("count cloud assets",
                     conn.query_i64("SELECT COUNT(*) FROM lrcloud_assets WHERE catalog_id = ? "
                                    "AND NOT COALESCE(deleted, FALSE)",
                                    params(catalog_id)));
    // A missing result counts as 0, and the clamp comes before the cast because a negative number
    // would become a huge unsigned one.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n.value_or(0)));
}

Result<std::optional<std::string>> read_listing_cursor(db::Connection& conn, std::string_view catalog_id) {
    auto row = TRY_CTX("read cloud cursor",
                       conn.query_row("SELECT updated_since, COALESCE(complete, FALSE) FROM lrcloud_cursor "
                                      "WHERE catalog_id = ?",
                                      params(catalog_id)));
    // No row, a null time and an incomplete listing give the same answer, so the caller cannot
    // tell them apart and starts from the beginning in each case.
    if (!row || row->is_null(0) || !row->boolean(1)) return std::optional<std::string>();
    return row->opt_str(0);
}

Result<> write_listing_cursor(db::Connection& conn, std::string_view catalog_id,
                              const std::optional<std::string>& updated_since) {
    // With no `updated_since` the row is still written, with a null time and `complete` set;
    // `read_listing_cursor` reads that back as none. It also overwrites an earlier time.
    TRY_CTX("write cloud cursor",
            conn.execute("INSERT OR REPLACE INTO lrcloud_cursor (catalog_id, updated_since, complete) "
                         "VALUES (?, ?, TRUE)",
                         params(catalog_id, updated_since)));
    return ok();
}

}  // namespace quillo_core::store
