/*
 * Reads the identified boxes of one catalog that pass the detector floor, and folds them into one
 * entry per folder. Each box adds its photo to the folder's photo set and, when its name is a real
 * species, that name to the species set. The sets remove duplicates and the ordered containers
 * give the sorted output, so the query needs neither DISTINCT nor ORDER BY.
 */
#include "core/review/collections/folder_animal_counts.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "core/review/collections/detection_taxonomy.h"
#include "core/review/collections/box_conditions.h"
#include "core/taxonomy/taxonomy_db.h"

namespace quillo_core::collections {

Result<std::vector<FolderAnimalCount>> folder_animal_counts(db::Connection& conn, std::string_view catalog,
                                                            float min_confidence) {
    // The geographic re-ranking is preferred when there is one.
    const std::string sql = fmt::format(
        "SELECT COALESCE(i.rel_dir, ''), i.lr_id, d.state, d.validated_species, "
        "CASE WHEN d.candidates_geo IS NOT NULL AND d.candidates_geo <> '[]' THEN d.candidates_geo "
        "ELSE COALESCE(d.candidates, '[]') END "
        "FROM detections d JOIN images i ON i.id = d.image_id "
        "WHERE i.catalog = ? AND {} AND {}",
        detector_floor_sql("d"), identified_sql_for("d"));
    auto rows = TRY(conn.query(sql, db::params(catalog, static_cast<double>(min_confidence))));

    // A photo with three boxes of two species adds one to `photos` and two names to `species`.
    struct Folder {
        std::set<std::string> photos;
        std::set<std::string> species;
    };
    std::map<std::string, Folder> folders;
    TRY(rows.for_each([&](const db::Row& r) {
        auto dir = r.opt_str(0);
        auto lr_id = r.opt_str(1);
        auto state = r.opt_str(2);
        auto candidates = r.opt_str(4);
        // The skip comes before the folder is created, so every folder in the result has at least
        // one photo. Returning true goes on to the next row.
        if (!dir || !lr_id || !state || !candidates) return true;
        Folder& f = folders[*dir];
        f.photos.insert(*lr_id);
        // The photo is already counted here, so a box with no name or only a rank-level one still
        // raises the folder's photo total.
        auto name = species_label(*state, r.opt_str(3), *candidates).first;
        if (name && !name->empty() && !rank_level::is_rank_level(*name)) f.species.insert(std::move(*name));
        return true;
    }));

    std::vector<FolderAnimalCount> out;
    out.reserve(folders.size());
    for (auto& [dir, f] : folders)
        out.push_back({dir, {f.species.begin(), f.species.end()}, static_cast<std::uint64_t>(f.photos.size())});
    return out;
}

}  // namespace quillo_core::collections
