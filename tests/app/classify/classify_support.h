// A server state over a real, migrated database, and a small engine made of
// the generated test models, for the classification service tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/db/gate.h"
#include "app/models/species_slot.h"
#include "app/wiring/state.h"
#include "core/recognition/bioclip/bioclip_support.h"
#include "core/recognition/bioclip/engine.h"
#include "core/migrations/migrations.h"
#include "core/inference/inference_support.h"
#include "core/inference/session.h"
#include "core/inference/detector.h"
#include "core/support/atomic_file.h"
#include "support/test_support.h"

namespace quillo_test {

// Member order matters: home is set up before the state is built, and because members are
// destroyed in reverse, the state goes before the two directories it uses.
struct StateFixture {
    IsolatedHome home;  // the durable log goes here
    TempDir tmp;
    quillo_tauri::server::ServerState state;

    // Failures throw, because a fatal gtest assertion cannot be used in a constructor.
    StateFixture() {
        auto gate = quillo_core::db::DbGate::open((tmp / "q.duckdb").string());
        if (!gate) throw std::runtime_error(gate.error().to_string());
        {
            // The block releases the writer before the state is built on the same gate. Migrations
            // come first so that the state starts on a complete schema.
            auto w = gate->writer->lock();
            auto m = quillo_core::database_migrations::run_migrations(*w);
            if (!m) throw std::runtime_error(m.error().to_string());
        }
        std::filesystem::create_directories(tmp / "thumbnails");
        auto s = quillo_tauri::server::ServerState::build({*gate, tmp.path(), tmp / "thumbnails", nullptr, nullptr});
        if (!s) throw std::runtime_error(s.error().to_string());
        state = std::move(*s);
    }

    // Takes the writer lock for the one call. ASSERT_TRUE leaves only this helper, so after a
    // failed statement the test goes on; the SQL is printed to make the cause findable.
    void exec(const std::string& sql) {
        auto w = state.writer->lock();
        auto r = w->exec(sql);
        ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }
    // Reads through the pool, not the writer, so it sees committed data only. It throws because a
    // fatal assertion needs a function returning void.
    std::vector<quillo_core::db::Row> rows(const std::string& sql) {
        auto r = state.read_pool->lock();
        auto q = r->query(sql);
        if (!q) throw std::runtime_error(q.error().to_string());
        return *q->rows();
    }
};

// Catalog rows: 0 fox, 1 wolf. The test encoder points a red crop at the
// fox and a green crop at the wolf.
inline void write_engine_files(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "index");
    // The keys 0 and 1 are positions in catalog.json below, so a new species needs a vector and a
    // catalog row at the same position. The two vectors are at right angles, which keeps fox and
    // wolf clearly apart.
    write_shard(dir / "index" / "species.usearch", {{0, unit({1, 0})}, {1, unit({0, 1})}});
    std::ofstream(dir / "catalog.json")
        << R"([[["Animalia","Chordata","Mammalia","Carnivora","Canidae","Vulpes","vulpes"],"Red Fox"],
              [["Animalia","Chordata","Mammalia","Carnivora","Canidae","Canis","lupus"],"Wolf"]])";
}

// Writes the index and catalog below dir, then loads the engine from them. With with_breed false
// no breed classifier is attached.
inline std::shared_ptr<quillo_core::bioclip::BioclipEngine> test_engine(const std::filesystem::path& dir,
                                                                       bool with_breed) {
    write_engine_files(dir);
    auto e = quillo_core::bioclip::BioclipEngine::from_file(tiny_models_dir() / "encoder_tiny.onnx", dir / "index",
                                                            dir / "catalog.json", false, true, std::nullopt, false);
    if (!e) throw std::runtime_error(e.error().to_string());
    std::shared_ptr<quillo_core::bioclip::BioclipEngine> engine = std::move(*e);
    if (with_breed) {
        auto b = quillo_core::breed::BreedClassifier::load(tiny_models_dir() / "breed_tiny.onnx");
        if (!b) throw std::runtime_error(b.error().to_string());
        engine->set_breed(std::move(*b));
    }
    return engine;
}

// Corners are fractions of the frame: (0, 0, 1, 1) is the whole picture.
inline quillo_core::inference::Detection det(float x1, float y1, float x2, float y2, float conf = 1.0f,
                                             std::string cls = "mammal") {
    quillo_core::inference::Detection d;
    d.className = std::move(cls);
    d.confidence = conf;
    d.x1 = x1;
    d.y1 = y1;
    d.x2 = x2;
    d.y2 = y2;
    return d;
}

// A frame red on its left half, green on its right half.
inline std::vector<std::uint8_t> red_green(std::uint32_t w, std::uint32_t h) {
    // Four bytes per pixel, RGBA. The width is widened first so that the product is not computed
    // in 32 bits.
    std::vector<std::uint8_t> f(std::size_t{w} * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &f[(std::size_t{y} * w + x) * 4];
            // Channel 0 is red and 1 is green. With w = 40, columns 0 to 19 are red and 20 to 39
            // green; an odd width gives the extra column to green.
            p[x < w / 2 ? 0 : 1] = 255;
            p[3] = 255;
        }
    return f;
}

// A solid red JPEG at `path`: the test breed model reads red as "beagle".
inline void write_red_jpeg(const std::filesystem::path& path) {
    std::vector<std::uint8_t> rgb(64 * 48 * 3, 0);
    // Steps one RGB pixel at a time and sets only its red byte.
    for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 255;
    auto jpeg = quillo_core::inference::encode_jpeg_rgb(rgb, 64, 48, 90);
    ASSERT_TRUE(jpeg);
    ASSERT_TRUE(quillo_core::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(jpeg->data()),
                                                                      jpeg->size())));
}

}  // namespace quillo_test
