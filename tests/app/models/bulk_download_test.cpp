// The bulk download behind POST /models/download: which resources it
// fetches and in what order, "force" and "insects", and what stays
// installed when a download fails verification.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/model_downloads.h"
#include "app/models/routes.h"
#include "core/models/install.h"
#include "support/file_server.h"
#include "tests/app/classify/classify_support.h"

namespace {

using namespace quillo_tauri::server;
namespace models = quillo_core::models;
namespace fs = std::filesystem;
using nlohmann::json;

struct Bulk : ::testing::Test, quillo_test::StateFixture {
    quillo_test::FileServer server;
    fs::path models_dir = tmp / "models";
    fs::path content = tmp / "content";
    // The required rows without CoreML, then the insect index.
    std::vector<std::string> ids = {"index-rest", "gate-insect", "gate-fp", "detector-onnx", "encoder-onnx",
                                    "index-insect"};

    Bulk() {
        state.downloads->base = server.base();
        state.downloads->models_dir = models_dir;
        state.downloads->pause = [](std::chrono::seconds) {};
        fs::create_directories(content);
        publish("1", "first");
    }
    // Publishes every row as a plain file holding `text` and its id, at revision `version`.
    void publish(const std::string& version, const std::string& text) {
        auto rows = json::array();
        const auto m = models::ModelManifest::embedded();
        for (const auto& id : ids) {
            const auto& spec = *m.by_id(id);
            const fs::path file = content / id;
            std::ofstream(file, std::ios::binary) << text << ' ' << id;
            server.serve_file("m/" + id, file);
            rows.push_back({{"id", id},
                            {"file", "m/" + id},
                            {"install_as", spec.install_as},
                            {"version", version},
                            {"model_version", spec.model_version},
                            {"role", std::string(models::role_json(spec.role))},
                            {"backend", spec.backend == models::Backend::Onnx ? "onnx" : "any"},
                            {"size", fs::file_size(file)},
                            {"sha256", *models::sha256_file(file)}});
        }
        server.serve_bytes("manifest.json", json{{"resources", rows}}.dump());
    }
    std::vector<std::string> fetched() {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path != "/manifest.json") out.push_back(r.path.substr(3));
        return out;
    }
    std::string installed(const std::string& id) {
        const auto m = models::ModelManifest::embedded();
        const auto& spec = *m.by_id(id);
        std::ifstream in(models_dir / spec.install_as, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void run(bool force, bool insects) {
        models_routes::run_models_download(state, *state.downloads, force, insects, false);
    }
};

TEST_F(Bulk, FetchesTheInsectIndexFirstThenWhatIsMissingThenNothing) {
    run(false, true);
    EXPECT_EQ(fetched(), (std::vector<std::string>{"index-insect", "index-rest", "gate-insect", "gate-fp",
                                                    "detector-onnx", "encoder-onnx"}));
    auto p = progress_snapshot(*state.downloads);
    EXPECT_TRUE(p.done);
    EXPECT_FALSE(p.active);
    ASSERT_EQ(p.files.size(), 6u);
    for (const auto& f : p.files) EXPECT_EQ(f.state, "done") << f.id;
    EXPECT_EQ(installed("detector-onnx"), "first detector-onnx");

    // Everything installed at its revision: nothing more is fetched.
    const auto before = fetched().size();
    run(false, true);
    EXPECT_EQ(fetched().size(), before);
    EXPECT_TRUE(progress_snapshot(*state.downloads).done);
    EXPECT_TRUE(progress_snapshot(*state.downloads).files.empty());

    // A new revision of the required rows: they are fetched again; the
    // insect index is not asked for this time.
    publish("2", "second");
    run(false, false);
    EXPECT_EQ(fetched().size(), before + 5);
    EXPECT_EQ(installed("detector-onnx"), "second detector-onnx");
    EXPECT_EQ(installed("index-insect"), "first index-insect");
}

TEST_F(Bulk, ForceFetchesAllRequiredAndKeepsWhatFailsVerification) {
    run(false, false);
    ASSERT_EQ(fetched().size(), 5u);
    // The published encoder no longer matches its digest.
    std::ofstream(content / "encoder-onnx", std::ios::binary) << "tampered!!!!!!!!!!";
    run(true, false);
    // Four replaced, then three attempts at the encoder.
    EXPECT_EQ(fetched().size(), 12u);
    auto p = progress_snapshot(*state.downloads);
    EXPECT_FALSE(p.done);
    ASSERT_TRUE(p.error.has_value());
    EXPECT_EQ(p.error->rfind("m/encoder-onnx: ", 0), 0u) << *p.error;
    // The installed encoder and its record survive the failed replacement.
    EXPECT_EQ(installed("encoder-onnx"), "first encoder-onnx");
    EXPECT_EQ(models::InstalledState::load(models_dir).version_of("encoder-onnx"), "1");
}

TEST_F(Bulk, WithoutAnAddressTheRunFailsAndSaysWhy) {
    state.downloads->base.reset();
    run(false, false);
    auto p = progress_snapshot(*state.downloads);
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.error, "http client: no model download address configured");
    // The compiled-in manifest chose the list.
    EXPECT_EQ(p.files.size(), 5u);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
