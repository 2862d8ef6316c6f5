/*
 * Builds one query that returns the requested photos having no box that meets the enabled
 * conditions, then copies each row into an EmptyImageRow. The box conditions sit inside the NOT
 * EXISTS subquery, so switching one on makes fewer boxes count and can only let more photos
 * through. Columns are read by position, so the SELECT list and the row reader must change
 * together.
 */
#include "core/review/collections/empty_images.h"

#include <fmt/format.h>

#include "core/review/collections/box_conditions.h"
#include "core/review/collections/places.h"

namespace quillo_core::collections {

Result<std::vector<EmptyImageRow>> images_without_detections(db::Connection& conn,
                                                             const std::vector<std::string>& lr_ids,
                                                             bool identified_only, bool apply_floor, float floor) {
    std::vector<EmptyImageRow> out;
    if (lr_ids.empty()) return out;

    // With both switches off, a single box of whatever kind excludes its photo. A photo whose one
    // box is unidentified is therefore left out by default, but returned when `identified_only` is
    // set.
    std::string boxes = "SELECT 1 FROM detections d WHERE d.image_id = i.id";
    if (identified_only) boxes += fmt::format(" AND {}", kIdentifiedSql);
    if (apply_floor) boxes += " AND " + detector_floor_sql("d");
    const std::string sql = fmt::format(
        "SELECT i.id, i.lr_id, COALESCE(i.thumb_version, 0), COALESCE(i.display_version, 0), i.country, {0} AS "
        "location, i.country_code, COALESCE(i.location_manual, FALSE), CAST(i.captured_at AS VARCHAR), i.catalog, "
        "i.rating, i.color_label FROM images i WHERE i.lr_id IN (SELECT unnest(?)) AND NOT EXISTS ({1})",
        place_label_sql("i"), boxes);

    // One bound list, however long the selection: a hundred thousand ids
    // stay one parameter.
    db::Params binds{db::TextList{lr_ids}};
    // Bound second because the floor's placeholder lies in the subquery, after the id list, and
    // only when that condition was added, so values and placeholders stay equal in number.
    if (apply_floor) binds.emplace_back(static_cast<double>(floor));

    auto result = TRY_CTX("photos without animals", conn.query(sql, binds));
    TRY_CTX("photos without animals", result.for_each([&](const db::Row& r) {
        EmptyImageRow e;
        e.id = r.i64(0);
        e.lr_id = r.opt_str(1);
        e.thumb_version = r.i64(2);
        e.display_version = r.i64(3);
        e.country = r.opt_str(4);
        e.location = r.opt_str(5);
        e.country_code = r.opt_str(6);
        e.location_manual = r.boolean(7);
        e.captured_at = r.opt_str(8);
        e.catalog = r.opt_str(9);
        e.rating = r.opt_i64(10);
        e.color_label = r.opt_str(11);
        out.push_back(std::move(e));
        return true;
    }));
    return out;
}

}  // namespace quillo_core::collections
