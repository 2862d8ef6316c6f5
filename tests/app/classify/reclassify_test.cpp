// Reclassification from pixels and thumbnails, the attempt count of an
// unusable thumbnail, the parked-insect counters and the rescaling of
// stored confidences.
#include <limits>

#include <gtest/gtest.h>

#include "app/classify/reclassify.h"
#include "core/recognition/bioclip/result_json.h"
#include "photo_fixture.h"

namespace {

using namespace quillo_tauri::server;
using quillo_test::kBlueBox;
using quillo_test::kGreenBox;
using quillo_test::kRedBox;
using quillo_test::PhotoFixture;

// The lowest possible id, passed as the starting position so that a pass begins before every
// stored row.
constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();

// The pixels come from the stored thumbnail, so write_thumbnail has to run before the call. The
// journal must hold exactly one entry for the photo: more would mean a single run was announced
// twice.
TEST(Reclassify, FromTheThumbnail) {
    PhotoFixture s;
    s.add_photo("p", 10);
    s.add_box(10, kRedBox);
    s.write_thumbnail("p");
    reclassify_image_from_thumb(s.state, "p", "thumb.jpg", std::nullopt, "thumb");
    EXPECT_EQ(s.top_label(1), "Vulpes vulpes (Red Fox)");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM changes WHERE lr_id = 'p' AND kind = 'analysis_done'"), 1);
}

// With no engine the box cannot be named, so its candidates stay NULL, yet the run must still end
// with its one journal entry.
TEST(Reclassify, NothingToClassifyIsStillJournaled) {
    PhotoFixture s(false);  // no engine
    s.add_photo("p", 10);
    s.add_box(10, kRedBox);
    reclassify_image_from_rgba(s.state, "p", s.frame, quillo_test::kPhotoW, quillo_test::kPhotoH, std::nullopt, 0,
                               std::nullopt);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM changes WHERE lr_id = 'p' AND kind = 'analysis_done'"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE candidates IS NULL"), 1);
}

// An attempt is counted on a box that still waits for a name. Both calls below fail, so box 1 goes
// 0, 1, 2 and box 2 goes 2, 3, 4, while the manual, gated and named boxes stay at 0.
TEST(Reclassify, AnUnusableThumbnailCountsOneAttemptOnWaitingBoxesOnly) {
    PhotoFixture s;
    s.add_photo("p", 10);
    s.add_box(10, kRedBox);                                          // waiting: counted
    s.add_box(10, kGreenBox, ", bioclip_attempts", ", 2");          // waiting: counted
    s.add_box(10, kBlueBox, ", manual", ", TRUE");                   // manual
    s.add_box(10, {4, 0.1f, 0.1f, 0.1f, 0.1f}, ", blur_gated", ", TRUE");  // gated
    s.add_box(10, {5, 0.1f, 0.1f, 0.1f, 0.1f}, ", candidates", ", '[{}]'");  // named
    reclassify_image_from_thumb(s.state, "p", "gone.jpg", std::nullopt, std::nullopt);

    // Not a JPEG either.
    auto path = images::thumb_path_for(s.state.thumbnails_dir, images::cache_key("p"), false);
    // The bytes go to the photo's own cache path because the next call names no thumbnail. That
    // makes the second failure one of decoding, where the first was a file that did not exist.
    ASSERT_TRUE(images::write_cache_file(path, std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}));
    reclassify_image_from_thumb(s.state, "p", std::nullopt, std::nullopt, std::nullopt);

    // The column may be NULL on boxes that were never counted, so it is read as 0 to compare the
    // boxes as plain numbers.
    auto r = s.rows("SELECT id, COALESCE(bioclip_attempts, 0) FROM detections ORDER BY id");
    std::vector<std::int64_t> attempts;
    for (const auto& row : r) attempts.push_back(row.i64(1));
    EXPECT_EQ(attempts, (std::vector<std::int64_t>{2, 4, 0, 0, 0}));
    // Box 5 had its list from the start. The other four still have none, so a failed attempt must
    // not leave an empty list behind.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE candidates IS NULL"), 4);
}

// A parked insect is a box with insect_gated set and an empty candidate list. Boxes 1 and 2 are
// parked, box 3 is not.
TEST(Reclassify, ParkedInsectCounters) {
    PhotoFixture s;
    s.add_photo("p", 10);
    s.add_box(10, kRedBox, ", insect_gated, candidates", ", TRUE, '[]'");
    s.add_box(10, kGreenBox, ", insect_gated, candidates", ", TRUE, '[]'");
    s.add_box(10, kBlueBox, ", candidates", ", '[{}]'");
    // Box 2 drops below the first threshold: at 0.5 box 1 alone is counted, at 0.1 both are.
    s.exec("UPDATE detections SET rtdetr_confidence = 0.2 WHERE id = 2");
    auto r = s.state.read_pool->lock();
    EXPECT_EQ(count_insect_gated(*r, 0.5f), 1);
    EXPECT_EQ(count_insect_gated(*r, 0.1f), 2);
    // An empty id list means no boxes, not all boxes.
    EXPECT_EQ(insect_regate_remaining(*r, {}), 0u);
    // Of these four ids, 3 is not gated and 99 has no row, which leaves 2.
    const std::vector<std::int64_t> ids{1, 2, 3, 99};
    EXPECT_EQ(insect_regate_remaining(*r, ids), 2u);
}

// Stored candidates on the old scale: confidences that the current scale
// derives differently from the cosines.
std::string old_scale(float c1, float c2, bool dog_first = false) {
    nlohmann::json a = nlohmann::json::array();
    // The dog entry takes position 0 and moves "a" to position 1, which is why row 4 is later read
    // at position 1.
    if (dog_first)
        a.push_back({{"label", "dog"}, {"confidence", 0.77}, {"cosineSimilarity", 0.6}, {"viaDogPrototype", true}});
    // Both confidences are 0.5 although the cosines differ. An untouched row therefore reads
    // exactly 0.5, and a rescaled one shows itself by lifting the closer candidate above 0.6.
    a.push_back({{"label", "a"}, {"confidence", 0.5}, {"cosineSimilarity", c1}});
    a.push_back({{"label", "b"}, {"confidence", 0.5}, {"cosineSimilarity", c2}});
    return a.dump();
}

// Reads one confidence out of the stored JSON. The row must exist with a non-NULL list longer than
// pos, because neither is checked here.
double confidence(PhotoFixture& s, std::int64_t id, std::size_t pos) {
    auto c = s.str(fmt::format("SELECT candidates FROM detections WHERE id = {}", id));
    return nlohmann::json::parse(*c)[pos]["confidence"].get<double>();
}

// Rows 1 to 3 belong to p and rows 4 to 6 to q. The work is done in slices that return the last id
// they handled, and nullopt when there is nothing more to do. Progress is kept in the settings
// table, so that a restart neither repeats nor skips a row.
TEST(Rescale, RewritesEachRowOnceAndJournalsEachPhotoOnce) {
    PhotoFixture s;
    s.add_photo("p", 10);
    s.add_photo("q", 20);
    for (std::int64_t id : {1, 2, 3}) s.add_box(10, {id, 0.1f, 0.1f, 0.1f, 0.1f}, ", candidates", ", '" + old_scale(0.80f, 0.79f) + "'");
    s.add_box(20, {4, 0.1f, 0.1f, 0.1f, 0.1f}, ", candidates", ", '" + old_scale(0.80f, 0.79f, true) + "'");
    // Rows 5 and 6 have nothing to rescale, one with an empty list and one with NULL. They must
    // come through unchanged, and the second slice ends at 4 because of them.
    s.add_box(20, {5, 0.1f, 0.1f, 0.1f, 0.1f}, ", candidates", ", '[]'");
    s.add_box(20, {6, 0.1f, 0.1f, 0.1f, 0.1f});
    // Every row gets a filler here, so that a cleared candidates_geo marks a row the slice has
    // rewritten.
    s.exec("UPDATE detections SET candidates_geo = '[1]'");

    // First slice of two rows.
    auto last = rescale_stored_confidences_slice(s.state, kFirst, 2);
    ASSERT_EQ(last, 2);
    EXPECT_GT(confidence(s, 1, 0), 0.6);
    EXPECT_DOUBLE_EQ(confidence(s, 3, 0), 0.5);  // not reached yet
    // The geographic list was derived from the old confidences, so it is dropped with them: rows 1
    // and 2 now, the rest untouched.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM detections WHERE candidates_geo IS NULL"), 2);

    // A row written now, on the current scale, lies past the ceiling.
    s.add_box(20, {7, 0.1f, 0.1f, 0.1f, 0.1f}, ", candidates", ", '" + old_scale(0.80f, 0.79f) + "'");
    // A restart begins again from the start: the stored cursor skips what
    // was already done.
    s.exec("UPDATE detections SET candidates = '" + old_scale(0.80f, 0.79f) + "' WHERE id = 1");
    last = rescale_stored_confidences_slice(s.state, kFirst, 2000);
    // Rows 3 and 4 were left to do. Row 7 has candidates too but was added after the start, so the
    // slice does not reach it.
    ASSERT_EQ(last, 4);
    EXPECT_DOUBLE_EQ(confidence(s, 1, 0), 0.5);  // not rescaled twice
    EXPECT_DOUBLE_EQ(confidence(s, 7, 0), 0.5);
    EXPECT_GT(confidence(s, 3, 0), 0.6);
    // Behind a dog-prototype candidate the others are rescaled too.
    EXPECT_GT(confidence(s, 4, 1), 0.6);
    EXPECT_EQ(s.str("SELECT candidates FROM detections WHERE id = 5"), "[]");
    EXPECT_EQ(s.str("SELECT candidates FROM detections WHERE id = 6"), std::nullopt);

    // Nothing is left past row 4. After this call the finished mark is in the settings and the
    // working keys of the rescale are gone.
    EXPECT_EQ(rescale_stored_confidences_slice(s.state, 4, 2000), std::nullopt);
    EXPECT_EQ(s.str("SELECT value FROM settings WHERE key = 'species_softmax_temperature'"), "0.5");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM settings WHERE key LIKE 'species_softmax_rescale%'"), 0);
    // One journal entry per photo and slice, with the reason.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM changes WHERE kind = 'detections_changed' "
                      "AND payload = '{\"reason\":\"softmax_temperature\"}'"),
              3);  // p (slice 1), p and q (slice 2)
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM changes WHERE lr_id = 'q'"), 1);

    // Finished: nothing more is read or written.
    s.exec("UPDATE detections SET candidates = '" + old_scale(0.80f, 0.79f) + "' WHERE id = 1");
    EXPECT_EQ(rescale_stored_confidences_slice(s.state, kFirst, 2000), std::nullopt);
    EXPECT_DOUBLE_EQ(confidence(s, 1, 0), 0.5);
}

// A failed slice returns nullopt, the same value as a finished one. The settings tell them apart:
// here neither the mark nor the cursor exists, so a later run starts over from unchanged
// confidences.
TEST(Rescale, AFailedSliceLeavesTheMarkAndTheCursor) {
    PhotoFixture s;
    s.add_photo("p", 10);
    s.add_box(10, {1, 0.1f, 0.1f, 0.1f, 0.1f}, ", candidates", ", '" + old_scale(0.80f, 0.79f) + "'");
    // The journal cannot be written: the slice rolls back.
    s.exec("DROP TABLE changes");
    EXPECT_EQ(rescale_stored_confidences_slice(s.state, kFirst, 2000), std::nullopt);
    EXPECT_DOUBLE_EQ(confidence(s, 1, 0), 0.5);
    EXPECT_EQ(s.str("SELECT value FROM settings WHERE key = 'species_softmax_temperature'"), std::nullopt);
    EXPECT_EQ(s.str("SELECT value FROM settings WHERE key = 'species_softmax_rescale_cursor'"), std::nullopt);
}

}  // namespace
