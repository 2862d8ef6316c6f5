// A photo library and a small taxonomy for the keyword planners: a migrated
// in-memory database where a test adds photos, detections and thesaurus
// leaves in a line each, and the forms taxonomy (birds and mammals named in
// English, French and German, regional forms, the wolf and the dog).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/duckdb.h"
#include "core/keywords/forms_fixture.h"
#include "core/store/thesaurus_leaves.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "core/thesaurus/model.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace quillo_test {

class PlanningDb : public ::testing::Test {
protected:
    void SetUp() override {
        tax = open_forms_taxonomy(dir.path());
        ASSERT_TRUE(tax);
    }

    // A photo; a NULL `lr_id` when `lr_id` is empty.
    std::int64_t photo(std::string_view lr_id) {
        auto id = m.c.query_i64("INSERT INTO images (lr_id) VALUES (NULLIF(?, '')) RETURNING id",
                                quillo_core::db::params(lr_id));
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }

    // A detection of `image` with the given column values (SQL text, for
    // instance "state = 'validated', validated_species = 'Parus major'").
    std::int64_t detection(std::int64_t image, std::string_view assignments = "") {
        auto id = m.c.query_i64("INSERT INTO detections (image_id, state) VALUES (?, 'to_review') RETURNING id",
                                quillo_core::db::params(image));
        EXPECT_TRUE(id && *id);
        if (!assignments.empty()) {
            auto set = m.c.execute(fmt::format("UPDATE detections SET {} WHERE id = ?", assignments),
                                   quillo_core::db::params(**id));
            EXPECT_TRUE(set) << set.error().to_string();
        }
        return **id;
    }

    // Stores the user's thesaurus: each path (names joined by "|") mapped to
    // a species, and to a form when one is given.
    struct Leaf {
        std::string path;
        std::string species;
        std::optional<std::string> form{};
    };
    void thesaurus(std::initializer_list<Leaf> leaves) {
        std::vector<quillo_core::thesaurus::MappedLeaf> rows;
        for (const auto& l : leaves) {
            quillo_core::thesaurus::MappedLeaf row;
            for (std::size_t at = 0;;) {
                auto bar = l.path.find('|', at);
                row.segments.push_back(l.path.substr(at, bar - at));
                if (bar == std::string::npos) break;
                at = bar + 1;
            }
            row.status = quillo_core::thesaurus::Status::manual;
            row.scientific = l.species;
            row.form = l.form;
            row.source = "csv:test.txt";
            rows.push_back(std::move(row));
        }
        auto r = quillo_core::store::save_thesaurus(m.c, rows);
        ASSERT_TRUE(r) << r.error().to_string();
    }

    // The classifier's candidates with one record of the given label, as
    // stored, and as an SQL literal.
    static std::string record(std::string_view label) {
        return fmt::format(R"([{{"label": "{}", "score": 0.9}}])", label);
    }
    static std::string candidates(std::string_view label) { return "'" + record(label) + "'"; }

    MigratedDb m;
    TempDir dir;
    std::optional<quillo_core::taxonomy::TaxonomyDb> tax;
};

}  // namespace quillo_test
