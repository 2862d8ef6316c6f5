/*
 * Checks the form of install ids and the analysis document built for a photo. The photo's rows are
 * first read under the writer lock, then joined with the identities of the loaded models and the
 * install id. That id is stored in the settings when first needed and must come back unchanged in
 * later documents.
 */
#include "app/metadata/analysis_document.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "core/share/install_id.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

namespace srv = quillo_tauri::server;

TEST(InstallId, RandomVersionFourUuids) {
    // The 4 that opens the third group is the UUID version; 8, 9, a or b opening the fourth is the
    // variant.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = quillo_core::share::new_uuid_v4();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, quillo_core::share::new_uuid_v4());
}

TEST(AnalysisDocument, InstallIdIsMadeOnceAndModelsDescribeTheLoadedFiles) {
    quillo_test::MetadataState s;
    srv::MetadataContext ctx(*s.state);
    s.add_photo("fp:1", "", "");
    s.exec("INSERT INTO detections (image_id, state) SELECT id, 'rejected' FROM images WHERE lr_id = 'fp:1'");
    {
        // Only the detector's slot is filled, so the species model must stay absent.
        std::lock_guard lock(ctx.detector_slot->mu);
        ctx.detector_slot->identity = "detector.onnx:10:20";
    }
    // Declared outside the block so that the rows outlive the writer lock, released before the
    // document is built.
    std::optional<srv::AnalysisFromDb> data;
    {
        auto w = s.state->writer->lock();
        data = srv::load_analysis_from_db(*w, ctx, "fp:1");
        EXPECT_FALSE(srv::load_analysis_from_db(*w, ctx, "fp:none"));
    }
    ASSERT_TRUE(data);
    const auto doc = srv::analysis_doc_from_parts(ctx, "fp:1", {}, *data);
    ASSERT_TRUE(doc.install_id);
    EXPECT_EQ(s.stored("install_id"), *doc.install_id);
    EXPECT_EQ(doc.detector_model, "detector.onnx:10:20");
    EXPECT_FALSE(doc.species_model) << "no species model loaded";
    EXPECT_FALSE(doc.app_version.empty());
    EXPECT_EQ(doc.detection_count, 1u);
    EXPECT_EQ(srv::analysis_doc_from_parts(ctx, "fp:1", {}, *data), doc) << "the same id the second time";
}

}  // namespace
