/*
 * Checks how compute units are chosen for a Core ML model, how an encrypted model earns the Neural
 * Engine, and how both are described in text. A fake backend stands in for the Core ML loader: a
 * test scripts outputs per units value, the probe compares the Neural Engine result with a GPU
 * reference, and the recorded verdict then changes what compute_units_for_model returns. Backend,
 * verdicts and config are shared across tests, so the fixture resets them before and after each
 * one. Tests outside the fixture pass their inputs directly or ask the platform itself.
 */
#include "core/inference/compute_units.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "core/support/config.h"
#include "core/inference/coreml_session.h"
#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::inference;
namespace fs = std::filesystem;

namespace {

// A scriptable Core ML backend: outputs per compute-units value.
struct FakeBackend {
    // Keyed by the compute-units number. A units value that was not scripted reads as an empty
    // output here and as "does not fail" in load_fails, because operator[] inserts the default.
    std::map<int, std::vector<float>> outputs;
    std::map<int, bool> load_fails;
    // Atomic because a probe can load models on its own thread while the test reads the counters.
    std::atomic<int> loads{0};
    std::atomic<int> ane_loads{0};
    // When set, predictions block until released.
    std::shared_ptr<std::atomic<bool>> hang;

    // Holds its own copy of the output and a share of the hang flag, so a prediction still running
    // on another thread does not reach back into FakeBackend.
    struct Model : CoreMLModel {
        std::vector<float> out;
        std::shared_ptr<std::atomic<bool>> hang;
        std::optional<std::string> model_version() const override { return "3.0"; }
        // Ignores the input and returns the same vector once per requested name, as a
        // one-dimensional tensor. While the flag is set it polls every 5 ms, which lets a test end
        // the hang by storing false.
        Result<std::vector<OutputTensor>> predict(std::string_view, std::span<const float>,
                                                  std::span<const std::uint64_t>,
                                                  std::span<const std::string> names) override {
            while (hang && hang->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::vector<OutputTensor> r;
            for (size_t i = 0; i < names.size(); ++i) r.push_back({out, {out.size()}});
            return r;
        }
    };

    // The lambda owns a share of the backend, so the backend lives at least as long as the loader
    // installed here.
    void install(std::shared_ptr<FakeBackend> self) {
        set_coreml_backend_for_tests([self](const fs::path&, int units) -> Result<std::shared_ptr<CoreMLModel>> {
            // Counted before the failure check, so a load that fails still counts as an attempt.
            self->loads++;
            if (units == kUnitsCpuAndAne) self->ane_loads++;
            if (self->load_fails[units]) return fail("fake load failure on {}", compute_units_name(units));
            auto m = std::make_shared<Model>();
            // Outputs are copied at load time; changing them later affects models loaded after the
            // change.
            m->out = self->outputs[units];
            m->hang = self->hang;
            return std::shared_ptr<CoreMLModel>(m);
        });
    }
};

// Members are built before the constructor body and destroyed after the destructor body, so the
// temporary home and the environment settings are in place during both resets.
struct CoreMLFixture : ::testing::Test {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    quillo_test::ScopedEnv u1{"QUILLO_COREML_UNITS", nullptr};
    quillo_test::ScopedEnv u2{"QUILLO_COREML_UNITS_DETECTOR", nullptr};
    quillo_test::ScopedEnv u3{"QUILLO_COREML_UNITS_ENCODER", nullptr};
    std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();

    CoreMLFixture() {
        config::reset_for_tests();
        clear_ane_verdicts_for_tests();
        fake->install(fake);
    }
    ~CoreMLFixture() override {
        set_coreml_backend_for_tests(nullptr);
        clear_ane_verdicts_for_tests();
        config::reset_for_tests();
    }
    // The encryptionInfo folder alone marks a model as encrypted. No model data is needed, since
    // the fake loader ignores the path.
    fs::path encrypted_model(const std::string& name) {
        auto p = dir / name;
        fs::create_directories(p / "encryptionInfo");
        return p;
    }
    // The shape {1, 4} takes 4 values, so the default n matches it and the probe goes on to load
    // models.
    static AneProbeSpec spec(size_t n = 4) {
        return AneProbeSpec("tensors", {1, 4}, "linear_122", std::vector<float>(n, 0.5f), false);
    }
};

// Matching is exact: upper case, a leading space, an empty text and no text all fall back to 2,
// the value for "all".
TEST(ComputeUnits, FromText) {
    struct Case {
        std::optional<std::string_view> text;
        int want;
    } cases[] = {{"cpu", 0}, {"gpu", 1}, {"cpu_and_gpu", 1}, {"ane", 3}, {"cpu_and_ane", 3}, {"all", 2},
                 {"", 2},    {"CPU", 2}, {" cpu", 2},       {std::nullopt, 2}};
    for (const auto& c : cases) EXPECT_EQ(compute_units_from(c.text), c.want) << c.text.value_or("<none>");
    EXPECT_EQ(compute_units_name(0), "cpu");
    EXPECT_EQ(compute_units_name(3), "cpu_and_ane");
    EXPECT_EQ(compute_units_name(9), "unknown");
}

TEST_F(CoreMLFixture, OverridesAndRoleDefaults) {
    // This path is never created; a model without an encryptionInfo folder gets the plain role
    // defaults.
    auto plain = dir / "ae142a.mlmodelc";
    EXPECT_EQ(compute_units_for_model("DETECTOR", plain), kUnitsAll);
    EXPECT_EQ(compute_units_for_model("ENCODER", plain), kUnitsCpuAndGpu);
    EXPECT_EQ(compute_units_for("encoder"), kUnitsCpuAndGpu);
    // The model's own variable wins over the global one, which wins over the role default. So the
    // detector gets cpu, while the encoder, without a variable of its own, moves from cpu_and_gpu
    // to all.
    quillo_test::ScopedEnv per_model("QUILLO_COREML_UNITS_DETECTOR", "cpu");
    quillo_test::ScopedEnv global("QUILLO_COREML_UNITS", "all");
    EXPECT_EQ(compute_units_for_model("DETECTOR", plain), kUnitsCpu);
    EXPECT_EQ(compute_units_for_model("detector", plain), kUnitsCpu);
    EXPECT_EQ(compute_units_for_model("ENCODER", plain), kUnitsAll);
}

TEST_F(CoreMLFixture, EncryptedModelsStayOffTheNeuralEngineUntilAllowed) {
    auto det = encrypted_model("238bfa.mlmodelc");
    EXPECT_TRUE(ane_must_be_avoided(det));
    EXPECT_EQ(compute_units_for_model("DETECTOR", det), kUnitsCpuAndGpu);

    // Both outputs peak at index 1, and 0.85 against 0.80 is 0.05 / 0.80 = 6.25% apart, within the
    // 10% limit.
    fake->outputs[kUnitsCpuAndGpu] = {0.1f, 0.8f, 0.2f};
    fake->outputs[kUnitsCpuAndAne] = {0.1f, 0.85f, 0.2f};
    auto v = probe_encrypted_ane(det, spec());
    EXPECT_TRUE(v.allowed) << v.reason;
    EXPECT_EQ(recorded_ane_verdict(det), v);
    EXPECT_EQ(compute_units_for_model("DETECTOR", det), kUnitsAll);
    // An allowed verdict lifts the restriction but does not raise the encoder above its own
    // default.
    EXPECT_EQ(compute_units_for_model("ENCODER", det), kUnitsCpuAndGpu);

    // A recorded verdict is returned without running again.
    int loads = fake->loads;
    probe_encrypted_ane(det, spec());
    EXPECT_EQ(fake->loads, loads);

    // A second model is needed because the first one's verdict is already recorded and new outputs
    // would not be looked at. Here the gap is 0.10 / 0.80 = 12.5%.
    auto other = encrypted_model("other.mlmodelc");
    fake->outputs[kUnitsCpuAndAne] = {0.1f, 0.70f, 0.2f};
    auto refused = probe_encrypted_ane(other, spec());
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.reason, "ANE top score 0.7000 vs GPU 0.8000 — 12.5% apart, over the 10% limit");
    EXPECT_EQ(compute_units_for_model("DETECTOR", other), kUnitsCpuAndGpu);
}

TEST_F(CoreMLFixture, ProbeShortCuts) {
    // Not encrypted: allowed, nothing recorded, nothing loaded.
    auto plain = dir / "ae142a.mlmodelc";
    EXPECT_TRUE(probe_encrypted_ane(plain, spec()).allowed);
    EXPECT_FALSE(recorded_ane_verdict(plain));
    EXPECT_EQ(fake->loads, 0);

    auto det = encrypted_model("238bfa.mlmodelc");
    // The shape needs 1 * 3 * 576 * 576 = 995328 values but gets 4. The mismatch is refused before
    // any load, and unlike the pass for a plain model this refusal is recorded.
    AneProbeSpec big("tensors", {1, 3, 576, 576}, "linear_122", std::vector<float>(4, 0), false);
    auto v = probe_encrypted_ane(det, big);
    EXPECT_EQ(v.reason, "probe input is 4 values but the model takes 995328 — refusing to guess");
    EXPECT_EQ(recorded_ane_verdict(det), v);
    EXPECT_EQ(fake->loads, 0);
}

TEST_F(CoreMLFixture, FailedReferenceRunSkipsTheNeuralEngine) {
    auto det = encrypted_model("238bfa.mlmodelc");
    fake->load_fails[kUnitsCpuAndGpu] = true;
    auto v = probe_encrypted_ane(det, spec());
    EXPECT_TRUE(v.reason.starts_with("GPU reference run failed, cannot compare: ")) << v.reason;
    // Fixes the order of the runs: the GPU reference comes first, and without it the Neural Engine
    // is never tried.
    EXPECT_EQ(fake->ane_loads, 0);

    // A fresh path, so nothing recorded for the first model can answer this probe.
    auto det2 = encrypted_model("second.mlmodelc");
    fake->load_fails[kUnitsCpuAndGpu] = false;
    fake->load_fails[kUnitsCpuAndAne] = true;
    fake->outputs[kUnitsCpuAndGpu] = {1.0f};
    EXPECT_TRUE(probe_encrypted_ane(det2, spec()).reason.starts_with("ANE run failed: "));
}

TEST_F(CoreMLFixture, HungProbeIsRefusedAfterTheTimeout) {
    auto det = encrypted_model("238bfa.mlmodelc");
    // Must be set before the probe, because each model takes its share of the flag when it is
    // loaded.
    fake->hang = std::make_shared<std::atomic<bool>>(true);
    fake->install(fake);
    auto v = probe_encrypted_ane(det, spec(), std::chrono::milliseconds(2000));
    EXPECT_EQ(v.reason, "no answer within 2s — treated as a CoreML hang");
    // A timeout is recorded like any other refusal, so the model stays off the Neural Engine.
    EXPECT_EQ(recorded_ane_verdict(det), v);
    fake->hang->store(false);  // lets the detached probe thread finish
    // Gives the 5 ms polling loop several chances to see the release before the fixture resets the
    // shared state.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(ComputeUnits, VerdictFromOutputs) {
    using V = std::vector<float>;
    // An empty want means the outputs agree; otherwise it is the exact refusal text. With emb
    // false the top index must match before scores are compared, so equal scores of 0.9 at
    // different places are refused. With emb true only the direction counts: {1, 2} and {2, 4}
    // have cosine 1 and pass. Two empty outputs are refused as not comparable, ahead of the
    // magnitude check.
    struct Case {
        const char* name;
        V g, a;
        bool emb;
        std::optional<std::string> want;
    } cases[] = {
        {"different top", {0.9f, 0.1f}, {0.1f, 0.9f}, false,
         "ANE picked a different top detection: index 1 (score 0.9000) vs GPU index 0 (score 0.9000)"},
        {"12.5% apart", {0.80f}, {0.70f}, false, "ANE top score 0.7000 vs GPU 0.8000 — 12.5% apart, over the 10% limit"},
        {"6.25% apart", {0.80f}, {0.85f}, false, std::nullopt},
        {"zero reference", {0.0f, 0.0f}, {0.0f, 0.0f}, false,
         "GPU top score is ~0 — the reference image produced no detection to compare"},
        {"lengths", {1.0f}, {1.0f, 2.0f}, false, "ANE output not comparable to GPU (gpu 1 values, ane 2 values)"},
        {"empty", {}, {}, true, "ANE output not comparable to GPU (gpu 0 values, ane 0 values)"},
        {"nan", {1.0f, NAN}, {1.0f, 1.0f}, false, "non-finite value in a model output"},
        {"zero embedding", {0.0f, 0.0f}, {1.0f, 0.0f}, true, "embedding has no magnitude to compare"},
        {"same embedding", {1.0f, 2.0f}, {2.0f, 4.0f}, true, std::nullopt},
        {"orthogonal", {1.0f, 0.0f}, {0.0f, 1.0f}, true, "ANE embedding cosine 0.00000 vs GPU — below the 0.995 floor"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict_from_outputs(c.g, c.a, c.emb), c.want) << c.name;

    // Cosine just below and at the floor.
    V g = {1.0f, 0.0f};
    // The second component is sqrt(1 - c * c), which gives the vector length 1, so its cosine with
    // g is simply its first component: 0.9949 and 0.9951 lie on either side of 0.995.
    V low = {0.9949f, static_cast<float>(std::sqrt(1 - 0.9949 * 0.9949))};
    V ok = {0.9951f, static_cast<float>(std::sqrt(1 - 0.9951 * 0.9951))};
    EXPECT_TRUE(verdict_from_outputs(g, low, true).has_value());
    EXPECT_FALSE(verdict_from_outputs(g, ok, true).has_value());
}

TEST(ComputeUnits, VersionsAndPlatform) {
    // Just the number before the first dot counts, and a leading plus is accepted; text that does
    // not start with a number gives no value.
    EXPECT_EQ(major_version_of("15.3.1"), 15u);
    EXPECT_EQ(major_version_of("26"), 26u);
    EXPECT_EQ(major_version_of("+14.0"), 14u);
    EXPECT_FALSE(major_version_of("x.1"));
    EXPECT_FALSE(major_version_of(""));
    // Expects to run on a system other than macOS, where there is no version to report.
    EXPECT_FALSE(macos_major_version());
    // No fake loader is installed outside the fixture, so this reaches the platform's own answer:
    // an error result.
    auto s = CoreMLSession::load_units("/m/ae142a.mlmodelc", kUnitsAll);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "CoreML is not available on this platform");
}

TEST(ComputeUnits, SystemDescription) {
    const char* x86 =
        "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13 64-Core Processor\n"
        "processor\t: 1\nmodel name\t: AMD EPYC 7B13 64-Core Processor\n";
    // Has a "Processor" line as well, yet the expected name comes from "Hardware".
    const char* old_arm = "Processor\t: ARMv7 Processor rev 4 (v7l)\nprocessor\t: 0\nHardware\t: BCM2835\n";
    const char* arm64 = "processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n";
    // System fields and cpuinfo are passed in as text, so the results do not depend on the machine
    // running the test. Missing parts drop out separately: without uname data the CPU name still
    // follows "unknown system", and without a CPU name the parentheses hold just the machine.
    struct Case {
        const char *what, *sysname, *release, *machine, *cpuinfo, *want;
    };
    const Case cases[] = {
        {"x86 names its model", "Linux", "6.1.0-18-amd64", "x86_64", x86,
         "Linux 6.1.0-18-amd64 (x86_64, AMD EPYC 7B13 64-Core Processor)"},
        {"old ARM names its hardware", "Linux", "5.10.0", "armv7l", old_arm, "Linux 5.10.0 (armv7l, BCM2835)"},
        {"ARM64 names none", "Linux", "6.6.0", "aarch64", arm64, "Linux 6.6.0 (aarch64)"},
        {"no cpuinfo", "Linux", "6.1.0", "x86_64", "", "Linux 6.1.0 (x86_64)"},
        {"uname failed", "", "", "", x86, "unknown system (AMD EPYC 7B13 64-Core Processor)"},
        {"nothing known", "", "", "", "", "unknown system"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_system(c.sysname, c.release, c.machine, c.cpuinfo), c.want) << c.what;
}

TEST_F(CoreMLFixture, PolicySummary) {
    // The line names the system it runs on, as the kernel tells it.
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const std::string system = system_description();
    // Compares just the start, because a CPU name may follow the machine inside the parentheses.
    EXPECT_TRUE(system.starts_with(std::string(u.sysname) + " " + u.release + " (" + u.machine)) << system;
    EXPECT_EQ(system.find("macOS"), std::string::npos) << system;
    // Has to run before the model folders are created below; the next call then finds them, so the
    // folder is read anew each time.
    EXPECT_EQ(coreml_compute_policy_summary(),
              system + "; CoreML compute units: (no CoreML models installed yet — policy "
              "applied per model at load time)");
    auto models = config::resources_root() / "models";
    fs::create_directories(models / "ae142a.mlmodelc");
    fs::create_directories(models / "238bfa.mlmodelc" / "encryptionInfo");
    fs::create_directories(models / "BioCLIP2ImageEncoder.mlmodelc");
    // The summary reports "not-probed" and does not start a probe itself. An unprobed encrypted
    // detector is shown on cpu_and_gpu, while the plain one gets all.
    EXPECT_EQ(coreml_compute_policy_summary(),
              system + "; CoreML compute units: [DETECTOR ae142a.mlmodelc encrypted=no -> all]"
              " [DETECTOR 238bfa.mlmodelc encrypted=yes -> cpu_and_gpu ane_probe=not-probed]"
              " [ENCODER BioCLIP2ImageEncoder.mlmodelc encrypted=no -> cpu_and_gpu]");
    // One value each, so the top index agrees and the refusal comes from the score gap: 0.5 / 1.0
    // = 50%.
    fake->outputs[kUnitsCpuAndGpu] = {1.0f};
    fake->outputs[kUnitsCpuAndAne] = {0.5f};
    probe_encrypted_ane(models / "238bfa.mlmodelc", spec());
    // After the probe the entry quotes the recorded reason in place of "not-probed", and the units
    // stay at cpu_and_gpu.
    EXPECT_NE(coreml_compute_policy_summary().find(
                  "[DETECTOR 238bfa.mlmodelc encrypted=yes -> cpu_and_gpu ane_probe=\"ANE top score 0.5000 vs GPU "
                  "1.0000 — 50.0% apart, over the 10% limit\"]"),
              std::string::npos);
}

}  // namespace
