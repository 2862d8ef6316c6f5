#include "app/classify/bounded.h"

#include <pthread.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/models/species_slot.h"
#include "classify_support.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "support/eventually.h"

using namespace quillo_tauri::server;
using namespace std::chrono_literals;
using quillo_core::Result;

namespace {

constexpr auto kWait = 1000ms;  // ample for a trivial answer, short for a hang

// Work that blocks until the test opens the gate, as a hung prediction does.
struct Hang {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    ~Hang() { gate.set_value(); }  // let the abandoned workers end
    std::function<Result<int>()> work() {
        return [f = opened] {
            f.wait();
            return Result<int>(0);
        };
    }
};

std::function<Result<int>()> answer(int v) {
    return [v] { return Result<int>(v); };
}
std::function<Result<int>()> error(const char* text) {
    return [text]() -> Result<int> { return quillo_core::fail("{}", text); };
}

Bounded<int> run(HangBreaker& b, std::function<Result<int>()> w, std::function<void()> recover = {}) {
    return run_bounded<int>(b, std::move(w), "box 0.100,0.200 0.300x0.400 on a 64x48 frame, class=bird", recover, kWait);
}

}  // namespace

TEST(BoundedWork, AnswersErrorsAndThrows) {
    quillo_test::IsolatedHome home;
    HangBreaker b;
    b.timeouts = 2;
    auto ok = run(b, answer(7));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(b.timeouts, 0u);  // an answer in time resets the count

    b.timeouts = 1;
    auto err = run(b, error("encoder exploded"));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind, ClassifyFail::kFailed);
    EXPECT_EQ(err.error().message, "encoder exploded");
    EXPECT_EQ(b.timeouts, 1u);  // an engine error leaves it

    // A worker that ends without an answer counts like a hang, without the wait.
    auto thrown = run(b, []() -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind, ClassifyFail::kSkip);
    EXPECT_EQ(thrown.error().message, "classify did not return within 1s (timeout 2/3)");
    EXPECT_EQ(b.timeouts, 2u);
    EXPECT_FALSE(b.open);
    auto log = quillo_core::read_file(*quillo_core::applog::log_path());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("classify worker ended without an answer: boom"), std::string::npos);
    EXPECT_NE(log->find("CLASSIFY HUNG >1s (2/3) — box 0.100,0.200 0.300x0.400 on a 64x48 frame, class=bird"),
              std::string::npos);

    EXPECT_EQ(describe_box(quillo_test::det(0.1f, 0.2f, 0.4f, 0.6f, 1, "bird"), 64, 48),
              "box 0.100,0.200 0.300x0.400 on a 64x48 frame, class=bird");

    // The worker is its own named thread.
    auto name = run(b, [] {
        char n[16] = {};
        pthread_getname_np(pthread_self(), n, sizeof n);
        return Result<int>(std::string(n) == "quillo-classify" ? 1 : 0);
    });
    EXPECT_EQ(*name, 1);
}

TEST(BoundedWork, ThirdHangOpensTheBreakerAndRecoversOnce) {
    quillo_test::IsolatedHome home;
    Hang hang;

    // Two hangs then an answer: the next hang counts as the first again.
    HangBreaker b;
    EXPECT_EQ(run(b, hang.work()).error().message, "classify did not return within 1s (timeout 1/3)");
    EXPECT_EQ(run(b, hang.work()).error().kind, ClassifyFail::kSkip);
    ASSERT_TRUE(run(b, answer(1)));
    EXPECT_EQ(run(b, hang.work()).error().message, "classify did not return within 1s (timeout 1/3)");

    // Two hangs, an engine error and a third hang open it; the recovery
    // succeeds (closes the breaker), so the call answers "skip".
    HangBreaker s;
    int recoveries = 0;
    Bounded<int> during = 0;
    auto good_recovery = [&] {
        ++recoveries;
        during = run(s, answer(5));  // a call made meanwhile fails at once
        s.timeouts = 0;
        s.open = false;
    };
    run(s, hang.work(), good_recovery);
    run(s, hang.work(), good_recovery);
    EXPECT_EQ(run(s, error("x"), good_recovery).error().kind, ClassifyFail::kFailed);
    auto third = run(s, hang.work(), good_recovery);
    EXPECT_EQ(recoveries, 1);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, ClassifyFail::kSkip);
    EXPECT_EQ(third.error().message, "classify did not return within 1s (timeout 3/3)");
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().kind, ClassifyFail::kSkip);
    EXPECT_EQ(during.error().message, "bioclip disabled after repeated hangs");
    EXPECT_FALSE(s.open);
    EXPECT_FALSE(s.recovering);

    // A failed recovery leaves identification off: kind 1, now and after.
    HangBreaker f;
    f.timeouts = 2;
    int failed = 0;
    auto bad_recovery = [&] { ++failed; };
    auto off = run(f, hang.work(), bad_recovery);
    EXPECT_EQ(off.error().kind, ClassifyFail::kSpeciesIdOff);
    EXPECT_TRUE(f.open);
    auto refused = run(f, answer(1), bad_recovery);
    EXPECT_EQ(refused.error().kind, ClassifyFail::kSpeciesIdOff);
    EXPECT_EQ(refused.error().message, "bioclip disabled after repeated hangs");
    // Refused calls never run the recovery again.
    EXPECT_EQ(failed, 1);

    // A recovery that throws still clears the recovering mark.
    HangBreaker t;
    t.timeouts = 2;
    auto thrown = run(t, hang.work(), [] { throw std::runtime_error("no memory"); });
    EXPECT_EQ(thrown.error().kind, ClassifyFail::kSpeciesIdOff);
    EXPECT_FALSE(t.recovering);

    // A user-started analysis re-arms the breaker.
    HangBreaker r;
    r.open = true;
    r.timeouts = 4;
    EXPECT_TRUE(rearm_species_identification(r));
    EXPECT_FALSE(r.open);
    EXPECT_EQ(r.timeouts, 0u);
    EXPECT_FALSE(rearm_species_identification(r));
}

TEST(BoundedClassify, RealEngineAndDiagnosticTop) {
    quillo_test::StateFixture fx;
    auto engine = quillo_test::test_engine(fx.tmp / "engine", false);
    auto frame = std::make_shared<const std::vector<std::uint8_t>>(quillo_test::red_green(64, 48));
    auto r = classify_bounded(fx.state, engine, frame, 64, 48, quillo_test::det(0, 0, 0.5f, 1), 5);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(r->identified.candidates.empty());
    EXPECT_EQ(r->identified.candidates[0].label, "Vulpes vulpes (Red Fox)");
    EXPECT_EQ(r->embedding.size(), 1024u);

    // No engine loaded: nothing.
    std::vector<quillo_core::inference::Detection> boxes{quillo_test::det(0, 0, 0.5f, 1, 0.9f),
                                                         quillo_test::det(0.5f, 0, 1, 1, 0.9f)};
    EXPECT_FALSE(diag_bioclip_top(fx.state, *frame, 64, 48, boxes, 0.5f));
    install_engine(*fx.state.species, engine);
    // Equal confidences: the later box (green, the wolf) wins.
    auto top = diag_bioclip_top(fx.state, *frame, 64, 48, boxes, 0.5f);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->first, "Canis lupus (Wolf)");
    EXPECT_GT(top->second, 0.99f);
    boxes[0].confidence = 0.95f;
    EXPECT_EQ(diag_bioclip_top(fx.state, *frame, 64, 48, boxes, 0.5f)->first, "Vulpes vulpes (Red Fox)");
    EXPECT_FALSE(diag_bioclip_top(fx.state, *frame, 64, 48, boxes, 0.96f));
    EXPECT_FALSE(diag_bioclip_top(fx.state, *frame, 64, 48, {}, 0.0f));
    // While the breaker is open the diagnostic gives nothing.
    fx.state.classify_breaker->open = true;
    EXPECT_FALSE(diag_bioclip_top(fx.state, *frame, 64, 48, boxes, 0.5f));
}

TEST(CpuFallback, ReloadsFromRecordedPaths) {
    quillo_test::StateFixture fx;
    auto& breaker = *fx.state.classify_breaker;
    const auto lock_file = fx.tmp / kAccelDisabledLock;

    // Nothing recorded: identification stays off.
    breaker.open = true;
    recover_bioclip_on_cpu(fx.state);
    EXPECT_TRUE(breaker.open);
    EXPECT_FALSE(current_engine(*fx.state.species));
    EXPECT_FALSE(std::filesystem::exists(lock_file));

    // Recorded paths; the breed model sits in the second model folder, a
    // broken false-positive gate in the first.
    const auto dir = fx.tmp / "engine";
    quillo_test::write_engine_files(dir);
    std::filesystem::create_directories(fx.tmp / "models-a");
    std::filesystem::create_directories(fx.tmp / "models-b");
    std::ofstream(fx.tmp / "models-a" / "9c4e27.onnx") << "not a model";
    std::filesystem::copy_file(quillo_test::tiny_models_dir() / "breed_tiny.onnx", fx.tmp / "models-b" / "67ace5.onnx");
    fx.state.species->load_paths.set(BioclipLoadPaths{quillo_test::tiny_models_dir() / "encoder_tiny.onnx",
                                                      dir / "catalog.json", dir / "index",
                                                      {fx.tmp / "models-a", fx.tmp / "models-b"}});
    std::atomic<int> notices{0};
    fx.state.species->cpu_fallback_notice.set([&notices] { ++notices; });

    breaker.timeouts = 3;
    testing::internal::CaptureStderr();
    recover_bioclip_on_cpu(fx.state);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quillo] CPU fallback: portillon faux-positif indisponible: "), std::string::npos) << err;
    auto engine = current_engine(*fx.state.species);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->breed_loaded());
    EXPECT_TRUE(fx.state.species->cpu_fallback);
    EXPECT_FALSE(breaker.open);
    EXPECT_EQ(breaker.timeouts, 0u);
    auto text = quillo_core::read_file(lock_file);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kAccelDisabledText);
    EXPECT_TRUE(quillo_test::eventually([&] { return notices == 1; }));

    // A second reload in the same process does not show the notice again.
    recover_bioclip_on_cpu(fx.state);
    EXPECT_NE(current_engine(*fx.state.species), engine);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(notices, 1);

    // A load that fails leaves the breaker open and the engine in place.
    engine = current_engine(*fx.state.species);
    breaker.open = true;
    auto paths = *fx.state.species->load_paths.get();
    paths.catalog = fx.tmp / "missing.json";
    fx.state.species->load_paths.set(paths);
    recover_bioclip_on_cpu(fx.state);
    EXPECT_TRUE(breaker.open);
    EXPECT_EQ(current_engine(*fx.state.species), engine);
    auto log = quillo_core::read_file(*quillo_core::applog::log_path());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("BIOCLIP CPU fallback FAILED: "), std::string::npos);
    EXPECT_NE(log->find("BIOCLIP CPU fallback: no recorded load paths, cannot reload"), std::string::npos);
}
