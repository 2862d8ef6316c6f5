// What the batch validation tests share: a server state over a migrated
// database with the small taxonomy of the keyword tests installed, folder
// photos (raw files, so keywords go to XMP sidecars), boxes with candidates
// carrying their taxonomy, and readers of the decision columns.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/review/batch_validate.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/batch_validate_services.h"
#include "app/wiring/decision_delivery.h"
#include "tests/app/classify/classify_support.h"
#include "tests/core/keywords/forms_fixture.h"

namespace batch_validate_test {

// One candidate with its taxonomy; an empty label gives no candidate.
inline std::string candidates(const std::string& label) {
    if (label.empty()) return "[]";
    const auto space = label.find(' ');
    const std::string genus = label.substr(0, space);
    const std::string epithet = space == std::string::npos ? "" : label.substr(space + 1);
    return nlohmann::json::array({{{"label", label},
                                   {"confidence", 0.9},
                                   {"taxonomy", {{"genus", genus}, {"species", epithet}, {"family", "Fam" + genus}}}}})
        .dump();
}

struct Photos : quillo_test::StateFixture {
    Photos() {
        auto tax = quillo_test::open_forms_taxonomy(tmp.path());
        if (tax) quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*tax), *state.writer);
        // Lineages are written into the photos' files.
        state.mirrors->auto_write_hierarchical.set(true);
        exec("INSERT INTO catalogs (name, kind) VALUES ('Walks', 'folder')");
    }

    std::filesystem::path raw_of(const std::string& lr_id) const { return tmp.path() / "photos" / (lr_id + ".CR2"); }
    std::filesystem::path sidecar_of(const std::string& lr_id) const {
        return tmp.path() / "photos" / (lr_id + ".xmp");
    }

    // A folder photo whose file is a raw file; its images.id.
    std::int64_t photo(const std::string& lr_id) {
        std::filesystem::create_directories(raw_of(lr_id).parent_path());
        std::ofstream(raw_of(lr_id)) << "raw";
        auto w = state.writer->lock();
        auto id = w->query_i64(
            "INSERT INTO images (lr_id, catalog, lr_path, rev) VALUES (?, 'Walks', ?, 0) RETURNING id",
            quillo_core::db::params(lr_id, raw_of(lr_id).string()));
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }
    // A box whose top candidate is `label`; decided when `species` is given.
    std::int64_t box(std::int64_t image, const std::string& label, float confidence = 0.9f,
                     const std::string& state_ = "to_review", std::optional<std::string> species = std::nullopt,
                     std::optional<std::string> form = std::nullopt) {
        auto w = state.writer->lock();
        auto id = w->query_i64(
            "INSERT INTO detections (image_id, candidates, state, validated_species, validated_form, "
            "rtdetr_confidence, bbox_x, bbox_y, bbox_w, bbox_h, animal_class) VALUES (?, ?, ?, ?, ?, ?, 0.1, 0.1, 0.2, "
            "0.2, 'bird') RETURNING id",
            quillo_core::db::params(image, candidates(label), state_, species, form, confidence));
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }

    // Photos "b0".."b<n-1>", each with `per_photo` undecided boxes whose top
    // candidate is `label`, inserted in two statements; their lr_ids.
    std::vector<std::string> many(int n, int per_photo, const std::string& label) {
        std::vector<std::string> ids;
        std::filesystem::create_directories(tmp.path() / "photos");
        for (int i = 0; i < n; ++i) {
            ids.push_back(fmt::format("b{}", i));
            std::ofstream(raw_of(ids.back())) << "raw";
        }
        auto w = state.writer->lock();
        EXPECT_TRUE(w->execute(
            "INSERT INTO images (lr_id, catalog, lr_path, rev) SELECT 'b' || i, 'Walks', ? || '/b' || i || '.CR2', 0 "
            "FROM range(?) t(i)",
            quillo_core::db::params((tmp.path() / "photos").string(), n)));
        EXPECT_TRUE(w->execute(
            "INSERT INTO detections (image_id, candidates, state, rtdetr_confidence, bbox_x, bbox_y, bbox_w, bbox_h, "
            "animal_class) SELECT im.id, ?, 'to_review', 0.9, 0.1 * k, 0.1, 0.05, 0.05, 'bird' FROM images im, "
            "range(?) t(k) WHERE im.lr_id LIKE 'b%' ORDER BY im.id, k",
            quillo_core::db::params(candidates(label), per_photo)));
        return ids;
    }

    // "state|species|form|taxonomy set|written" of a box.
    std::string decision(std::int64_t id) {
        auto r = rows(fmt::format(
            "SELECT concat_ws('|', state, COALESCE(validated_species, '-'), COALESCE(validated_form, '-'), "
            "validated_taxonomy IS NOT NULL, COALESCE(keywords_written, FALSE)) FROM detections WHERE id = {}",
            id));
        return r.empty() ? "gone" : r[0].str(0);
    }
    std::int64_t count(const std::string& sql) { return rows(sql)[0].i64(0); }
    std::int64_t journal() { return count("SELECT count(*) FROM changes WHERE kind = 'detections_changed'"); }
};

}  // namespace batch_validate_test
