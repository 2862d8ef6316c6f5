// A full server state over a fresh database, for the batch tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/platform/lightroom.h"
#include "app/batch/batch_state.h"
#include "core/db/gate.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace quillo_test::batch {

struct BatchFixture : ::testing::Test {
    IsolatedHome home;
    TempDir tmp;
    quillo_tauri::server::ServerState state;
    std::shared_ptr<quillo_tauri::platform::RecordingLightroom> lightroom =
        std::make_shared<quillo_tauri::platform::RecordingLightroom>();
    // The controller the state was built with, before the recorder took its place.
    std::shared_ptr<quillo_tauri::platform::LightroomController> built_lightroom;

    void SetUp() override {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        {
            auto w = gate->writer->lock();
            ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        ASSERT_TRUE(s) << s.error().to_string();
        state = std::move(*s);
        built_lightroom = state.batches->lightroom.get();
        state.batches->lightroom.set(lightroom);
    }

    // Tasks on the pool hold copies of the state; the state (and the pool
    // itself) must outlive them, so wait until every copy is gone. Every
    // such copy holds the batch slice; the runner table keeps the rest of
    // the state (never the batch slice, which owns the table), so the batch
    // slice alone tells.
    void TearDown() override {
        ASSERT_TRUE(quillo_test::eventually([&] { return state.batches.use_count() <= 1; }));
    }

    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->exec(sql);
        ASSERT_TRUE(r) << r.error().to_string();
    }

    quillo_tauri::server::BatchState batch() const { return state.batches->batch.get(); }
    std::size_t queue_len() const {
        return state.batches->batch_queue.with([](const auto& q) { return q.size(); });
    }
};

}  // namespace quillo_test::batch
