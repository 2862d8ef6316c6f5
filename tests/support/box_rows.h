// Photos and boxes written straight into a migrated database, for the tests
// of the scans over detections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/migrated_db.h"

namespace quillo_test {

// Inserts image and detection rows with plain SQL and hands back their ids, so a test picks the
// column values itself without running a scan. A photo goes in first, because its id is the image
// a box is attached to. A row left at its defaults is a "to_review" bird with confidence 0.9, so a
// test sets just the fields it is about. The JSON helper builds text that fits the candidate
// fields.
struct BoxRow {
    std::optional<std::string> state = std::string("to_review");
    std::optional<std::string> validated = std::nullopt;
    std::optional<std::string> taxonomy = std::nullopt;  // validated taxonomy JSON
    std::optional<std::string> animal_class = std::string("bird");
    std::optional<double> confidence = 0.9;
    std::optional<std::string> candidates = std::nullopt;
    std::optional<std::string> candidates_geo = std::nullopt;
    std::optional<std::string> form = std::nullopt;
};

struct BoxDb : MigratedDb {
    std::int64_t photo(const std::string& lr_id, const std::string& catalog = "Main",
                       std::optional<std::string> rel_dir = std::nullopt) {
        auto id = c.query_i64("INSERT INTO images (lr_id, catalog, rel_dir) VALUES (?, ?, ?) RETURNING id",
                              quillo_core::db::params(lr_id, catalog, rel_dir));
        // A non-fatal check, since the fatal form needs a void function: on failure the test
        // carries on with id 0.
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }
    std::int64_t box(std::int64_t image, const BoxRow& b) {
        // The values bind by position, so their order must follow the column list.
        auto id = c.query_i64(
            "INSERT INTO detections (image_id, state, validated_species, validated_taxonomy, animal_class, "
            "rtdetr_confidence, candidates, candidates_geo, validated_form) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "RETURNING id",
            quillo_core::db::params(image, b.state, b.validated, b.taxonomy, b.animal_class, b.confidence,
                                    b.candidates, b.candidates_geo, b.form));
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }
};

// One candidate list holding a single candidate with these ranks.
inline std::string top_candidate(const std::string& cls, const std::string& family, const std::string& genus,
                                 const std::string& epithet, const std::string& kingdom = "Animalia") {
    nlohmann::json t = {{"kingdom", kingdom}, {"class", cls}, {"family", family}, {"genus", genus},
                        {"species", epithet}};
    // Genus "Pica" and epithet "pica" give the label "Pica pica", while the taxonomy's species
    // stays "pica".
    return nlohmann::json::array({{{"label", genus + " " + epithet}, {"taxonomy", t}}}).dump();
}

}  // namespace quillo_test
