// The classification services on a real photo with the stand-in engine and
// the real taxonomy, both built by scripts/bootstrap into a cache outside
// the repository. Without them these tests skip, unless CI or
// QUILLO_REQUIRE_FIXTURES is set.
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/classify/bounded.h"
#include "app/review/photo_vote.h"
#include "app/classify/rarity.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "classify_support.h"
#include "core/recognition/bioclip/result_json.h"
#include "core/share/iucn_rarity.h"
#include "core/stacks/stack_species/embeddings.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quillo_tauri::server;
namespace db = quillo_core::db;


// Sums in double to keep rounding small over long vectors. b must be at least as long as a. A zero
// vector gives NaN, which fails the comparisons below rather than passing them.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        d += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return static_cast<float>(d / std::sqrt(na * nb));
}

}  // namespace

// Takes one photo through the services in their working order: classify the crops, let the boxes
// vote, store the embeddings, then score the rarity. Each later step uses what the earlier ones
// stored or returned, so the order of the blocks matters.
TEST(StandinClassify, EagleCropsThroughTheServices) {
    const fs::path fx = quillo_test::fixtures_dir();  // read before the isolated home replaces HOME
    const auto engine_dir = fx / "engine";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({engine_dir / "encoder.onnx", engine_dir / "catalog.json",
                                                       engine_dir / "index", fx / "taxonomy" / "taxonomy.duckdb",
                                                       fx / "darknet" / "eagle.jpg"}));
    quillo_test::StateFixture s;

    auto loaded = quillo_core::bioclip::BioclipEngine::from_file(engine_dir / "encoder.onnx", engine_dir / "index",
                                                                 engine_dir / "catalog.json", false, true,
                                                                 std::nullopt, false);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The engine is moved into a shared pointer to const, the form in which classify_bounded
    // receives it for all three boxes.
    std::shared_ptr<const quillo_core::bioclip::BioclipEngine> engine = std::move(*loaded);
    std::ifstream f(fx / "darknet" / "eagle.jpg", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    auto img = quillo_core::inference::decode_jpeg_bytes(bytes);
    ASSERT_TRUE(img) << img.error().to_string();
    // The pixels are moved out, not copied, so img->rgba must not be read after this. The width
    // and height stay valid and are used in the loop.
    auto frame = std::make_shared<const std::vector<std::uint8_t>>(std::move(img->rgba));

    // Three boxes around the same bird.
    const std::vector<quillo_core::inference::Detection> boxes{quillo_test::det(0.2f, 0.2f, 0.75f, 0.85f, 0.9f, "bird"),
                                                               quillo_test::det(0.18f, 0.2f, 0.75f, 0.86f, 0.9f, "bird"),
                                                               quillo_test::det(0.2f, 0.18f, 0.77f, 0.85f, 0.9f, "bird")};
    // The vote is switched on explicitly. Otherwise a result of 0 changed lists could mean that it
    // never ran, not that the boxes agreed.
    s.exec("INSERT INTO images (id, lr_id) VALUES (1, 'eagle'); "
           "INSERT INTO settings (key, value) VALUES ('photo_vote_enabled', '1')");
    std::vector<VoteEntry> entries;
    std::vector<std::int64_t> ids;
    std::vector<std::pair<std::int64_t, std::vector<float>>> embeddings;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        auto r = classify_bounded(s.state, engine, frame, img->width, img->height, boxes[i], 5);
        ASSERT_TRUE(r) << r.error().message;
        // The list is checked with ASSERT because the next line reads its first element.
        ASSERT_FALSE(r->identified.candidates.empty());
        EXPECT_EQ(r->identified.candidates[0].label, "Haliaeetus leucocephalus (bald eagle)");
        ASSERT_EQ(r->embedding.size(), 1024u);
        const auto id = static_cast<std::int64_t>(i + 1);
        // The writer is taken after the classification and given back at the end of the round.
        // Holding it longer would block the lock of the next round, and the one after the loop.
        auto w = s.state.writer->lock();
        // No validated species is stored, so the rarity score further down has to come from these
        // candidates.
        ASSERT_TRUE(w->execute("INSERT INTO detections (id, image_id, animal_class, candidates) VALUES (?, 1, 'bird', ?)",
                               db::params(id, quillo_core::bioclip::candidates_to_store(r->identified.candidates))));
        // The entry, the id list and the embedding all carry the id of the row just inserted, 1 to
        // 3, which ties the vote and the stored vectors to the right boxes.
        entries.push_back({id, "bird", r->identified.candidates});
        ids.push_back(id);
        embeddings.emplace_back(id, r->embedding);
    }
    // Crops of one bird are neighbours for the vote.
    EXPECT_GE(cosine(embeddings[0].second, embeddings[1].second), 0.8f);
    EXPECT_GE(cosine(embeddings[0].second, embeddings[2].second), 0.8f);

    // This lock is held to the end of the test. The services below are handed the locked writer
    // and do not take it themselves.
    auto w = s.state.writer->lock();
    // Agreeing boxes leave the lists alone.
    auto voted = photo_vote_apply(*w, "eagle", entries, ids);
    ASSERT_TRUE(voted) << voted.error().to_string();
    EXPECT_EQ(*voted, 0u);

    // The stored half-precision vector stays the same direction.
    ASSERT_TRUE(quillo_core::stack_species::store_embeddings(*w, quillo_core::stack_species::kEmbeddingModel, embeddings));
    // The inner optional is empty when there is no row, so both levels are checked before the blob
    // is read.
    auto blob = w->query_row("SELECT embedding FROM detection_embeddings WHERE detection_id = 1");
    ASSERT_TRUE(blob && *blob);
    auto back = quillo_core::stack_species::decode_embedding(*(*blob)->opt_blob(0));
    ASSERT_TRUE(back);
    // Half precision rounds the single numbers, so the direction is compared with a small
    // tolerance and not the values for equality.
    EXPECT_GT(cosine(*back, embeddings[0].second), 0.9999f);

    // The rarity follows the real taxonomy's status of the bald eagle.
    TaxonomySlot slot;
    auto t = quillo_core::taxonomy::TaxonomyDb::open(fx / "taxonomy" / "taxonomy.duckdb");
    ASSERT_TRUE(t) << t.error().to_string();
    // The taxonomy is asked by scientific name alone, without the common name that the label
    // carries in brackets.
    std::vector<std::string> eagle{"Haliaeetus leucocephalus"};
    // The status has to be read before the database is moved into the slot below, since t is no
    // longer usable afterwards.
    auto status = t->iucn_status(eagle);
    ASSERT_TRUE(status);
    // (The stand-in taxonomy carries no Red List categories: the score is then 0, but written.)
    const float want = status->contains(eagle[0]) ? quillo_core::share::iucn_rarity_score(status->at(eagle[0])) : 0.0f;
    slot.db.emplace(std::move(*t));
    // The count is that of the boxes scored for the photo, all three of them.
    EXPECT_EQ(store_iucn_for_images(*w, slot, std::vector<std::int64_t>{1}), 3u);
    // When the smallest and the largest score both equal the wanted one, all rows have it. Both
    // aggregates skip NULLs, so the count of 3 above is needed as well.
    auto score = w->query_row("SELECT MIN(iucn_rarity_score), MAX(iucn_rarity_score) FROM detections");
    ASSERT_TRUE(score && *score);
    // A written 0 and a score never written are different results, so NULL is ruled out before the
    // value is compared.
    ASSERT_TRUE((*score)->opt_f64(0));
    EXPECT_FLOAT_EQ(static_cast<float>(*(*score)->opt_f64(0)), want);
    EXPECT_FLOAT_EQ(static_cast<float>(*(*score)->opt_f64(1)), want);
}
