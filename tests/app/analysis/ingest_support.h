// A server state over a migrated database in a temporary folder, with
// helpers to load the tiny test detector and build frames, for the ingest
// road tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/db/gate.h"
#include "app/analysis/ingest_frame.h"
#include "app/models/detector_slot.h"
#include "app/wiring/state.h"
#include "core/migrations/database_migrations.h"
#include "core/store/sessions.h"
#include "core/inference/inference_support.h"
#include "core/inference/session.h"
#include "support/test_support.h"

namespace quillo_test {

// Opens (creating and migrating when new) the database `dir/q.duckdb` and
// builds a server state over it, thumbnails in `dir/thumbnails`.
inline quillo_tauri::server::ServerState open_ingest_state(const std::filesystem::path& dir) {
    auto gate = quillo_core::db::DbGate::open((dir / "q.duckdb").string());
    if (!gate) throw std::runtime_error(gate.error().to_string());
    {
        auto w = gate->writer->lock();
        auto m = quillo_core::database_migrations::run_migrations(*w);
        if (!m) throw std::runtime_error(m.error().to_string());
    }
    std::filesystem::create_directories(dir / "thumbnails");
    auto s = quillo_tauri::server::ServerState::build({*gate, dir, dir / "thumbnails", nullptr, nullptr});
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
}

// The generated detector: a white frame gives a bird and a mammal at or
// above 0.5, a black one nothing at that level.
inline void load_tiny_detector(quillo_tauri::server::ServerState& state) {
    auto s = quillo_core::inference::load_rtdetr_from_file(tiny_models_dir() / "detector_tiny.onnx", false);
    if (!s) throw std::runtime_error(s.error().to_string());
    std::lock_guard lock(state.detector_slot->mu);
    state.detector_slot->session = std::make_shared<quillo_core::inference::ModelSession>(std::move(*s));
}

// A uniform frame of one grey level.
inline quillo_tauri::server::AcquiredFrame grey_frame(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
    quillo_tauri::server::AcquiredFrame f;
    f.width = w;
    f.height = h;
    f.rgba.assign(std::size_t{w} * h * 4, level);
    for (std::size_t i = 3; i < f.rgba.size(); i += 4) f.rgba[i] = 255;
    return f;
}

// A frame with a little texture, so it is not blank.
inline quillo_tauri::server::AcquiredFrame textured_frame(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
    auto f = grey_frame(w, h, level);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto v = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) ? level : level / 2);
            auto* p = &f.rgba[(std::size_t{y} * w + x) * 4];
            p[0] = p[1] = p[2] = v;
        }
    return f;
}

struct IngestDb {
    quillo_tauri::server::ServerState& state;

    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->exec(sql);
        if (!r) throw std::runtime_error(r.error().to_string() + "\n" + sql);
    }
    std::optional<std::int64_t> i64(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->query_i64(sql);
        if (!r) throw std::runtime_error(r.error().to_string() + "\n" + sql);
        return *r;
    }
    std::optional<std::string> str(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->query_str(sql);
        if (!r) throw std::runtime_error(r.error().to_string() + "\n" + sql);
        return *r;
    }
    std::int64_t count(const std::string& sql) { return i64(sql).value_or(-1); }
    std::int64_t new_session(const std::string& catalog = "src") {
        auto w = state.writer->lock();
        auto id = quillo_core::database_migrations::insert_session(*w, catalog);
        if (!id) throw std::runtime_error(id.error().to_string());
        return *id;
    }
};

}  // namespace quillo_test
