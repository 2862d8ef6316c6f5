// A user's breed edit through the server's own write-back: it waits for a
// validation of the same photo to deliver, commits with its journal row and
// the photo's owed-write mark or not at all, and the mark it made comes off
// only once the photo's file has been written.
#include "app/wiring/breed_write_back.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/batch/batch_state.h"
#include "app/classify/breeds.h"
#include "app/keywords/delivery_state.h"
#include "app/platform/lightroom.h"
#include "app/review/decision_locks.h"
#include "app/review/validate.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/decision_delivery.h"
#include "core/keywords/forms_fixture.h"
#include "core/store/file_sync_pending.h"
#include "tests/app/bridge/plugin_fixture.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace srv = quillo_tauri::server;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kNow = 1'800'000'000;

// Photo P of the open catalog "Birds" (delivered live to the plug-in) with a
// validated dog (box 10) and a wolf still to review (box 11).
struct BreedEdit : quillo_test::PluginFixture {
    BreedEdit() {
        {
            auto w = state->writer->lock();
            EXPECT_TRUE(w->exec("INSERT INTO detections (id, image_id, state, validated_species) "
                                "SELECT 10, id, 'validated', 'Canis lupus (Gray Wolf)' FROM images WHERE lr_id = 'P' "
                                "UNION ALL SELECT 11, id, 'to_review', 'Canis lupus' FROM images WHERE lr_id = 'P'"));
        }
        state->batches->lightroom.set(std::make_shared<quillo_tauri::platform::RecordingLightroom>());
        state->keyword_delivery->clock = [] { return kNow; };
        state->mirrors->auto_write_hierarchical.set(true);
        {
            std::lock_guard lock(state->plugin->heartbeat_mu);
            state->plugin->lr_catalog = "Birds";
            state->plugin->lr_heartbeat_at = kNow;
        }
        auto tax = quillo_test::open_forms_taxonomy(tmp.path());
        EXPECT_TRUE(tax);
        if (tax) srv::install_taxonomy(*state->taxonomy, std::move(*tax), *state->writer);
    }
    srv::BreedEditHooks hooks() { return srv::breed_write_back(*state)(); }
    std::vector<json> taken() {
        std::lock_guard lock(state->plugin->queue_mu);
        std::vector<json> out(state->plugin->pending_actions.begin(), state->plugin->pending_actions.end());
        state->plugin->pending_actions.clear();
        return out;
    }
    std::optional<std::string> stored_breed(std::int64_t id) {
        auto r = state->read_pool->lock();
        return *r->query_str("SELECT breed FROM detections WHERE id = ?", quillo_core::db::params(id));
    }
    // The journal rows of box edits (the delivery journals its own writes).
    std::int64_t journal_rows() {
        auto r = state->read_pool->lock();
        return r->query_i64("SELECT count(*) FROM changes WHERE kind = 'detections_changed'")->value_or(0);
    }
    bool owes(std::string_view lr_id) {
        auto w = state->writer->lock();
        auto r = quillo_core::store::file_sync_is_pending(*w, lr_id);
        EXPECT_TRUE(r);
        return r && *r;
    }
    // Photo F of a folder source: a copy of a sample JPEG that takes its
    // keywords in the file itself, with a validated dog (box 20).
    // Found before the fixture's home is set up; the caller checks first
    // that it is there.
    static fs::path sample() { return quillo_test::fixtures_dir() / "darknet" / "dog.jpg"; }
    fs::path folder_photo(const fs::path& sample) {
        const fs::path photo = tmp / "walks" / "dog.jpg";
        fs::create_directories(photo.parent_path());
        fs::copy_file(sample, photo);
        auto w = state->writer->lock();
        EXPECT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind) VALUES ('Walks', ?, 'folder')",
                               quillo_core::db::params(photo.parent_path().string())));
        EXPECT_TRUE(w->execute("INSERT INTO images (lr_id, catalog, lr_path) VALUES ('F', 'Walks', ?)",
                               quillo_core::db::params(photo.string())));
        EXPECT_TRUE(w->exec("INSERT INTO detections (id, image_id, state, validated_species) "
                            "SELECT 20, id, 'validated', 'Canis lupus (Gray Wolf)' FROM images WHERE lr_id = 'F'"));
        state->mirrors->auto_write_keywords.set(true);
        state->mirrors->auto_write_keywords_jpeg.set(true);  // into the JPEG itself
        return photo;
    }
};

// The keywords of the last write action, joined.
std::string last_write(const std::vector<json>& actions) {
    for (auto it = actions.rbegin(); it != actions.rend(); ++it)
        if ((*it)["type"] == "write_keywords") {
            std::string out;
            for (const auto& k : (*it)["keywords"]) out += k.get<std::string>() + "|";
            return out;
        }
    return {};
}

// The hierarchical keywords exiftool reads in one file, joined.
std::string file_paths(const fs::path& file) {
    const std::string out = quillo_test::xmp_util::run("exiftool -j -XMP-lr:HierarchicalSubject " +
                                                       quillo_test::xmp_util::quote(file.string()) + " 2>/dev/null");
    const json files = json::parse(out, nullptr, false);
    std::string joined;
    if (!files.is_array() || files.empty()) return joined;
    const json v = files[0].value("HierarchicalSubject", json());
    if (v.is_string()) joined += v.get<std::string>() + ";";
    if (v.is_array())
        for (const auto& e : v) joined += e.get<std::string>() + ";";
    return joined;
}

}  // namespace

// A breed edit arriving while a validation of the same photo delivers its
// keywords. The validation is held inside its delivery until the breed edit
// has either finished or stopped to wait for the photo; an edit that does
// not wait stores and delivers its lineage first, and the validation's older
// lineage, without the breed, reaches the photo last.
TEST(BreedEditRace, ABreedEditWaitsForAValidationOfThePhotoToDeliver) {
    BreedEdit f;
    std::mutex mu;
    std::condition_variable cv;
    bool edit_waits = false, edit_done = false;
    f.state->decision_locks->on_wait = [&](std::int64_t) {
        std::lock_guard lock(mu);
        edit_waits = true;
        cv.notify_all();
    };

    srv::DecisionDelivery deliver = srv::decision_delivery(*f.state);
    std::thread edit;
    std::optional<std::expected<json, srv::BreedEditError>> edited;
    int validation_deliveries = 0;
    // A single validation delivers its keywords and metadata together.
    deliver.decision = [&, decision = deliver.decision](const quillo_core::keywords::KwAction& action,
                                                        const std::optional<quillo_core::store::PendingMark>& listed) {
        ++validation_deliveries;
        edit = std::thread([&] {
            edited = srv::apply_detection_breed(*f.state, 11, "beagle", f.hooks());
            std::lock_guard lock(mu);
            edit_done = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return edit_waits || edit_done; });
        }
        return decision(action, listed);
    };
    srv::ValidateBody body;
    body.species = "Canis lupus (Gray Wolf)";
    const auto reply = srv::handle_validate(srv::ReviewContext(*f.state), 11, body, deliver);
    if (edit.joinable()) edit.join();
    EXPECT_EQ(reply.status, 200u) << reply.body;
    ASSERT_EQ(validation_deliveries, 1) << "the validation planned a keyword change";
    ASSERT_TRUE(edited && *edited) << (edited ? edited->error().message : "no breed edit");
    EXPECT_TRUE(edit_waits) << "the breed edit did not wait for the photo";
    EXPECT_EQ(f.stored_breed(11), "beagle");
    const auto actions = f.taken();
    const std::string last = last_write(actions);
    EXPECT_NE(last.find("Beagle"), std::string::npos) << "last delivered: " << last << "\n" << json(actions).dump();
}

// A journal row that cannot be written takes the breed with it: the edit
// answers 500, the box keeps its breed, nothing is delivered and the photo
// is not listed as owing a write. Writable again, the same edit goes through.
TEST(BreedEditCommit, AFailedJournalRowStoresNothing) {
    const fs::path sample = BreedEdit::sample();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({sample}));
    BreedEdit f;
    f.folder_photo(sample);
    {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->exec("ALTER TABLE changes RENAME TO changes_away"));
    }
    int deliveries = 0;
    auto hooks = f.hooks();
    hooks.deliver = [&, real = hooks.deliver](bool owed_write_listed) {
        ++deliveries;
        return real(owed_write_listed);
    };
    const auto refused = srv::apply_detection_breed(*f.state, 20, "beagle", hooks);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 500);
    EXPECT_EQ(refused.error().message, "the change journal could not be written");
    EXPECT_EQ(f.stored_breed(20), std::nullopt);
    EXPECT_EQ(deliveries, 0);
    EXPECT_FALSE(f.owes("F"));
    {
        auto w = f.state->writer->lock();
        ASSERT_TRUE(w->exec("ALTER TABLE changes_away RENAME TO changes"));
    }
    EXPECT_EQ(f.journal_rows(), 0);

    const auto set = srv::apply_detection_breed(*f.state, 20, "beagle", hooks);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(f.stored_breed(20), "beagle");
    EXPECT_EQ(f.journal_rows(), 1);
    EXPECT_EQ(deliveries, 1);
}

// A photo whose file takes the keywords owes its write from the commit of
// the edit until the file is written: listed while the keywords are
// delivered, off the list once written, still listed when the write fails,
// and a photo that owed older writes before the edit keeps owing them.
TEST(BreedEditCommit, ThePhotoOwesItsWriteFromTheCommitUntilDelivered) {
    const fs::path sample = BreedEdit::sample();
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({sample}));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}, "apt-get install libimage-exiftool-perl"));
    struct Case {
        const char* name;
        bool owed_before;   // listed before the edit
        bool file_missing;  // the delivery cannot write the file
        bool owes_after;
    };
    for (const Case& c : {Case{"written", false, false, false}, Case{"file missing", false, true, true},
                          Case{"owed before", true, false, true}}) {
        SCOPED_TRACE(c.name);
        BreedEdit f;
        const fs::path photo = f.folder_photo(sample);
        if (c.owed_before) {
            auto w = f.state->writer->lock();
            ASSERT_TRUE(quillo_core::store::mark_file_sync_pending(*w, "F"));
        }
        if (c.file_missing) fs::remove(photo);
        std::optional<bool> owed_at_delivery;
        auto hooks = f.hooks();
        hooks.deliver = [&, real = hooks.deliver](bool owed_write_listed) {
            owed_at_delivery = f.owes("F");
            return real(owed_write_listed);
        };
        // The reply's file summary replays whatever the photo owes while its
        // file is there; left out, the listing after the edit is the edit's.
        hooks.file_sync = nullptr;
        const auto set = srv::apply_detection_breed(*f.state, 20, "beagle", hooks);
        ASSERT_TRUE(set) << set.error().message;
        EXPECT_EQ(f.stored_breed(20), "beagle");
        EXPECT_EQ(owed_at_delivery, std::optional<bool>(true));
        EXPECT_EQ(f.owes("F"), c.owes_after);
        if (!c.file_missing) {
            const std::string paths = file_paths(photo);
            EXPECT_NE(paths.find("Beagle"), std::string::npos) << paths;
        }
    }
}
