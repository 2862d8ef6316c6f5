/*
 * Answers questions about stored photos with read-only queries over images, detections and
 * catalogs. Most functions copy the rows into a collection the caller owns, while
 * each_source_photo_id hands them to a callback chunk by chunk, so that a large source is not held
 * in full. The functions share no state beyond the connection and can be called in any order.
 */
#include "core/store/source_photos.h"

namespace quillo_core::store {

Result<std::unordered_set<std::string>> catalog_lr_paths(db::Connection& conn, std::string_view catalog) {
    // A missing path reads as an empty text, so all photos without one share a single empty entry
    // in the set.
    auto rows = TRY_CTX("read the source's paths",
                        conn.query("SELECT COALESCE(lr_path,'') FROM images WHERE catalog = ?", db::params(catalog)));
    std::unordered_set<std::string> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.insert(r.str(0));
        return true;
    }));
    return out;
}

Result<std::vector<std::pair<std::string, std::string>>> catalog_photo_paths(db::Connection& conn,
                                                                             std::string_view catalog) {
    auto rows = TRY_CTX("read the source's photos",
                        conn.query("SELECT lr_id, COALESCE(lr_path,'') FROM images WHERE catalog = ?",
                                   db::params(catalog)));
    std::vector<std::pair<std::string, std::string>> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.emplace_back(r.str(0), r.str(1));
        return true;
    }));
    return out;
}

Result<std::vector<SourceMetadataCount>> apple_metadata_counts(db::Connection& conn) {
    // The inner join leaves out sources with no photos, and a source with no kind counts as
    // 'lightroom', so it is left out too. An empty camera model is taken as none: for three
    // photos, one with a model, one with only a latitude and one with neither, the row reads 3 and
    // 2.
    auto rows = TRY_CTX(
        "count metadata of Photos sources",
        conn.query("SELECT c.name, COUNT(i.id), COUNT(i.id) FILTER (NULLIF(i.camera_model,'') IS NOT NULL OR i.lat "
                   "IS NOT NULL) FROM catalogs c JOIN images i ON i.catalog = c.name WHERE COALESCE(c.kind,'lightroom') "
                   "= 'apple' GROUP BY c.name"));
    std::vector<SourceMetadataCount> out;
    TRY(rows.for_each([&](const db::Row& r) {
        out.push_back({r.str(0), r.i64(1), r.i64(2)});
        return true;
    }));
    return out;
}

Result<std::vector<std::string>> apple_lr_id_sample(db::Connection& conn, std::string_view catalog,
                                                    std::uint32_t limit) {
    auto rows = TRY_CTX("sample the source's Photos ids",
                        conn.query("SELECT lr_id FROM images WHERE catalog = ? AND lr_id LIKE 'ap:%' LIMIT ?",
                                   db::params(catalog, static_cast<std::int64_t>(limit))));
    std::vector<std::string> out;
    TRY(rows.for_each([&](const db::Row& r) {
        if (auto v = r.opt_str(0)) out.push_back(std::move(*v));
        return true;
    }));
    return out;
}

Result<std::vector<std::string>> apple_lr_ids(db::Connection& conn) {
    auto rows = TRY_CTX("read the Photos ids", conn.query("SELECT lr_id FROM images WHERE lr_id LIKE 'ap:%'"));
    std::vector<std::string> out;
    TRY(rows.for_each([&](const db::Row& r) {
        if (auto v = r.opt_str(0)) out.push_back(std::move(*v));
        return true;
    }));
    return out;
}

Result<std::vector<SourcePhotoBoxes>> source_photos_with_box_counts(db::Connection& conn, std::string_view catalog) {
    // The count is a subquery per photo rather than a join, so a photo with no detections still
    // comes back, with 0.
    auto rows = TRY_CTX("read the source's photos",
                        conn.query("SELECT i.lr_id, i.lr_path, (SELECT COUNT(*) FROM detections d WHERE d.image_id = "
                                   "i.id) FROM images i WHERE i.catalog = ?",
                                   db::params(catalog)));
    std::vector<SourcePhotoBoxes> out;
    TRY(rows.for_each([&](const db::Row& r) {
        auto id = r.opt_str(0);
        if (!id) return true;
        out.push_back({std::move(*id), r.opt_str(1), r.opt_i64(2).value_or(0)});
        return true;
    }));
    return out;
}

Result<> each_source_photo_id(db::Connection& conn, std::string_view catalog,
                              const std::function<void(std::span<const SourcePhotoId>)>& visit) {
    auto rows = TRY_CTX("read the source's photo ids",
                        conn.query("SELECT id, lr_id, lr_path FROM images WHERE catalog = ? AND lr_id IS NOT NULL",
                                   db::params(catalog)));
    std::vector<SourcePhotoId> batch;
    // An error in a later chunk ends the loop after `visit` has already seen the earlier ones, so
    // only the returned result tells whether the read was complete.
    while (auto chunk = TRY_CTX("read the source's photo ids", rows.next_chunk())) {
        // The entries hold views of the previous chunk's texts, so they are dropped before the new
        // chunk is read into the batch.
        batch.clear();
        for (std::size_t r = 0; r < chunk->size(); ++r) {
            const auto id = chunk->opt_i64(0, r);
            const auto lr_id = chunk->opt_text(1, r);
            if (id && lr_id) batch.push_back({*id, *lr_id, chunk->opt_text(2, r)});
        }
        // A chunk without a usable row causes no call, so `visit` never gets an empty span.
        if (!batch.empty()) visit(batch);
    }
    return ok();
}

// IN tests membership, so an id listed twice is still counted once. Photos without detections form
// no group and are absent: for ids {5, 9}, where only 5 has boxes and has two, the result is just
// (5, 2).
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> box_counts_of(db::Connection& conn,
                                                                         const std::vector<std::int64_t>& image_ids) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    if (image_ids.empty()) return out;
    // The boxes are counted for the listed photos only, never grouped over
    // the whole table.
    auto rows = TRY_CTX("count the photos' boxes",
                        conn.query("SELECT image_id, COUNT(*) FROM detections WHERE image_id IN (SELECT unnest(?)) "
                                   "GROUP BY image_id",
                                   db::params(db::IntList{image_ids})));
    TRY(rows.for_each([&](const db::Row& r) {
        auto id = r.opt_i64(0);
        if (id) out.emplace_back(*id, r.opt_i64(1).value_or(0));
        return true;
    }));
    return out;
}

}  // namespace quillo_core::store
