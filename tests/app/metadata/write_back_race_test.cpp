// A replay or a metadata routing of a photo racing a decision on the same
// photo. The interleaving is staged with the file's own edit lock: the test
// holds it, starts the replay (or the routing) on another thread, goes on
// once that thread waits for the lock, and makes its change while it
// waits. Whatever that thread read before it waited is then stale; the
// file must still end as the database says.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/metadata/file_sync.h"
#include "app/metadata/file_target.h"
#include "app/metadata/route_metadata.h"
#include "app/review/box_removal.h"
#include "app/runtime/settings_mirrors.h"
#include "app/wiring/decision_delivery.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/file_lock.h"
#include "core/metadata/xmp/packet.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

namespace srv = quillo_tauri::server;
namespace xmp = quillo_core::xmp;
using V = std::vector<std::string>;

// Species stored with their taxonomy, so their lineages need no taxonomy
// database.
const char* kFox =
    R"([{"label":"Vulpes vulpes","commonName":"Red Fox","confidence":0.9,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Mammalia","order":"Carnivora",)"
    R"("family":"Canidae","genus":"Vulpes","species":"vulpes"}}])";
const char* kHeron =
    R"([{"label":"Ardea cinerea","commonName":"Grey Heron","confidence":0.9,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Aves","order":"Pelecaniformes",)"
    R"("family":"Ardeidae","genus":"Ardea","species":"cinerea"}}])";

bool mentions(const V& items, const std::string& word) {
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& s) { return s.find(word) != std::string::npos; });
}

struct WriteBackRace : ::testing::Test {
    quillo_test::MetadataState s;
    srv::MetadataContext ctx{*s.state};
    std::string raw;
    std::filesystem::path sidecar;

    WriteBackRace() {
        s.add_catalog("F", "folder");
        s.exec("INSERT INTO settings (key, value) VALUES ('sync_analysis_block', '0')");
        ctx.naming->keyword_root_node.set("Quillo");
        ctx.mirrors->auto_write_hierarchical.set(true);
        raw = s.touch("shot.CR2");
        sidecar = xmp::sidecar_path(raw);
        const auto image = s.add_photo("fp:1", "F", raw);
        // A fox (box 1) and a heron (box 2), both validated with their
        // keywords written.
        int id = 1;
        for (const char* candidates : {kFox, kHeron}) {
            const std::string species = id == 1 ? "Vulpes vulpes" : "Ardea cinerea";
            s.exec("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
                   "validated_species, candidates, keywords_written) "
                   "VALUES (?, ?, ?, 0.2, 0.2, 0.2, 'animal', 'validated', ?, ?, TRUE)",
                   quillo_core::db::params(id, image, 0.1 * id, species, candidates));
            ++id;
        }
    }

    V paths() { return xmp::bag_items(xmp::read_sidecar_text(sidecar).value_or(""), "lr:hierarchicalSubject"); }
    V bag() { return xmp::parse_keywords_in_packet(xmp::read_sidecar_text(sidecar).value_or("")); }

    // Runs `writer` on its own thread while the test holds the sidecar's
    // lock, and `meanwhile` on this thread once the writer waits for it;
    // then lets the writer finish. The writer's answer.
    bool staged(const std::function<bool()>& writer, const std::function<void()>& meanwhile) {
        std::optional<xmp::FileEditLock> held;
        held.emplace(sidecar);
        bool answer = false;
        std::thread t([&] { answer = writer(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (xmp::FileEditLock::users(sidecar) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(xmp::FileEditLock::users(sidecar), 2) << "the writer never came to wait for the file";
        meanwhile();
        held.reset();
        t.join();
        return answer;
    }
};

}  // namespace

// The fox is deleted while a replay or a routing of the photo waits for
// the file. Its lineage and keyword leave the file and stay out; the
// heron's stay.
TEST_F(WriteBackRace, ADeletionDuringAReplayOrARoutingStaysDeleted) {
    struct Case {
        const char* name;
        std::function<bool()> writer;
    };
    const Case cases[] = {
        {"replay", [&] { return srv::resync_photo_files(ctx, "fp:1"); }},
        {"routing", [&] { return srv::route_metadata_with(ctx, "fp:1", false, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both species in the file, as the program wrote them.
        s.exec("DELETE FROM detections WHERE id = 1");
        s.exec("INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, state, "
               "validated_species, candidates, keywords_written) SELECT 1, id, 0.1, 0.2, 0.2, 0.2, 'animal', "
               "'validated', 'Vulpes vulpes', ?, TRUE FROM images WHERE lr_id = 'fp:1'",
               quillo_core::db::params(kFox));
        s.exec("DELETE FROM detection_refusals");
        ASSERT_TRUE(srv::resync_photo_files(ctx, "fp:1"));
        ASSERT_TRUE(mentions(paths(), "Vulpes vulpes")) << ::testing::PrintToString(paths());
        ASSERT_TRUE(mentions(bag(), "Red Fox")) << ::testing::PrintToString(bag());

        const srv::ReviewContext review(*s.state);
        const srv::DecisionDelivery deliver = srv::decision_delivery(*s.state);
        EXPECT_TRUE(staged(c.writer, [&] {
            const auto r = srv::handle_delete_detection(review, 1, deliver);
            EXPECT_EQ(r.status, 200u) << r.body;
            EXPECT_FALSE(mentions(paths(), "Vulpes vulpes")) << "the deletion's own write";
        }));
        EXPECT_FALSE(mentions(paths(), "Vulpes vulpes")) << ::testing::PrintToString(paths());
        EXPECT_FALSE(mentions(bag(), "Red Fox")) << ::testing::PrintToString(bag());
        EXPECT_TRUE(mentions(paths(), "Ardea cinerea")) << ::testing::PrintToString(paths());
        EXPECT_TRUE(mentions(bag(), "Grey Heron")) << ::testing::PrintToString(bag());
        EXPECT_FALSE(srv::file_sync_is_pending(ctx, "fp:1"));
    }
}

// A writer that fails while the replay runs marks the photo owing; the
// replay, done, must not take that mark off with its own.
TEST_F(WriteBackRace, AMarkMadeDuringAReplayOutlivesIt) {
    ASSERT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1"));
    const bool replayed = staged([&] { return srv::resync_photo_files(ctx, "fp:1"); },
                                 [&] { ASSERT_TRUE(srv::mark_file_sync_pending(ctx, "fp:1")); });
    EXPECT_FALSE(replayed) << "the photo still owes a write";
    EXPECT_TRUE(srv::file_sync_is_pending(ctx, "fp:1"));
    EXPECT_TRUE(mentions(paths(), "Ardea cinerea")) << "the replay itself was written";

    // The next replay, with nothing in its way, takes the mark off.
    EXPECT_TRUE(srv::resync_photo_files(ctx, "fp:1"));
    EXPECT_FALSE(srv::file_sync_is_pending(ctx, "fp:1"));
}
