// A server state whose Photos library is the fake, for the tests of Photos
// keywords: photos with validated boxes, their keyword records, and a way
// to wait until every queued edit went through the library.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/keywords/apple_keywords.h"
#include "app/photos/apple_photos.h"
#include "app/photos/photos_state.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "core/migrations/settings.h"
#include "core/store/lr_written_fields.h"

namespace quillo_test {

struct PhotosKeywordsState {
    static constexpr const char* kSettle = "settle";

    std::optional<quillo_tauri::server::ServerState> state;
    std::shared_ptr<quillo_tauri::platform::FakePhotosLibrary> lib =
        std::make_shared<quillo_tauri::platform::FakePhotosLibrary>();

    // Over the database q.duckdb in `dir` (migrated here), with no edit
    // gathering pause, so the tests wait only for the library.
    explicit PhotosKeywordsState(const std::filesystem::path& dir) {
        auto gate = quillo_core::db::DbGate::open((dir / "q.duckdb").string());
        if (!gate) {
            ADD_FAILURE() << gate.error().to_string();
            return;
        }
        {
            auto w = gate->writer->lock();
            EXPECT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        std::filesystem::create_directories(dir / "thumbnails");
        auto s = quillo_tauri::server::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
        if (!s) {
            ADD_FAILURE() << s.error().to_string();
            return;
        }
        state.emplace(std::move(*s));
        EXPECT_TRUE(std::dynamic_pointer_cast<quillo_tauri::platform::UnavailablePhotosLibrary>(
            state->photos->library.get()))
            << "a Linux build has no Photos library";
        state->photos->library.set(lib);
        state->photos->keywords.gathering_ms = 0;
    }

    bool exec(const std::string& sql, const quillo_core::db::Params& p = {}) {
        auto w = state->writer->lock();
        auto r = w->execute(sql, p);
        EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
        return bool(r);
    }
    // The photo with one validated box per species (its earlier boxes gone).
    bool photo(const std::string& lr_id, const std::vector<std::string>& species) {
        using quillo_core::db::params;
        bool ok = exec("INSERT INTO images (lr_id, catalog) SELECT ?, 'Photos' WHERE NOT EXISTS "
                       "(SELECT 1 FROM images WHERE lr_id = ?)",
                       params(lr_id, lr_id)) &&
                  exec("DELETE FROM detections WHERE image_id = (SELECT id FROM images WHERE lr_id = ?)",
                       params(lr_id));
        for (const auto& s : species)
            ok = ok && exec("INSERT INTO detections (image_id, state, validated_species, candidates) "
                            "SELECT id, 'validated', ?, '[]' FROM images WHERE lr_id = ?",
                            params(s, lr_id));
        return ok;
    }
    bool record(const std::string& lr_id, const std::string& value) {
        return exec("INSERT INTO lr_written_fields VALUES (?, 'keywords', ?, 'append', 1)",
                    quillo_core::db::params(lr_id, value));
    }
    std::optional<std::string> recorded(const std::string& lr_id) {
        auto w = state->writer->lock();
        auto fields = quillo_core::store::lr_written_fields(*w, lr_id);
        EXPECT_TRUE(fields);
        if (!fields || !fields->contains("keywords")) return std::nullopt;
        return fields->find("keywords")->second;
    }
    bool setting(const std::string& key, const std::string& value) {
        auto w = state->writer->lock();
        return bool(quillo_core::database_migrations::set_setting(*w, key, value));
    }

    void run(const std::string& lr_id, const quillo_core::metadata_sync::MetaSettings* settings = nullptr) {
        quillo_tauri::server::keywords::route_apple_keywords(*state, lr_id, settings);
    }
    // Waits until every edit queued so far went through the library and
    // was reported: a last edit's report runs after all earlier ones.
    bool settle() {
        std::promise<void> done;
        auto reported = done.get_future();
        quillo_tauri::server::apple_photos::enqueue_keywords(*state, kSettle, {}, {},
                                                             [&](const quillo_core::Result<>&) { done.set_value(); });
        return reported.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }
    // The edits the library received, without the settling ones.
    std::vector<quillo_tauri::platform::KeywordEdit> edits() const {
        std::vector<quillo_tauri::platform::KeywordEdit> out;
        for (const auto& c : lib->calls_of(quillo_tauri::platform::PhotosCall::Kind::keyword_batch))
            for (const auto& e : c.edits)
                if (e.asset != kSettle) out.push_back(e);
        return out;
    }
};

}  // namespace quillo_test
