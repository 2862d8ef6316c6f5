/*
 * Checks how a dog breed is guessed, stored, backfilled and edited by hand, on a real migrated
 * database and a tiny test engine. The tests climb from the pure pieces (guesses to JSON, one crop
 * to one write) through the storing step to the per-photo pass, the background backfill and the
 * manual edit. Boxes are inserted straight into the detections table, the code under test runs,
 * and the columns are read back. Since the red thumbnail makes the breed model answer "beagle", a
 * beagle in a row shows that the classifier's guess reached it.
 */
#include "app/classify/breeds.h"

#include <gtest/gtest.h>

#include "app/models/species_slot.h"
#include "classify_support.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/inference/detector.h"
#include "support/eventually.h"

using namespace quillo_tauri::server;
namespace db = quillo_core::db;
using quillo_core::bioclip::SpeciesResult;

namespace {

// Only the label is filled in; the other fields keep their defaults.
SpeciesResult candidate(std::string label) {
    SpeciesResult r;
    r.label = std::move(label);
    return r;
}

// Stored candidate lists are ordered best first, and a label is the scientific name followed by
// the common name in brackets.
constexpr const char* kWolf = R"j([{"label":"Canis lupus (Wolf)"}])j";
constexpr const char* kFoxThenWolf = R"j([{"label":"Vulpes vulpes (Red Fox)"},{"label":"Canis lupus (Wolf)"}])j";

// fx must stay declared before engine: members are initialised in declaration order, and the
// engine's files are written below fx.tmp. The engine is not installed in fx.state, so a test
// either passes it directly or installs it itself.
struct Breeds : ::testing::Test {
    quillo_test::StateFixture fx;
    std::shared_ptr<quillo_core::bioclip::BioclipEngine> engine = quillo_test::test_engine(fx.tmp / "engine", true);

    // Photo 1 "p1" with a red thumbnail; photo 2 "p2" whose thumbnail is not a JPEG.
    void SetUp() override {
        quillo_test::write_red_jpeg(fx.tmp / "p1.jpg");
        // The file exists but cannot be decoded, which is a different case from photo 3, whose
        // path is NULL. The temporary stream closes at the end of the statement, so the text is on
        // disk before anything reads it.
        std::ofstream(fx.tmp / "p2.jpg") << "not a jpeg";
        fx.exec(fmt::format("INSERT INTO images (id, lr_id, thumbnail_path) VALUES (1, 'p1', '{}'), (2, 'p2', '{}'), "
                            "(3, 'p3', NULL)",
                            (fx.tmp / "p1.jpg").string(), (fx.tmp / "p2.jpg").string()));
    }
    // Inserts a box covering the whole photo, so its crop is the full thumbnail. A null pointer
    // becomes SQL NULL, and breed_prob, breed_alts and breed_manual are not set at all. The writer
    // lock is released on return, before the code under test needs it.
    void box(int id, int image, const char* candidates, const char* validated = nullptr, const char* state = "to_review",
             const char* breed = nullptr, const char* geo = nullptr) {
        auto w = fx.state.writer->lock();
        auto r = w->execute(
            "INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, candidates, validated_species, "
            "state, breed, candidates_geo) VALUES (?, ?, 0, 0, 1, 1, ?, ?, ?, ?, ?)",
            db::params(id, image, candidates ? std::optional<std::string>(candidates) : std::nullopt,
                       validated ? std::optional<std::string>(validated) : std::nullopt, state,
                       breed ? std::optional<std::string>(breed) : std::nullopt,
                       geo ? std::optional<std::string>(geo) : std::nullopt));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // Gives nullopt for a NULL breed. The id must exist, because row 0 is taken without a check.
    std::optional<std::string> breed_of(int id) {
        return fx.rows(fmt::format("SELECT breed FROM detections WHERE id = {}", id))[0].opt_str(0);
    }
};

}  // namespace

TEST_F(Breeds, GuessesBecomeBreedWrites) {
    using quillo_core::breed::BreedGuess;
    // Probabilities are floats widened to double before printing: 0.81f has no exact binary form
    // and shows as 0.8100000023841858, while 0.5f is exact and stays 0.5.
    EXPECT_EQ(breed_alts_json(std::vector<BreedGuess>{{"beagle", 0.81f}, {"wolf", 0.5f}}),
              R"j([{"label":"beagle","p":0.8100000023841858},{"label":"wolf","p":0.5}])j");
    EXPECT_EQ(breed_alts_json(std::vector<BreedGuess>{}), "[]");

    const auto red = quillo_test::solid_frame(40, 30, 255, 0, 0);
    const auto whole = quillo_test::det(0, 0, 1, 1);
    auto pick = breed_writeback(*engine, red, 40, 30, whole, std::vector{candidate("Canis lupus (Wolf)")});
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->label, "beagle");
    auto alts = nlohmann::json::parse(pick->alts);
    ASSERT_EQ(alts.size(), 3u);
    EXPECT_EQ(alts[0]["label"], "beagle");
    // Exact equality is fair here: widening a float to double loses nothing, and the JSON text
    // keeps enough digits to read the same double back.
    EXPECT_EQ(alts[0]["p"].get<double>(), static_cast<double>(pick->probability));
    // Ties keep the list order.
    EXPECT_EQ(alts[1]["label"], "affenpinscher");
    EXPECT_FALSE(breed_writeback(*engine, red, 40, 30, whole, std::vector<SpeciesResult>{}));
    // Only the top candidate decides. The wolf in second place does not make this box a dog.
    EXPECT_FALSE(breed_writeback(*engine, red, 40, 30, whole,
                                 std::vector{candidate("Vulpes vulpes"), candidate("Canis lupus")}));
    // The species name has to end where the known name ends; sharing the prefix "Canis lupus" is
    // not enough.
    EXPECT_FALSE(breed_writeback(*engine, red, 40, 30, whole, std::vector{candidate("Canis lupusx")}));
}

TEST_F(Breeds, StoreKeepsManualChoices) {
    // One row per case: chosen by hand, guessed earlier, and never named. The third has a NULL
    // breed_manual, which must count as not manual.
    fx.exec("INSERT INTO detections (id, image_id, breed, breed_prob, breed_manual) VALUES "
            "(1, 1, 'poodle', 1.0, TRUE), (2, 1, 'poodle', 0.2, FALSE), (3, 1, NULL, NULL, NULL)");
    // The alternatives are plain markers, "[1]" to "[3]", so the read-back shows which write
    // reached which row.
    std::vector<BreedWrite> writes{{1, {"beagle", 0.7f, "[1]"}}, {2, {"beagle", 0.7f, "[2]"}}, {3, {"wolf", 0.4f, "[3]"}}};
    {
        auto w = fx.state.writer->lock();
        // Declared after the lock, so the transaction is destroyed first, while the connection is
        // still held.
        auto tx = db::Transaction::begin(*w);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(store_breeds(*w, writes));
        // An empty list succeeds and leaves the open transaction usable.
        ASSERT_TRUE(store_breeds(*w, {}));
        ASSERT_TRUE(tx->commit());
    }
    auto rows = fx.rows("SELECT id, breed, breed_prob, breed_alts FROM detections ORDER BY id");
    EXPECT_EQ(rows[0].str(1), "poodle");
    EXPECT_FLOAT_EQ(static_cast<float>(rows[0].f64(2)), 1.0f);
    // The manual row keeps its breed and probability but still takes the new alternatives, so
    // there is a fresh guess to return to if the user clears the choice.
    EXPECT_EQ(rows[0].str(3), "[1]");
    EXPECT_EQ(rows[1].str(1), "beagle");
    EXPECT_FLOAT_EQ(static_cast<float>(rows[1].f64(2)), 0.7f);
    EXPECT_EQ(rows[2].str(1), "wolf");
    EXPECT_EQ(rows[2].str(3), "[3]");

    // A failing write is reported, and the transaction it aborted cannot commit.
    auto mem = db::Database::open(":memory:");
    auto c = db::Connection::open(*mem);
    // breed_alts is an INTEGER here, so the text "[1]" cannot be converted and the very first
    // write fails.
    ASSERT_TRUE(c->exec("CREATE TABLE detections (id BIGINT, breed VARCHAR, breed_prob REAL, breed_alts INTEGER, "
                        "breed_manual BOOLEAN); INSERT INTO detections VALUES (1, NULL, NULL, NULL, NULL)"));
    auto tx = db::Transaction::begin(*c);
    auto r = store_breeds(*c, writes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "breed of detection 1");
    EXPECT_FALSE(tx->commit());
}

TEST_F(Breeds, NamesTheUnnamedDogsOfOnePhoto) {
    box(1, 1, kWolf);                                                          // top candidate a dog
    // The validated species outweighs the candidates: the list says fox, yet the box counts as a
    // dog.
    box(2, 1, R"j([{"label":"Vulpes vulpes"}])j", "Canis lupus familiaris", "validated");  // validated dog
    box(3, 1, kWolf, nullptr, "to_review", "poodle");                          // already named
    box(4, 1, kFoxThenWolf);                                                   // dog only below the top
    box(5, 1, kFoxThenWolf, nullptr, "to_review", nullptr, kWolf);             // the re-ranked list says dog
    // A blank validated species names no dog, and the candidates hold only a fox.
    box(6, 1, R"j([{"label":"Vulpes vulpes"}])j", "  ", "validated");             // no dog at all
    box(7, 2, kWolf);                                                          // photo 2

    // Three boxes are named: 1, 2 and 5. Box 3 already has a breed, 4 and 6 are not dogs, and 7
    // belongs to another photo.
    EXPECT_EQ(name_breeds_for_image(fx.state, *engine, "p1", (fx.tmp / "p1.jpg").string()), 3u);
    EXPECT_EQ(breed_of(1), "beagle");
    EXPECT_EQ(breed_of(2), "beagle");
    EXPECT_EQ(breed_of(3), "poodle");
    EXPECT_FALSE(breed_of(4));
    EXPECT_EQ(breed_of(5), "beagle");
    EXPECT_FALSE(breed_of(6));
    auto alts = nlohmann::json::parse(fx.rows("SELECT breed_alts FROM detections WHERE id = 1")[0].str(0));
    EXPECT_EQ(alts.size(), 3u);
    // Named boxes are not offered again.
    EXPECT_EQ(name_breeds_for_image(fx.state, *engine, "p1", (fx.tmp / "p1.jpg").string()), 0u);

    // An unreadable or missing thumbnail names nothing.
    EXPECT_EQ(name_breeds_for_image(fx.state, *engine, "p2", (fx.tmp / "p2.jpg").string()), 0u);
    EXPECT_EQ(name_breeds_for_image(fx.state, *engine, "p2", std::nullopt), 0u);
    EXPECT_FALSE(breed_of(7));
}

TEST_F(Breeds, BackfillRunsOnceAndClearsItsFlag) {
    box(1, 1, kWolf);
    box(2, 1, kWolf);
    box(7, 2, kWolf);
    box(8, 3, kWolf);  // no thumbnail: not listed

    // Without an engine the pass ends at once.
    EXPECT_FALSE(breed_module_loaded(fx.state));
    // The request is accepted even without an engine, so the pass itself has to clear the flag;
    // otherwise every later request would be refused.
    EXPECT_TRUE(spawn_breed_backfill(fx.state));
    // The pass runs in the background, so the flag is polled instead of read once.
    ASSERT_TRUE(quillo_test::eventually([&] { return !fx.state.species->breed_backfill; }));
    EXPECT_FALSE(breed_of(1));

    install_engine(*fx.state.species, engine);
    EXPECT_TRUE(breed_module_loaded(fx.state));
    // Declared outside the block so that it is checked after the writer is released.
    bool second = true;
    {
        // Hold the writer so the pass cannot finish before the second request.
        auto w = fx.state.writer->lock();
        EXPECT_TRUE(spawn_breed_backfill(fx.state));
        second = spawn_breed_backfill(fx.state);
    }
    EXPECT_FALSE(second);
    ASSERT_TRUE(quillo_test::eventually([&] { return !fx.state.species->breed_backfill; }));
    EXPECT_EQ(breed_of(1), "beagle");
    EXPECT_EQ(breed_of(2), "beagle");
    // Photo 2 was listed but its thumbnail cannot be decoded. That must not stop the pass or leave
    // its flag set.
    EXPECT_FALSE(breed_of(7));
    auto log = quillo_core::read_file(*quillo_core::applog::log_path());
    ASSERT_TRUE(log);
    // Photos 1 and 2 are listed, photo 3 is not. The two in the closing line counts boxes instead:
    // 1 and 2, both on photo 1.
    EXPECT_NE(log->find("[race] reprise: 2 photo(s) a nommer"), std::string::npos) << *log;
    EXPECT_NE(log->find("[race] reprise terminee: 2 zone(s) nommee(s)"), std::string::npos) << *log;
}

TEST_F(Breeds, ManualEdit) {
    box(1, 1, kWolf);
    box(2, 1, R"j([{"label":"Felis catus (Cat)"}])j");
    box(3, 1, R"j([{"label":"Felis catus"}])j", "Canis lupus familiaris", "overridden");
    // Gives box 1 a stored guess to fall back on when its manual breed is cleared; its breed
    // column is still NULL.
    fx.exec(R"j(UPDATE detections SET breed_alts = '[{"label":"beagle","p":0.8100000023841858}]' WHERE id = 1)j");

    struct Planned {
        std::int64_t id;
        std::optional<std::string> label;
        std::optional<float> p;
    };
    std::vector<Planned> planned;
    int delivered = 0;
    BreedEditHooks hooks;
    // Records what the edit asks for. Returning true means keywords were written, which sets
    // keywords_written and leads to deliver; the later plan returns false.
    hooks.plan = [&](std::int64_t id, const std::optional<std::string>& label, std::optional<float> p) {
        planned.push_back({id, label, p});
        return std::optional<bool>(true);
    };
    hooks.deliver = [&](bool) {
        ++delivered;
        return true;
    };
    hooks.file_sync = [](std::string_view lr_id) { return nlohmann::json{{"photo", std::string(lr_id)}}; };

    // A known breed, written with capitals and blanks.
    auto set = apply_detection_breed(fx.state, 1, "  Golden RETRIEVER ", hooks);
    ASSERT_TRUE(set) << set.error().message;
    // The JSON object sorts its keys, so the whole reply can be compared as text. fileSync carries
    // whatever the hook returned for the photo's lr_id.
    EXPECT_EQ(set->dump(), R"j({"breed":"golden retriever","breedManual":true,"breedProb":1.0,"fileSync":{"photo":"p1"},"ok":true})j");
    auto row = fx.rows("SELECT breed, breed_prob, breed_manual, keywords_written FROM detections WHERE id = 1")[0];
    EXPECT_EQ(row.str(0), "golden retriever");
    EXPECT_EQ(row.f64(1), 1.0);
    EXPECT_TRUE(row.boolean(2));
    EXPECT_TRUE(row.boolean(3));
    ASSERT_EQ(planned.size(), 1u);
    // The hook sees the trimmed, lower-case label, the same text as the column.
    EXPECT_EQ(planned[0].label, "golden retriever");
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(fx.rows("SELECT COUNT(*) FROM changes WHERE kind = 'detections_changed'")[0].i64(0), 1);

    // Cleared: the classifier's guess comes back; a plan that writes nothing
    // leaves keywords_written as it was.
    hooks.plan = [](std::int64_t, const std::optional<std::string>&, std::optional<float>) {
        return std::optional<bool>(false);
    };
    // Blank text means clear, just like nullopt below. The breed and its probability come from the
    // first entry of breed_alts.
    auto cleared = apply_detection_breed(fx.state, 1, "   ", hooks);
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["breed"], "beagle");
    EXPECT_EQ((*cleared)["breedProb"].get<double>(), 0.8100000023841858);
    EXPECT_EQ((*cleared)["breedManual"], false);
    row = fx.rows("SELECT breed, breed_manual, keywords_written FROM detections WHERE id = 1")[0];
    EXPECT_EQ(row.str(0), "beagle");
    EXPECT_FALSE(row.boolean(1));
    EXPECT_TRUE(row.boolean(2));

    // Without guesses a cleared breed is empty; the user's decision decides what the box is.
    auto none = apply_detection_breed(fx.state, 3, std::nullopt);
    ASSERT_TRUE(none);
    // No hooks are passed here, so fileSync is null.
    EXPECT_EQ(none->dump(), R"j({"breed":null,"breedManual":false,"breedProb":null,"fileSync":null,"ok":true})j");

    struct Bad {
        std::int64_t id;
        std::optional<std::string> breed;
        int status;
        const char* message;
    };
    // One case per refusal: an id that does not exist, a box that is a cat, and a dog box with an
    // unknown breed. The last message quotes the label trimmed.
    for (const auto& b : std::vector<Bad>{{99, "beagle", 404, "no such detection"},
                                          {2, "beagle", 409, "not a dog"},
                                          {1, " labradoodle ", 400, "labradoodle is not a known breed"}}) {
        auto r = apply_detection_breed(fx.state, b.id, b.breed);
        ASSERT_FALSE(r) << b.message;
        EXPECT_EQ(r.error().status, b.status);
        EXPECT_EQ(r.error().message, b.message);
    }
    // The refused edit left the restored guess in place.
    EXPECT_EQ(fx.rows("SELECT breed FROM detections WHERE id = 1")[0].str(0), "beagle");
    EXPECT_FALSE(breed_of(2));
}
