// A photo library and a tiny taxonomy for the keyword planners: a migrated
// in-memory database where a test adds photos and detections in a line
// each, and the taxonomy fixture on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/duckdb.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace quillo_test {

class PlanningDb : public ::testing::Test {
protected:
    void SetUp() override {
        run_sql_file(dir.path() / "taxonomy.duckdb", read_schema("taxonomy_schema.sql") + kFixtureData);
        auto t = quillo_core::taxonomy::TaxonomyDb::open(dir / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        tax.emplace(std::move(*t));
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

    // One candidate record of the classifier with the given label.
    static std::string candidates(std::string_view label) {
        return fmt::format(R"('[{{"label": "{}", "score": 0.9}}]')", label);
    }

    MigratedDb m;
    TempDir dir;
    std::optional<quillo_core::taxonomy::TaxonomyDb> tax;
};

}  // namespace quillo_test
