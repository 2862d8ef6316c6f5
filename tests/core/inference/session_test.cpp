/*
 * Checks how detector sessions are chosen, loaded and run, from plain model files, memory and
 * sealed packs, and the exact error text when that fails. Models come from the generated
 * tiny-model folder; the pack tests seal one of them, write it to a temporary folder and load it
 * back through the same entry point as a plain file. The load's labels feed a record of
 * accelerators that is read back by label, so tests use labels of their own. Environment variables
 * steer the forced failure and the pack key, and each is set through a scoped object so that it
 * ends with its block.
 */
#include "core/inference/session.h"

#include <gtest/gtest.h>

#include "core/support/config.h"
#include "core/inference/detector.h"
#include "inference_support.h"
#include "support/test_support.h"

using namespace quillo_core;
using namespace quillo_core::inference;
namespace fs = std::filesystem;

namespace {

// Searches the rendered error, which includes the added contexts as well as the root message.
bool has_text(const Error& e, const std::string& needle) {
    return e.to_string().find(needle) != std::string::npos;
}

// The expected counts are half the hardware threads, rounded down, with a floor of two: 5 gives 2,
// 6 gives 3 and 16 gives 8. A count of 0 also lands on the floor.
TEST(Session, DetectorThreadCount) {
    struct Case {
        unsigned hw, want;
    } cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {10, 5}, {16, 8}};
    for (auto c : cases) EXPECT_EQ(detector_intra_threads(c.hw), c.want) << c.hw;
}

// The decision rests on the last extension, compared without regard to case. A file merely named
// mlmodelc has no extension, and a.mlmodelc.zip ends in another one, so both are refused.
TEST(Session, IsCoreMLPath) {
    EXPECT_TRUE(is_coreml_path("/m/ae142a.mlmodelc"));
    EXPECT_TRUE(is_coreml_path("/m/A.MLMODELC"));
    EXPECT_TRUE(is_coreml_path("x.MLPackage"));
    EXPECT_FALSE(is_coreml_path("/m/01ef96.pak"));
    EXPECT_FALSE(is_coreml_path("/m/mlmodelc"));
    EXPECT_FALSE(is_coreml_path("/m/a.mlmodelc.zip"));
}

TEST(Session, AcceleratorRecord) {
    EXPECT_FALSE(accelerator("NEVER_RECORDED"));
    record_accelerator("T_LABEL", "CPU");
    EXPECT_EQ(accelerator("T_LABEL"), "CPU");
    // A fallback note replaces the value recorded earlier under the same label, so a reader sees
    // what was finally used.
    note_accelerator_fallback("T_LABEL", "CPU (hardware acceleration failed to load)");
    EXPECT_EQ(accelerator("T_LABEL"), "CPU (hardware acceleration failed to load)");
}

TEST(Session, LoadsAndRunsFromFileAndMemory) {
    auto path = quillo_test::tiny_models_dir() / "detector_tiny.onnx";
    auto frame = quillo_test::solid_rgba(64, 48, 255, 255, 255);

    auto from_file = load_rtdetr_from_file_labeled(path, false, "T_FILE");
    ASSERT_TRUE(from_file) << from_file.error().to_string();
    EXPECT_TRUE(from_file->is_onnx());
    EXPECT_FALSE(from_file->model_version());
    EXPECT_EQ(accelerator("T_FILE"), "CPU");
    auto a = run_rtdetr_sync(*from_file, frame, 64, 48);
    ASSERT_TRUE(a) << a.error().to_string();

    auto from_memory = load_rtdetr_from_bytes_labeled(quillo_test::read_bytes(path), false, "T_MEM");
    ASSERT_TRUE(from_memory) << from_memory.error().to_string();
    auto b = run_rtdetr_sync(*from_memory, frame, 64, 48);
    ASSERT_TRUE(b);
    // Both routes load the same bytes and see the same frame, so the detections must be equal, not
    // merely similar in number.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size(), 2u);

    // A copy shares the same loaded model.
    ModelSession copy = *from_file;
    // Equal onnx() results show that copying a session does not load the model a second time.
    EXPECT_EQ(copy.onnx(), from_file->onnx());
}

TEST(Session, BuilderSetsOptionsAndCommits) {
    auto b = build_session_with_threads(false, 2, "T_BUILDER");
    ASSERT_TRUE(b) << b.error().to_string();
    // Options are set between building and committing, since the commit is what creates the
    // session from them.
    ASSERT_TRUE(b->set_graph_optimization(GraphOptimization::Basic));
    EXPECT_NE(b->raw_options(), nullptr);
    auto s = b->commit_from_file(quillo_test::tiny_models_dir() / "detector_tiny.onnx");
    ASSERT_TRUE(s) << s.error().to_string();
}

TEST(Session, AcceleratedLoadFailsCleanlyWithoutCoreML) {
    // This ONNX Runtime build has no Core ML provider.
    auto path = quillo_test::tiny_models_dir() / "detector_tiny.onnx";
    // Asking for acceleration is strict at this level: the load returns an error and does not
    // quietly turn into a CPU session.
    auto r = load_rtdetr_from_file_labeled(path, true, "T_ACCEL");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("execution_providers: ")) << r.error().to_string();
}

TEST(Session, ForcedAcceleratedFailure) {
    auto path = quillo_test::tiny_models_dir() / "detector_tiny.onnx";
    {
        quillo_test::ScopedEnv forced("QUILLO_FORCE_DML_COMMIT_FAIL", "1");
        // The path does not exist, yet the expected error is the simulated one, so the forced
        // failure must be raised before a missing file is reported.
        auto r = load_rtdetr_from_file("/nonexistent/detector.onnx", true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "load detector from bytes: simulated accelerated commit failure (QUILLO_FORCE_DML_COMMIT_FAIL)");
        EXPECT_TRUE(load_rtdetr_from_file(path, false)) << "CPU loads ignore the variable";
    }
    // Neither value switches the simulation on. The accelerated load still fails here for real, so
    // the test looks at the reason and not just at the failure.
    for (const char* v : {"0", ""}) {
        quillo_test::ScopedEnv forced("QUILLO_FORCE_DML_COMMIT_FAIL", v);
        auto r = load_rtdetr_from_file(path, true);
        ASSERT_FALSE(r);
        EXPECT_FALSE(has_text(r.error(), "simulated")) << v;
    }
}

TEST(Session, CoreMLPathsAndBadFiles) {
    quillo_test::TempDir dir;
    auto ml = dir / "DET.MLMODELC";
    // The folder really exists, so the errors below come from the kind of model and not from a
    // missing path. Its upper-case extension must still be recognised.
    fs::create_directories(ml);
    auto accel = load_rtdetr_from_file(ml, true);
    ASSERT_FALSE(accel);
    EXPECT_TRUE(accel.error().to_string().starts_with("load detector CoreML model: ")) << accel.error().to_string();
    EXPECT_TRUE(has_text(accel.error(), "not available"));
    // Without acceleration the same path goes to the ordinary model loader, which shows in the
    // different prefix of the error.
    auto cpu = load_rtdetr_from_file(ml, false);
    ASSERT_FALSE(cpu);
    EXPECT_TRUE(cpu.error().to_string().starts_with("load detector model: ")) << cpu.error().to_string();

    auto junk = dir / "junk.onnx";
    quillo_test::write_bytes(junk, std::vector<std::uint8_t>(100, 0x5a));
    auto j = load_rtdetr_from_file(junk, false);
    ASSERT_FALSE(j);
    EXPECT_TRUE(j.error().to_string().starts_with("load detector model: "));
}

TEST(Session, DecryptRoundTripAndFailures) {
    std::vector<std::uint8_t> plain = {'o', 'n', 'n', 'x'};
    auto sealed = quillo_test::seal_pack(quillo_test::kTestKey, plain);
    auto opened = decrypt(quillo_test::kTestKey, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);

    auto empty = quillo_test::seal_pack(quillo_test::kTestKey, {});
    // Nonce and tag alone make 12 + 16 = 28 bytes, the smallest blob that can be opened. The 27
    // bytes below fall one short and are refused by length, before decryption.
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_TRUE(decrypt(quillo_test::kTestKey, empty).value().empty());

    auto short_blob = std::vector<std::uint8_t>(27, 1);
    EXPECT_EQ(decrypt(quillo_test::kTestKey, short_blob).error().to_string(), "blob too short: 27 bytes");

    auto wrong_key = quillo_test::kTestKey;
    wrong_key[0] ^= 1;
    EXPECT_TRUE(decrypt(wrong_key, sealed).error().to_string().starts_with("AES-GCM decrypt: "));
    // One flipped bit in each part of the 32-byte blob: offset 0 is in the nonce, 13 in the
    // ciphertext and 31 in the tag. Authentication has to refuse each of them.
    for (size_t at : {size_t{0}, size_t{13}, sealed.size() - 1}) {
        auto bad = sealed;
        bad[at] ^= 0x80;
        EXPECT_FALSE(decrypt(quillo_test::kTestKey, bad)) << at;
    }
}

TEST(Session, LoadsASealedPackWithTheConfiguredKey) {
    quillo_test::IsolatedHome home;
    config::reset_for_tests();
    quillo_test::TempDir dir;
    auto onnx = quillo_test::read_bytes(quillo_test::tiny_models_dir() / "detector_tiny.onnx");
    // The upper-case extension checks that a pack is recognised whatever its case; otherwise the
    // load would not ask for a key.
    auto pack = dir / "01EF96.PAK";
    quillo_test::write_bytes(pack, quillo_test::seal_pack(quillo_test::kTestKey, onnx));

    {
        quillo_test::ScopedEnv key("QUILLO_MODEL_PACK_KEY", nullptr);
        auto none = load_rtdetr_from_file(pack, false);
        ASSERT_FALSE(none);
        EXPECT_TRUE(has_text(none.error(), "no model pack key configured"));
        EXPECT_FALSE(has_text(none.error(), quillo_test::kTestKeyHex));
    }
    {
        quillo_test::ScopedEnv key("QUILLO_MODEL_PACK_KEY", quillo_test::kTestKeyHex);
        auto s = load_rtdetr_from_file(pack, false);
        ASSERT_TRUE(s) << s.error().to_string();
        auto dets = run_rtdetr_sync(*s, quillo_test::solid_rgba(8, 8, 255, 255, 255), 8, 8);
        ASSERT_TRUE(dets);
        EXPECT_EQ(dets->size(), 2u);
    }
    {
        // The key may also sit in the resources folder, as raw bytes.
        quillo_test::ScopedEnv key("QUILLO_MODEL_PACK_KEY", nullptr);
        // write_bytes does not report a failed open, so without this folder the key file would be
        // missing and the load below would fail with no hint why.
        fs::create_directories(config::resources_root());
        quillo_test::write_bytes(config::resources_root() / "model-pack.key", quillo_test::kTestKey);
        EXPECT_TRUE(load_rtdetr_from_file(pack, false));
    }
    {
        // The key file from the block above is still in place, so a failure here also shows that
        // the variable is used ahead of it.
        quillo_test::ScopedEnv key("QUILLO_MODEL_PACK_KEY",
                                   "0000000000000000000000000000000000000000000000000000000000000000");
        auto wrong = load_rtdetr_from_file(pack, false);
        ASSERT_FALSE(wrong);
        // The root message keeps the decryption failure, while the pack's path and the hint are
        // added as the last context. Callers can therefore tell the cause from the advice.
        EXPECT_EQ(wrong.error().contexts().back(),
                  "decrypt model pack " + pack.string() + " (wrong key, or truncated download?)");
        EXPECT_TRUE(wrong.error().message().starts_with("AES-GCM decrypt: "));

        auto tiny = dir / "short.pak";
        quillo_test::write_bytes(tiny, std::vector<std::uint8_t>(27, 0));
        auto t = load_rtdetr_from_file(tiny, false);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message(), "blob too short: 27 bytes");
        EXPECT_TRUE(has_text(t.error(), "(wrong key, or truncated download?)"));

        // A pack that cannot be read must be reported as a read error, apart from the decryption
        // errors above.
        auto missing = load_rtdetr_from_file(dir / "missing.pak", false);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(has_text(missing.error(), "read model pack "));
    }
    config::reset_for_tests();
}

}  // namespace
