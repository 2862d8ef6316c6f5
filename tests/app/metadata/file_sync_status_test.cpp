// The file-sync status a photo's page shows: where its metadata goes,
// whether a write waits for its file, whether writing is automatic and which
// consent is missing.
#include <gtest/gtest.h>

#include "app/metadata/file_target.h"
#include "app/metadata/routes.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

using nlohmann::json;
using quillo_tauri::server::mark_file_sync_pending;
using quillo_tauri::server::MetadataContext;
using quillo_tauri::server::metadata_routes::handle_file_sync_status;

// Asks for the status of one photo per kind of destination, with automatic writing on or off. Only
// fp:gone is marked as owing a write, so it alone may answer pending.
TEST(FileSyncStatus, TargetAutoConsentAndPending) {
    quillo_test::MetadataState m;
    m.add_catalog("Folder", "folder");
    m.add_catalog("Lr", "lightroom");
    m.add_photo("fp:jpg", "Folder", m.touch("IMG_1.JPG"));
    m.add_photo("fp:raw", "Folder", m.touch("shot.CR2"));
    // This path is never created, unlike the two above: the sidecar stays its target, but it is
    // not available.
    m.add_photo("fp:gone", "Folder", (m.tmp / "gone.CR2").string());
    m.add_photo("lr:1", "Lr", "/elsewhere/a.jpg");
    const MetadataContext ctx(*m.state);
    ASSERT_TRUE(mark_file_sync_pending(ctx, "fp:gone"));

    struct Case {
        const char* lr_id;
        bool auto_write;
        json expected;
    };
    // A JPEG without consent has no target, so it is not available although its file exists. For
    // lr:1 the setting is off and auto is still true: the switch does not govern Lightroom photos.
    // An unknown photo gets a complete answer with target none, not an error.
    const Case cases[] = {
        {"fp:jpg", true,
         {{"auto", true}, {"available", false}, {"consent", "jpeg"}, {"pending", false}, {"target", "none"}}},
        {"fp:jpg", false,
         {{"auto", false}, {"available", false}, {"consent", "jpeg"}, {"pending", false}, {"target", "none"}}},
        {"fp:raw", true,
         {{"auto", true}, {"available", true}, {"consent", nullptr}, {"pending", false}, {"target", "sidecar"}}},
        {"fp:gone", true,
         {{"auto", true}, {"available", false}, {"consent", nullptr}, {"pending", true}, {"target", "sidecar"}}},
        {"lr:1", false,
         {{"auto", true}, {"available", false}, {"consent", nullptr}, {"pending", false}, {"target", "lightroom"}}},
        {"fp:nobody", true,
         {{"auto", true}, {"available", false}, {"consent", nullptr}, {"pending", false}, {"target", "none"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lr_id) + (c.auto_write ? " auto" : " manual"));
        // The setting is posted again for each case, so no case inherits the value of the one
        // before.
        m.post_settings({{"auto_write_keywords", c.auto_write}});
        const json got = handle_file_sync_status(ctx, c.lr_id);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.dump(), c.expected.dump()) << "keys in sorted order";
    }
}

}  // namespace
