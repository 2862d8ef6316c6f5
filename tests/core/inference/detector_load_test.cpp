/*
 * Checks how the detector model is found, unsealed and loaded, and how a failed accelerated load
 * turns into a CPU retry or an error record. The first tests call the rules directly with made-up
 * attempts. The fixture tests run load_detector_once against an isolated home folder, where a
 * sealed tiny model stands in one of the candidate folders. The loader reports through its result
 * and also through the accelerator text kept under "RTDETR", which is read after the load.
 */
#include "core/inference/detector_load.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/support/config.h"
#include "inference_support.h"
#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::inference;
namespace fs = std::filesystem;

namespace {

// A retry on the CPU needs the first flag set, the second clear, and a status other than kLoadOk.
// With (true, true, kLoadTimedOut) the second flag alone turns the retry into NoRetry.
TEST(DetectorLoad, RetryRule) {
    using K = EpDecision::Kind;
    // The accelerator text carries the reason for the fallback, so a failure and a timeout must
    // give different wording.
    auto r = resolve_detector_ep(true, false, kLoadFailed);
    EXPECT_EQ(r.kind, K::RetryOnCpu);
    EXPECT_EQ(r.accelerator, "CPU (hardware acceleration failed to load)");
    EXPECT_EQ(resolve_detector_ep(true, false, kLoadTimedOut).accelerator, "CPU (hardware acceleration load timed out)");
    EXPECT_EQ(resolve_detector_ep(true, true, kLoadTimedOut).kind, K::NoRetry);
    EXPECT_EQ(resolve_detector_ep(false, false, kLoadFailed).kind, K::NoRetry);
    EXPECT_EQ(resolve_detector_ep(true, false, kLoadOk).kind, K::NothingToChange);
}

TEST(DetectorLoad, FailureRecords) {
    // The number passed beside this list says how many attempts count. With 2, the timed-out CPU
    // attempt makes the kind "timeout" and both parts are joined by " | "; with 1, just
    // "accelerated: E1" is left and the kind is "failed"; 0 also gives "failed".
    std::vector<FailedAttempt> attempts = {{"E1", true, kLoadFailed}, {"E2", false, kLoadTimedOut}};
    auto e = detector_load_failure(attempts, 2, std::nullopt);
    EXPECT_EQ(e.kind, "timeout");
    EXPECT_EQ(e.message, "accelerated: E1 | CPU: timeout (E2)");
    EXPECT_GT(e.at, 1700000000u);
    auto j = e.to_json();
    // A missing hint stays in the JSON as null, so the key is there either way.
    EXPECT_EQ(j["hint"], nullptr);
    EXPECT_EQ(j["accelRequested"], false);
    EXPECT_EQ(j.begin().key(), "accelRequested");  // keys in sorted order

    EXPECT_EQ(detector_load_failure(attempts, 1, "h").kind, "failed");
    EXPECT_EQ(detector_load_failure(attempts, 1, "h").message, "accelerated: E1");
    EXPECT_EQ(detector_load_failure(attempts, 0, std::nullopt).kind, "failed");

    auto nf = DetectorLoadError::not_found({"/a/01ef96.pak", "/b/01ef96.pak"});
    EXPECT_EQ(nf.kind, "notFound");
    EXPECT_EQ(nf.message, "no detector file in any candidate path: /a/01ef96.pak, /b/01ef96.pak");
    EXPECT_FALSE(vcredist_hint({}));
    EXPECT_EQ(detector_ep_record_path("/d"), fs::path("/d/detector-ep.json"));

    Error err("inner");
    // Contexts are added from the inside out, so the last one added comes first in the printed
    // line.
    err.context("middle").context("outer");
    EXPECT_EQ(load_error_line(err), "outer: middle: inner");
}

TEST(DetectorLoad, EpRecordJson) {
    DetectorEpRecord rec;
    rec.version = 2;
    rec.ep = "cpu";
    rec.reason = "boxes disagree";
    rec.modelId = "01ef96";
    rec.measuredAt = 1700000000;
    // Each of these numbers is an exact binary fraction, so the dumped text below is short and
    // exact.
    rec.cpuTop = TopDetection{"bird", 0.5f, {0.25f, 0.5f, 0.75f, 1.0f}};
    auto j = rec.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"adapter", "cpuTop", "directmlTag", "dmlTop", "ep", "measuredAt",
                                              "modelId", "reason", "version"}));
    EXPECT_EQ(j["dmlTop"], nullptr);
    EXPECT_EQ(j["cpuTop"].dump(), R"({"bbox":[0.25,0.5,0.75,1.0],"class":"bird","confidence":0.5})");
    EXPECT_EQ(j["measuredAt"], 1700000000u);
    // Single-precision values come out as their widened double.
    TopDetection dog{"dog", 0.9f, {}};
    EXPECT_EQ(dog.to_json()["confidence"].dump(), "0.8999999761581421");
}

// The home folder and the key variable are members, so both are in place before the constructor
// body resets the configuration. The destructor body runs before the members are undone, in
// reverse order, so the second reset happens while they still hold.
struct LoaderFixture : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::ScopedEnv key{"QUILLO_MODEL_PACK_KEY", quillo_test::kTestKeyHex};
    LoaderFixture() { config::reset_for_tests(); }
    ~LoaderFixture() override { config::reset_for_tests(); }

    // Seals the tiny model with the key whose hex form the fixture puts in the environment, so the
    // loader can open it. The returned path is the one the loader should report.
    fs::path install_pack(const fs::path& folder) {
        fs::create_directories(folder);
        auto onnx = quillo_test::read_bytes(quillo_test::tiny_models_dir() / "detector_tiny.onnx");
        auto p = folder / "01ef96.pak";
        quillo_test::write_bytes(p, quillo_test::seal_pack(quillo_test::kTestKey, onnx));
        return p;
    }
};

TEST_F(LoaderFixture, NotFoundListsEveryCandidate) {
    auto r = load_detector_once(false);
    ASSERT_FALSE(r.session);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, "notFound");
    // The models cache folder must be the first candidate; the trailing comma in the expected text
    // shows that at least one more follows.
    auto models = (config::models_cache_dir() / "01ef96.pak").string();
    EXPECT_TRUE(r.error->message.starts_with("no detector file in any candidate path: " + models + ", "))
        << r.error->message;
}

TEST_F(LoaderFixture, LoadsThePackFromTheModelsFolder) {
    auto p = install_pack(config::models_cache_dir());
    auto r = load_detector_once(false);
    ASSERT_TRUE(r.session) << r.error->message;
    EXPECT_EQ(r.path, p);
    EXPECT_EQ(accelerator("RTDETR"), "CPU");
}

// The pack itself is good, so the CPU retry succeeds after the accelerated attempt. The expected
// text holds only where that first attempt fails to load.
TEST_F(LoaderFixture, AcceleratedFailureIsRetriedOnTheCpu) {
    install_pack(config::resolve_data_dir() / "models");
    auto r = load_detector_once(true);
    ASSERT_TRUE(r.session) << (r.error ? r.error->message : "");
    EXPECT_EQ(accelerator("RTDETR"), "CPU (hardware acceleration failed to load)");
}

TEST_F(LoaderFixture, FailedCpuRetryKeepsBothAttempts) {
    auto folder = config::models_cache_dir();
    fs::create_directories(folder);
    // Ten bytes are too few for a sealed pack, so decryption fails the same way in the accelerated
    // attempt and in the CPU retry, and the message must hold both.
    quillo_test::write_bytes(folder / "01ef96.pak", std::vector<std::uint8_t>(10, 0));
    auto r = load_detector_once(true);
    ASSERT_FALSE(r.session);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, "failed");
    EXPECT_TRUE(r.error->message.starts_with("accelerated: decrypt model pack ")) << r.error->message;
    EXPECT_NE(r.error->message.find(" | CPU: decrypt model pack "), std::string::npos) << r.error->message;
    EXPECT_NE(r.error->message.find("blob too short: 10 bytes"), std::string::npos);

    auto cpu_only = load_detector_once(false);
    ASSERT_TRUE(cpu_only.error);
    EXPECT_TRUE(cpu_only.error->message.starts_with("CPU: decrypt model pack ")) << cpu_only.error->message;
}

TEST_F(LoaderFixture, TimedOutAttemptsAreReportedAsTimeouts) {
    install_pack(config::models_cache_dir());
    // With no time to wait, both attempts give up before their workers answer, although the pack
    // is good. The workers go on after the call returns, so the pause at the end gives them two
    // seconds before the fixture's folder and key go away.
    auto r = load_detector_once(true, std::chrono::milliseconds(0));
    ASSERT_FALSE(r.session);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, "timeout");
    EXPECT_EQ(r.error->message, "accelerated: timeout (no answer after 0 s) | CPU: timeout (no answer after 0 s)");
    // The abandoned workers finish on their own.
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace
