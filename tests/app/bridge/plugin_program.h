// The running program with its stand-in models and the built taxonomy, in a
// home of its own, ready for a stand-in plug-in: the pieces the tests that
// drive whole plug-in runs (batches, re-acquisitions, thumbnail renderings)
// share. Construct it inside the test body after checking `missing()`.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/support/config.h"
#include "tests/app/analysis/plugin_client.h"
#include "tests/app/bridge/fake_plugin.h"
#include "tests/app/quillo_process.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/test_support.h"

namespace quillo_test {

inline std::string read_bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PluginProgram {
public:
    // What the program needs to detect and name animals, with `extra`
    // sample files; the first one absent, if any.
    static std::optional<std::string> missing(std::vector<std::filesystem::path> extra = {}) {
        const auto resources = quillo_core::config::resources_root();
        extra.push_back(resources / "models" / "01ef96.pak");
        extra.push_back(resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx");
        extra.push_back(real_taxonomy_file());
        return missing_fixture(extra);
    }

    // Starts the program on a migrated database; `up()` tells whether it
    // listens with its models loaded.
    explicit PluginProgram(const std::string& name) {
        std::filesystem::create_directories(home / "data");
        std::filesystem::copy_file(taxonomy, home / "data" / "taxonomy.duckdb");
        std::ofstream(home / ".quillo-config.json") << nlohmann::json{{"resources_dir", resources.string()}}.dump();
        {
            // Migrated before the start, so the first store does not wait
            // for the schema.
            auto gate = quillo_core::db::DbGate::open(db_file().string());
            EXPECT_TRUE(gate) << gate.error().to_string();
            if (!gate) return;
            auto w = gate->writer->lock();
            EXPECT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        program = std::make_unique<Program>(home.path(), name);
        if (!program->up) return;
        client = std::make_unique<Client>(port());
        ready = FakePlugin::wait_for(
            [&] {
                const nlohmann::json h = get("/heartbeat");
                return h.is_object() && h["modelReady"] == true && h["bioclipReady"] == true;
            },
            std::chrono::seconds(120));
    }
    PluginProgram(const PluginProgram&) = delete;
    PluginProgram& operator=(const PluginProgram&) = delete;

    bool up() const { return ready; }
    std::string stderr_text() const { return program ? slurp(program->proc.err) : std::string(); }
    std::filesystem::path db_file() const { return home / "data" / "quillo.duckdb"; }
    std::uint16_t port() const { return static_cast<std::uint16_t>(test_port()); }
    const std::string& auth() const { return program->auth; }
    int stop() { return program ? program->stop() : 0; }

    // The reply's JSON (discarded when not JSON); the status must be 200.
    nlohmann::json get(const std::string& path) {
        auto r = client->get(path, {program->auth});
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    nlohmann::json post(const std::string& path, const nlohmann::json& body) {
        auto r = client->request("POST", path, {program->auth, "Content-Type: application/json"}, body.dump(), 60000);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    // A photo of `catalog` sent the way the plug-in sends it, with
    // `fields` added (index, total, catalog_path, ...).
    Reply identify(Client& c, const std::string& lr_id, const std::string& catalog, const std::string& jpeg,
                   const std::vector<std::pair<std::string, std::string>>& fields = {}) const {
        PluginForm form;
        form.field("lr_id", lr_id).field("catalog", catalog);
        for (const auto& [k, v] : fields) form.field(k, v);
        form.image = jpeg;
        form.image_name = lr_id + ".jpg";
        return form.post(c, std::nullopt, program->auth);
    }

    // Read before the home is replaced (they may lie under the real one).
    const std::filesystem::path fixtures = fixtures_dir();
    const std::filesystem::path resources = quillo_core::config::resources_root();
    const std::filesystem::path taxonomy = real_taxonomy_file();
    // Waits until the review listing shows a named box for each of `lr_ids`
    // (the photo is stored with its thumbnail by then).
    bool wait_boxes(const std::vector<std::string>& lr_ids, std::chrono::seconds limit = std::chrono::seconds(120)) {
        return FakePlugin::wait_for(
            [&] {
                const nlohmann::json listed = get("/detections?min_conf=0");
                if (!listed.is_object() || !listed.contains("detections")) return false;
                std::set<std::string> seen;
                for (const auto& d : listed["detections"])
                    if (!d["candidates"].empty()) seen.insert(d.value("lrId", ""));
                for (const auto& id : lr_ids)
                    if (!seen.contains(id)) return false;
                return true;
            },
            limit);
    }

    IsolatedHome isolated;
    TempDir home;
    std::unique_ptr<Program> program;
    std::unique_ptr<Client> client;

private:
    bool ready = false;
};

}  // namespace quillo_test
