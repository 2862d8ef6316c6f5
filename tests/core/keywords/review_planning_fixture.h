// What the review planners' tests share: the small taxonomy of forms, dogs
// and renames, a migrated in-memory database to add photos and detections
// to, and the user's thesaurus, which maps the tundra swan and its Bewick's
// form to paths of the photographer's own tree of animals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/duckdb.h"
#include "core/keywords/forms_fixture.h"
#include "core/keywords/kw_action.h"
#include "core/store/thesaurus_leaves.h"
#include "core/taxonomy/taxonomy_db.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace quillo_test {

inline constexpr const char* kSwan = "Cygnus columbianus";
inline constexpr const char* kBewick = "Cygnus columbianus bewickii";
inline const quillo_core::keywords::ThesaurusPath kSwanPath = {"Animals", "Swans", "Tundra Swan"};
inline const quillo_core::keywords::ThesaurusPath kBewickPath = {"Animals", "Swans", "Bewick's Swan"};

class ReviewPlanning : public ::testing::Test {
protected:
    void SetUp() override {
        tax = open_forms_taxonomy(dir.path());
        ASSERT_TRUE(tax);
        namespace th = quillo_core::thesaurus;
        th::MappedLeaf swan;
        swan.segments = kSwanPath;
        swan.status = th::Status::resolved;
        swan.scientific = kSwan;
        swan.source = "csv:animals.txt";
        th::MappedLeaf bewick = swan;
        bewick.segments = kBewickPath;
        bewick.form = kBewick;
        const th::MappedLeaf leaves[] = {swan, bewick};
        auto saved = quillo_core::store::save_thesaurus(m.c, leaves);
        ASSERT_TRUE(saved) << saved.error().to_string();
    }

    // A photo; a NULL `lr_id` when `lr_id` is empty.
    std::int64_t photo(std::string_view lr_id) {
        auto id = m.c.query_i64("INSERT INTO images (lr_id, catalog) VALUES (NULLIF(?, ''), 'Folder') RETURNING id",
                                quillo_core::db::params(lr_id));
        EXPECT_TRUE(id && *id) << (id ? "" : id.error().to_string());
        return id && *id ? **id : 0;
    }

    // The classifier's candidates: `first`, then `second` when given.
    static std::string candidates(std::string_view first, std::string_view second = "") {
        nlohmann::json j = nlohmann::json::array();
        j.push_back({{"label", first}, {"score", 0.8}});
        if (!second.empty()) j.push_back({{"label", second}, {"score", 0.1}});
        return j.dump();
    }

    // A box of `image` whose first candidate is `label`, with more column
    // values as SQL text ("state = 'validated', keywords_written = TRUE").
    std::int64_t box(std::int64_t image, std::string_view label, std::string_view assignments = "") {
        auto id = m.c.query_i64(
            "INSERT INTO detections (image_id, candidates, state) VALUES (?, ?, 'to_review') RETURNING id",
            quillo_core::db::params(image, candidates(label)));
        EXPECT_TRUE(id && *id);
        if (!id || !*id) return 0;
        if (!assignments.empty()) {
            auto r = m.c.execute(fmt::format("UPDATE detections SET {} WHERE id = ?", assignments),
                                 quillo_core::db::params(**id));
            EXPECT_TRUE(r) << r.error().to_string();
        }
        return **id;
    }

    // A box validated as `species` whose keywords were written.
    std::int64_t written(std::int64_t image, std::string_view species, std::string_view more = "") {
        std::string a = fmt::format("state = 'validated', validated_species = '{}', keywords_written = TRUE", species);
        if (!more.empty()) a += ", " + std::string(more);
        return box(image, species, a);
    }

    // Makes every read of `column` of the detections table fail except those
    // of box `id` alone, as when the photo's other boxes cannot be read.
    void break_reads_of_others(std::int64_t id, std::string_view column = "candidates") {
        auto catalog = m.c.query_str("SELECT current_database()");
        ASSERT_TRUE(catalog && *catalog);
        auto r = m.c.exec(fmt::format(
            "CREATE TEMP VIEW detections AS SELECT * REPLACE (CASE WHEN id = {0} THEN {1} "
            "ELSE error('the other boxes cannot be read') END AS {1}) FROM {2}.main.detections",
            id, column, quillo_core::db::quote_ident(**catalog)));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    void mend_reads() { ASSERT_TRUE(m.c.exec("DROP VIEW temp.detections")); }

    // Makes the taxonomy's reads of `column` of `table` fail on the rows
    // `where` (SQL) selects, as when a look-up of one species fails.
    void break_taxonomy_rows(std::string_view table, std::string_view column, std::string_view where) {
        auto& t = tax->conn();
        auto catalog = t.query_str("SELECT current_database()");
        ASSERT_TRUE(catalog && *catalog);
        auto r = t.exec(fmt::format(
            "CREATE TEMP VIEW {0} AS SELECT * REPLACE (CASE WHEN {2} THEN error('the taxonomy cannot be read') "
            "ELSE {1} END AS {1}) FROM {3}.main.{0}",
            table, column, where, quillo_core::db::quote_ident(**catalog)));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    void mend_taxonomy(std::string_view table) {
        ASSERT_TRUE(tax->conn().exec(fmt::format("DROP VIEW temp.{}", table)));
    }

    MigratedDb m;
    TempDir dir;
    std::optional<quillo_core::taxonomy::TaxonomyDb> tax;
};

}  // namespace quillo_test
