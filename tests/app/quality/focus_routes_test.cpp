// The advanced focus module's status and install through the download
// runner, against the loopback file server.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/model_downloads.h"
#include "app/quality/focus_pass.h"
#include "app/quality/focus_routes.h"
#include "app/runtime/settings_mirrors.h"
#include "core/models/install.h"
#include "tests/app/classify/classify_support.h"
#include "support/file_server.h"

namespace {

using namespace quillo_tauri::server;
namespace models = quillo_core::models;
namespace fs = std::filesystem;
using nlohmann::json;

// The id, role and version come from the built-in spec, but size and sha256 are measured on the
// small file that is really served. With the spec's own figures the download would not match what
// the server sends. `content` must exist, since `file_size` throws otherwise.
json row(const models::ResourceSpec& spec, const fs::path& content) {
    return {{"id", spec.id},
            {"file", "packs/" + spec.install_as},
            {"install_as", spec.install_as},
            {"version", spec.version},
            {"role", std::string(models::role_json(spec.role))},
            {"backend", spec.backend == models::Backend::Onnx ? "onnx" : "coreml"},
            {"size", fs::file_size(content)},
            {"sha256", *models::sha256_file(content)}};
}

// `tmp` and `state` come from the StateFixture base, which is constructed before these members, so
// `models_dir` can be built from `tmp` here. Both specs are the ONNX ones and fit only while
// CoreML is off.
struct Focus : ::testing::Test, quillo_test::StateFixture {
    quillo_test::FileServer server;
    fs::path models_dir = tmp / "models";
    models::ResourceSpec eye = *models::ModelManifest::embedded().by_id("eye-detector-onnx");
    models::ResourceSpec mask = *models::ModelManifest::embedded().by_id("focus-mask-onnx");

    // Turning CoreML off makes the routes pick the two ONNX specs above. The empty `pause` keeps a
    // download's waits from slowing the tests.
    Focus() {
        state.mirrors->coreml_enabled.set(false);
        state.downloads->base = server.base();
        state.downloads->models_dir = models_dir;
        state.downloads->pause = [](std::chrono::seconds) {};
    }
    // The manifest row is computed from the same `mask_file` that is served, so even a file that
    // is no model passes the download and fails only when the engine loads it. A later call
    // replaces the earlier answers for the same paths.
    void serve_models(const fs::path& mask_file) {
        const fs::path eye_file = quillo_test::tiny_models_dir() / "eye_tiny.onnx";
        server.serve_file("packs/" + eye.install_as, eye_file);
        server.serve_file("packs/" + mask.install_as, mask_file);
        server.serve_bytes("manifest.json", json{{"resources", {row(eye, eye_file), row(mask, mask_file)}}}.dump());
    }
    // Paths in the order the server received them. Manifest requests are left out, so the tests
    // compare model downloads only.
    std::vector<std::string> fetched() {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path != "/manifest.json") out.push_back(r.path);
        return out;
    }
};

TEST_F(Focus, StatusFollowsTheTwoDownloadsThenTheLoad) {
    auto s = focus_advanced_status(state, *state.downloads);
    EXPECT_EQ(s["loaded"], false);
    EXPECT_EQ(s["eyeLoaded"], false);
    EXPECT_EQ(s["sizeBytes"], eye.size + mask.size);
    EXPECT_EQ(s["installing"], false);
    EXPECT_EQ(s["finalizing"], false);
    EXPECT_EQ(s["phase"], nullptr);

    // Moves the progress record by hand to the middle of one resource's download; the file server
    // is not involved.
    auto downloading = [&](const models::ResourceSpec& spec, std::uint64_t got) {
        with_progress(*state.downloads, [&](models::DownloadProgress& p) {
            models::progress_change::start_run(p);
            models::progress_change::begin_one_resource(p, spec);
            models::progress_change::chunk(p, spec.id, got, got);
        });
        return focus_advanced_status(state, *state.downloads);
    };
    s = downloading(eye, 10);
    // The phase is a name of its own, not the resource id: "eye-detector" here and "u2net" for the
    // mask.
    EXPECT_EQ(s["phase"], "eye-detector");
    EXPECT_EQ(s["received"], 10);
    EXPECT_EQ(s["total"], eye.size + mask.size);
    EXPECT_EQ(s["installing"], true);
    EXPECT_EQ(s["finalizing"], false);
    s = downloading(mask, 20);
    EXPECT_EQ(s["phase"], "u2net");
    // Only 10 bytes of the eye detector were ever reported, yet its full size is counted once the
    // mask is under way. Progress thus runs on over both files towards the same total.
    EXPECT_EQ(s["received"], eye.size + 20);

    // Between the downloads' end and the engine loaded.
    with_progress(*state.downloads, [](models::DownloadProgress& p) { models::progress_change::run_succeeded(p); });
    // This flag belongs to the module, not to the download run. Flag up with no run active is what
    // the status reports as finalizing, with no phase and nothing received.
    state.focus_advanced->installing.store(true);
    s = focus_advanced_status(state, *state.downloads);
    EXPECT_EQ(s["installing"], true);
    EXPECT_EQ(s["finalizing"], true);
    EXPECT_EQ(s["phase"], nullptr);
    EXPECT_EQ(s["received"], 0);

    // CoreML allowed: the CoreML rows are the ones counted.
    state.mirrors->coreml_enabled.set(true);
    const auto m = models::ModelManifest::embedded();
    // The switch is read at each status call, so the same state now answers with the sizes of the
    // other two rows.
    EXPECT_EQ(focus_advanced_status(state, *state.downloads)["sizeBytes"],
              m.by_id("eye-detector-coreml")->size + m.by_id("focus-mask-coreml")->size);
}

TEST_F(Focus, InstallDownloadsTheEyeDetectorThenTheMaskAndSwitchesTheModuleOn) {
    serve_models(quillo_test::tiny_models_dir() / "mask_tiny.onnx");
    auto r = install_focus_advanced(state, *state.downloads);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"eyeLoaded", true}}));
    // The order matters as well as the set: eye detector first, then mask.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"/packs/" + eye.install_as, "/packs/" + mask.install_as}));
    EXPECT_NE(state.focus_advanced->engine(), nullptr);
    EXPECT_TRUE(state.focus_advanced->enabled.get());
    EXPECT_FALSE(state.focus_advanced->installing.load());
    EXPECT_EQ(rows("SELECT value FROM settings WHERE key = 'focus_advanced_enabled'").at(0).opt_str(0), "1");

    // Installed: answered at once, nothing fetched.
    state.focus_advanced->enabled.set(false);
    // The switch was turned off just before, so finding it on afterwards shows that the short path
    // also enables the module. The server's request list keeps growing through the test, hence a
    // count still at 2 means no new model download.
    r = install_focus_advanced(state, *state.downloads);
    EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"alreadyInstalled", true}, {"eyeLoaded", true}}));
    EXPECT_TRUE(state.focus_advanced->enabled.get());
    EXPECT_EQ(fetched().size(), 2u);
}

TEST_F(Focus, InstallRefusalsAndFailuresLeaveTheModuleAsItWas) {
    // Raising the flag by hand imitates an install in progress. It has to be lowered again before
    // the real installs below, or they would get the same 409.
    state.focus_advanced->installing.store(true);
    auto r = install_focus_advanced(state, *state.downloads);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(json::parse(r.body), json({{"error", "already_installing"}}));
    state.focus_advanced->installing.store(false);

    // The mask's download fails: 502, the eye detector stays installed.
    serve_models(quillo_test::tiny_models_dir() / "mask_tiny.onnx");
    // Replaces only the mask's bytes; the manifest still announces the size and hash of the real
    // file, so these five bytes are refused.
    server.serve_bytes("packs/" + mask.install_as, "short");
    r = install_focus_advanced(state, *state.downloads);
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(fs::exists(eye.dest(models_dir)));
    EXPECT_FALSE(state.focus_advanced->installing.load());

    // A mask the engine cannot load.
    std::ofstream(tmp / "garbage.onnx") << "not a model";
    serve_models(tmp / "garbage.onnx");
    r = install_focus_advanced(state, *state.downloads);
    EXPECT_EQ(r.status, 500u);
    // `rfind` with position 0 matches only at the start, so this checks the prefix that marks a
    // load error, as opposed to the 502 of a failed download.
    EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind("load: ", 0), 0u) << r.body;
    EXPECT_EQ(state.focus_advanced->engine(), nullptr);
    EXPECT_FALSE(state.focus_advanced->enabled.get());
    EXPECT_FALSE(state.focus_advanced->installing.load());
}

}  // namespace
