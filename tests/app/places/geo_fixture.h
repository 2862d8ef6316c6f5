// A server state over a migrated database with the fixture taxonomy (and
// its distribution) installed, for the tests of the prior passes.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/db/gate.h"
#include "app/runtime/events.h"
#include "app/wiring/state.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/migrations/database_migrations.h"
#include "core/taxonomy/prior_fixture.h"
#include "support/test_support.h"

namespace quillo_test {

// The fields are shared by the helpers below, and those that touch the database each lock the
// writer for the length of one call. A test that holds the writer lock itself therefore has to
// release it before it calls one of them.
class PriorPassFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        {
            // The inner scope gives the writer lock back before the server state is built on the
            // same gate.
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state = std::move(*s);
        std::filesystem::create_directories(tmp / "tax");
        // The taxonomy files must be on disk, with the birds added, before `install` opens them.
        make_taxonomy_fixture(tmp / "tax", "fix-1");
        add_prior_birds(tmp / "tax");
        install();
    }

    // Opens the taxonomy file afresh and moves the handle into the state's slot, so a test can
    // call it again after changing the files on disk.
    void install() {
        auto t = quillo_core::taxonomy::TaxonomyDb::open(tmp / "tax" / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        quillo_tauri::server::install_taxonomy(*state.taxonomy, std::move(*t), *state.writer);
    }

    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->exec(sql);
        // A failed assertion leaves this helper but not the calling test, which goes on with the
        // failure recorded; the SQL is printed to identify the statement.
        ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }

    // An empty result stands for a query without a value and for a failed one; only the failed one
    // also marks the test as failed.
    std::optional<std::string> text(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->query_str(sql);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::nullopt;
    }

    std::int64_t count(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->query_i64(sql);
        EXPECT_TRUE(r) << r.error().to_string();
        // The first star unwraps the query result, the second the optional value. Without a value
        // the answer is -1, which no row count can equal.
        return r && *r ? **r : -1;
    }

    // A photo; the place columns are SQL literals ("NULL" for none).
    std::int64_t image(const std::string& lr_id, const std::string& lat = "NULL", const std::string& lon = "NULL",
                       const std::string& country = "NULL", const std::string& code = "NULL",
                       const std::string& location = "NULL", const std::string& accuracy = "NULL") {
        // `lr_id` gets its quotes here, while the place values are pasted as they come, so a text
        // has to bring its own, as in "'France'".
        exec("INSERT INTO images (lr_id, lat, lon, country, country_code, location, location_accuracy_m) VALUES ('" +
             lr_id + "', " + lat + ", " + lon + ", " + country + ", " + code + ", " + location + ", " + accuracy + ")");
        return count("SELECT id FROM images WHERE lr_id = '" + lr_id + "'");
    }

    // The values of a detection row, with setters that return the box so that they chain.
    // `candidates` and `state` are plain text that `detection` quotes; the other strings are
    // pasted as SQL, so a breed is given as "'wolf'" and a missing one as "NULL". A chain begun on
    // a temporary must be used up within the same expression.
    struct Box {
        std::string candidates;
        std::string state = "to_review";
        std::string validated = "NULL";
        std::string confidence = "0.9";
        std::string geo = "NULL";
        std::string manual = "FALSE";
        std::string breed = "NULL";
        float x = 0;
        Box& cands(std::string v) { candidates = std::move(v); return *this; }
        Box& with_state(std::string v) { state = std::move(v); return *this; }
        Box& valid(std::string v) { validated = std::move(v); return *this; }
        Box& conf(std::string v) { confidence = std::move(v); return *this; }
        Box& verdict(std::string v) { geo = std::move(v); return *this; }
        Box& by_hand() { manual = "TRUE"; return *this; }
        Box& with_breed(std::string v) { breed = std::move(v); return *this; }
        Box& at(float v) { x = v; return *this; }
    };
    // A detection of photo `image_id`; returns its id.
    std::int64_t detection(std::int64_t image_id, const Box& b) {
        auto quote = [](const std::string& s) {
            std::string out = "'";
            // Doubles each single quote, so a name like O'Hara becomes 'O''Hara' and does not end
            // the SQL string early.
            for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
            return out + "'";
        };
        exec("INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, rtdetr_confidence, "
             "manual, state, validated_species, candidates, candidates_geo, breed) VALUES (" +
             std::to_string(image_id) + ", " + std::to_string(b.x) + ", 0.1, 0.2, 0.2, 'bird', " + b.confidence +
             ", " + b.manual + ", '" + b.state + "', " + b.validated + ", " + quote(b.candidates) + ", " + b.geo +
             ", " + b.breed + ")");
        // Takes the highest id for the row just inserted, which relies on ids growing with each
        // insert.
        return count("SELECT max(id) FROM detections");
    }

    // Empty means the column is NULL, which differs from the text "[]", the mark of a box that was
    // evaluated with nothing to show.
    std::optional<std::string> verdict(std::int64_t detection_id) {
        return text("SELECT candidates_geo FROM detections WHERE id = " + std::to_string(detection_id));
    }

    // Members are destroyed in reverse order, so the state goes before the temporary directory
    // that holds its database, and the isolated home goes last.
    IsolatedHome home;
    TempDir tmp;
    quillo_tauri::server::ServerState state;
};

}  // namespace quillo_test
