/*
 * Assembles an image encoder, a label catalog and a vector index into one engine, and turns RGBA
 * crops into unit-length embeddings. BioclipEngine::from_file loads the parts in dependency order;
 * afterwards preprocess_crop prepares the pixels and encode_pixels runs them on the encoder that
 * pick_encoder chose. The encoder list, the index pointer and the breed classifier can change
 * after construction, and each has its own reader-writer lock. The index is handed out as a shared
 * snapshot, so a search can go on using a set that has since been replaced.
 */
#include "core/recognition/bioclip/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/decode/crop_box.h"
#include "core/inference/compute_units.h"
#include "core/inference/ort.h"
#include "core/decode/pil_resize.h"

namespace quillo_core::bioclip {
namespace {

struct OptLevel {
    inference::GraphOptimization level;
    const char* label;
};

// The basic level is the default: full optimisation of the encoder graph is
// the slow step of a cold start.
OptLevel opt_level_from_env(bool cpu_fallback) {
    const char* v = std::getenv("QUILLO_OPT_LEVEL");
    // Only a single character from 0 to 3 counts: "2" selects Extended, while "02" or "9" falls
    // through to the default. The null test must come first, as a string_view cannot be built from
    // a null pointer.
    if (v && std::string_view(v).size() == 1) {
        switch (v[0]) {
            case '0': return {inference::GraphOptimization::Disable, "Disable(env)"};
            case '1': return {inference::GraphOptimization::Basic, "Level1(env)"};
            case '2': return {inference::GraphOptimization::Extended, "Level2(env)"};
            case '3': return {inference::GraphOptimization::Layout, "Level3(env)"};
            default: break;
        }
    }
    return {inference::GraphOptimization::Basic, cpu_fallback ? "Level1(cpu-fallback)" : "default"};
}

constexpr std::string_view kSentinelText = "loading BioCLIP encoder (graph optimization in progress)\n";

}  // namespace

// The initialisers move out of `parts`, so the checks in the body must look at the members. A
// missing felid list becomes an empty one, which spares later readers a null test.
BioclipEngine::BioclipEngine(EngineParts parts)
    : labels_(std::move(parts.labels)),
      plant_gate_(std::move(parts.plant_gate)),
      dog_prototype_(std::move(parts.dog_prototype)),
      felid_prototypes_(parts.felid_prototypes ? std::move(parts.felid_prototypes)
                                               : std::make_shared<const std::vector<breed::Embedding>>()),
      encoders_(std::move(parts.encoders)),
      index_(std::move(parts.index)) {
    // Other methods rely on both checks: pick_encoder takes a remainder by the encoder count,
    // backend reads the first encoder, and insect_index_present dereferences the index.
    if (encoders_.empty()) throw std::invalid_argument("BioclipEngine needs an encoder");
    if (!index_) throw std::invalid_argument("BioclipEngine needs an index");
}

// Steps depend on earlier ones: the index load needs the catalog's row count, and the plant gate
// needs the encoder's version. Any failing step returns its error and no engine is built.
Result<std::unique_ptr<BioclipEngine>> BioclipEngine::from_file(
    const std::filesystem::path& encoder_path, const std::filesystem::path& index_path,
    const std::filesystem::path& catalog_path, bool accelerate, bool cpu_fallback,
    const std::optional<std::filesystem::path>& crash_sentinel, bool dual, std::optional<unsigned> intra_threads) {
    // This block only logs why a second encoder will not come; nothing below depends on it. The
    // decision itself is made in wants_ane_encoder.
    if (dual) {
        const bool avoid = inference::ane_must_be_avoided(encoder_path);
        const auto major = inference::macos_major_version();
        if (avoid || (major && *major > 26)) {
            applog::durable(fmt::format("[bioclip] DUAL disabled on macOS {} ({}); single GPU encoder",
                                        major ? std::to_string(*major) : std::string("?"),
                                        (major && *major > 26) ? "a second ANE encoder hangs on this OS"
                                                               : "this encoder's ANE placement is not cleared"));
        }
    }

    fmt::print(stderr, "[bioclip] step 1: loading encoder from {}\n", encoder_path.string());
    EngineParts parts;
    if (accelerate && inference::is_coreml_path(encoder_path)) {
        const int units = inference::compute_units_for_model("ENCODER", encoder_path);
        auto cm = TRY_CTX("load BioCLIP CoreML encoder", inference::CoreMLSession::load_units(encoder_path, units));
        parts.encoders.emplace_back(std::make_shared<inference::CoreMLSession>(std::move(cm)));
    } else {
        // The sentinel is written before the ONNX load and removed only once the session exists,
        // so a file left behind means the load crashed or returned an error. Failing to write it
        // is logged and does not stop the load. The Core ML branch does not use it.
        if (crash_sentinel) {
            if (auto w = write_file_atomic(*crash_sentinel, kSentinelText); !w)
                applog::durable(fmt::format("[bioclip] WARN: could not arm crash sentinel {}: {}",
                                            crash_sentinel->string(), w.error().to_string()));
        }
        auto bytes = TRY_CTX(fmt::format("read encoder file {}", encoder_path.string()), read_file(encoder_path));
        const auto level = opt_level_from_env(cpu_fallback);
        // The CPU fallback wins over `accelerate`.
        const bool use_coreml = accelerate && !cpu_fallback;
        fmt::print(stderr, "[bioclip] encoder EP={}, graph optimization = {}\n", use_coreml ? "gpu" : "cpu",
                   level.label);
        // An explicit 0 is raised to 1; without a value the count is derived from the usable
        // cores.
        const unsigned threads = intra_threads
                                     ? std::max(1u, *intra_threads)
                                     : inference::detector_intra_threads(inference::usable_cores());
        auto builder = TRY_CTX("bioclip session builder",
                               inference::build_session_with_threads(use_coreml, threads, "BIOCLIP_ENCODER"));
        if (auto r = builder.set_graph_optimization(level.level); !r)
            return fail("set optimization level: {}", r.error().to_string());
        auto session = TRY_CTX("load BioCLIP encoder",
                               builder.commit_from_memory(std::span(
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        if (crash_sentinel) {
            // The error_code overload does not throw, so a sentinel that cannot be removed does
            // not fail a load that succeeded.
            std::error_code ec;
            std::filesystem::remove(*crash_sentinel, ec);
        }
        parts.encoders.push_back(std::move(session));
    }
    fmt::print(stderr, "[bioclip] step 1 done ({} encoder(s); ANE encoder attaches in the background if wanted)\n",
               1);

    fmt::print(stderr, "[bioclip] step 2: loading catalog from {}\n", catalog_path.string());
    parts.labels = TRY(load_catalog(catalog_path));
    // An empty catalog would turn every crop into "no candidate", which the
    // callers read as "no animal here".
    if (parts.labels.empty()) return fail("catalog {} has no rows", catalog_path.string());
    fmt::print(stderr, "[bioclip] step 2 done: {} species\n", parts.labels.size());

    fmt::print(stderr, "[bioclip] step 3: loading usearch shard(s) from {}\n", index_path.string());
    // The row count goes along because shard keys are catalog positions.
    auto index = TRY(load_index_set(index_path, parts.labels.size()));
    fmt::print(stderr, "[bioclip] step 3 done ({} shard(s), insects={})\n", index.shards.size(), index.insects);
    parts.index = std::make_shared<const LoadedIndex>(std::move(index));

    // The gate is chosen by the encoder's version, since it has to match the embeddings that
    // encoder makes.
    parts.plant_gate = plant_gate::PlantGate::for_encoder(parts.encoders.front().model_version());

    parts.dog_prototype = breed::dog_prototype();
    parts.felid_prototypes = breed::felid_prototypes();
    if (!parts.dog_prototype)
        applog::durable("[bioclip] no dog prototype in this build: dog prototype check and rescue off");
    return std::make_unique<BioclipEngine>(std::move(parts));
}

// Wants a second encoder only for an accelerated Core ML path with `dual` set and no CPU fallback.
// An unknown macOS version is let through; version 26 passes and 27 does not.
bool BioclipEngine::wants_ane_encoder(const std::filesystem::path& encoder_path, bool accelerate, bool cpu_fallback,
                                      bool dual) {
    if (!accelerate || cpu_fallback || !dual || !inference::is_coreml_path(encoder_path)) return false;
    if (inference::ane_must_be_avoided(encoder_path)) return false;
    const auto major = inference::macos_major_version();
    return !major || *major < 27;
}

Result<> BioclipEngine::attach_ane_encoder(const std::filesystem::path& path) {
    {
        // A cheap early exit under the shared lock, so that a repeated call does not load a model
        // for nothing.
        std::shared_lock lock(encoders_mu_);
        if (encoders_.size() > 1) return {};
    }
    const auto started = std::chrono::steady_clock::now();
    // The slow load runs without the lock, leaving pick_encoder free to serve the first encoder
    // meanwhile.
    auto cm = TRY_CTX(fmt::format("load BioCLIP ANE encoder from {}", path.string()),
                      inference::CoreMLSession::load_units(path, inference::kUnitsCpuAndAne));
    std::unique_lock lock(encoders_mu_);
    // Checked again because another thread may have attached an encoder during the load; in that
    // case this one is dropped and the call still succeeds. The list never grows past two here.
    if (encoders_.size() < 2) {
        encoders_.emplace_back(std::make_shared<inference::CoreMLSession>(std::move(cm)));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        applog::durable(fmt::format("[bioclip] ANE encoder attached in {}ms — dual encoding now active", ms));
    }
    return {};
}

// The flag in the result is true for a Core ML session. With one encoder each turn picks it; with
// two, they alternate.
EncoderPick BioclipEngine::pick_encoder() const {
    // Attaching takes the exclusive lock, so the size used in the remainder and the element read
    // belong to the same list.
    std::shared_lock lock(encoders_mu_);
    const std::uint64_t turn = encoder_turn_.fetch_add(1);
    const auto& s = encoders_[turn % encoders_.size()];
    return {!s.is_onnx(), s};
}

std::string BioclipEngine::backend() const {
    std::shared_lock lock(encoders_mu_);
    // The first encoder stands for the engine: an attached one is appended behind it, so this
    // answer does not change.
    return encoders_.front().is_onnx() ? "onnx" : "coreml";
}

std::optional<std::string> BioclipEngine::model_version() const {
    std::shared_lock lock(encoders_mu_);
    return encoders_.front().model_version();
}

// Cuts the detection box out of the RGBA image, drops alpha and stretches the cut to a square
// whatever its proportions. Values are only scaled to [0, 1]; no mean or deviation is applied
// here.
Result<std::vector<float>> preprocess_crop(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, const inference::Detection& box) {
    const auto px = crop_box::pixel_box(width, height, box.x1, box.y1, box.x2, box.y2);
    auto rgb = TRY(crop_box::crop_rgb(rgba, width, height, px));
    const auto square = pil_resize::resize_rgb_bicubic(rgb, px.width(), px.height(), kCropSide, kCropSide);
    constexpr std::size_t plane = std::size_t{kCropSide} * kCropSide;
    std::vector<float> out(kCropValues);
    for (std::size_t p = 0; p < plane; ++p) {
        // Interleaved bytes become three planes: pixel p goes to p, plane + p and 2 * plane + p. A
        // byte of 51 becomes 0.2.
        out[p] = square[p * 3] / 255.0f;
        out[plane + p] = square[p * 3 + 1] / 255.0f;
        out[2 * plane + p] = square[p * 3 + 2] / 255.0f;
    }
    return out;
}

// `pixels` is taken by value so that this call owns the buffer the ONNX tensor borrows until the
// run is over.
Result<std::vector<float>> encode_pixels(const EncoderPick& encoder, std::vector<float> pixels) {
    std::vector<float> emb;
    if (auto* cm = encoder.second.coreml()) {
        const std::uint64_t shape[4] = {1, 3, kCropSide, kCropSide};
        auto out = TRY(cm->run_one("pixel_values", pixels, shape, "embOutput"));
        emb = std::move(out.values);
    } else {
        auto* model = encoder.second.onnx();
        const std::int64_t shape[4] = {1, 3, kCropSide, kCropSide};
        auto tensor = TRY_CTX("create BioCLIP tensor", inference::ort_call([&] {
            auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
            return Ort::Value::CreateTensor<float>(mem, pixels.data(), pixels.size(), shape, 4);
        }));
        const char* in_names[] = {"pixel_values"};
        const char* out_names[] = {"embOutput"};
        auto outs = TRY_CTX("BioCLIP encoder run", inference::ort_call([&] {
            return model->session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
        }));
        emb = TRY_CTX("extract embOutput", inference::ort_call([&] {
            auto& v = outs.at(0);
            const std::size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
            const float* p = v.GetTensorData<float>();
            return std::vector<float>(p, p + n);
        }));
    }
    // Scales the embedding to length 1, so that a dot product of two such vectors is their cosine:
    // (3, 4) has s = 25 and becomes (0.6, 0.8).
    float s = 0;
    for (float v : emb) s += v * v;
    // An all-zero vector would divide by zero and is returned as it is; a NaN sum also fails this
    // test.
    if (s > 0) {
        const float n = std::sqrt(s);
        for (float& v : emb) v /= n;
    }
    return emb;
}

// The new set is loaded in full before the lock is taken. Searches keep running on the old one, a
// failed load leaves it in place, and both sets exist side by side for a while. Use
// replace_index_files when the old files must be released first.
Result<std::pair<std::size_t, bool>> BioclipEngine::reload_index(const std::filesystem::path& path) {
    auto set = TRY(load_index_set(path, labels_.size()));
    auto fresh = std::make_shared<const LoadedIndex>(std::move(set));
    const std::size_t count = fresh->shards.size();
    const bool insects = fresh->insects;
    {
        std::unique_lock lock(index_mu_);
        // After the swap `fresh` holds the old set, which is why it is the one reset below.
        index_.swap(fresh);
    }
    // The old set is released here, outside the lock (or later, by the last
    // identification still searching it).
    fresh.reset();
    applog::durable(fmt::format("[bioclip] index recharge a chaud: {} fragment(s), insectes={}", count, insects));
    return std::pair{count, insects};
}

namespace {

// A wait as a short text with its unit ("10s", "1.5s", "250ms").
std::string duration_text(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    if (d >= seconds(1)) {
        // Three decimals, then trailing zeros and a bare dot are cut: 1.5 s goes from "1.500" to
        // "1.5s", and 10 s from "10.000" to "10s". The loop stops at the dot, so the zero of 10
        // survives.
        auto s = fmt::format("{:.3f}", duration<double>(d).count());
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        return s + "s";
    }
    // The cast truncates, so 1.9 ms reads "1ms".
    if (d >= milliseconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
    return fmt::format("{}ns", d.count());
}

}  // namespace

// Unlike reload_index, this lets go of the old set before `apply_staged` touches the files, and
// loads the new set only after that. If searches still hold the old set at the deadline, it is put
// back and the callback is never run.
Result<std::pair<std::size_t, bool>> BioclipEngine::replace_index_files(const std::filesystem::path& index_dir,
                                                                        std::chrono::nanoseconds max_wait,
                                                                        const std::function<void()>& apply_staged) {
    // Held until the end: new searches wait rather than pick up the old set.
    std::unique_lock lock(index_mu_);
    // Moving the engine's own reference into `old` makes the count below meaningful: 1 means
    // nobody else holds the set, 2 means one snapshot is still out. The empty set keeps index_
    // non-null meanwhile.
    auto old = std::exchange(index_, std::make_shared<const LoadedIndex>());
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    for (;;) {
        // Nobody can take a new reference under the write lock, so once this
        // is the last one it stays the last one.
        if (old.use_count() == 1) {
            old.reset();  // unmaps the shard files
            apply_staged();
            // If this load fails, the error goes back to the caller and index_ keeps the empty
            // set.
            auto set = TRY_CTX("load the new index", load_index_set(index_dir, labels_.size()));
            auto fresh = std::make_shared<const LoadedIndex>(std::move(set));
            const std::size_t count = fresh->shards.size();
            const bool insects = fresh->insects;
            index_ = std::move(fresh);
            // Released before logging, so waiting searches resume at once.
            lock.unlock();
            applog::durable(fmt::format("[bioclip] index relâché, remplacé et rechargé: {} fragment(s), insectes={}",
                                        count, insects));
            return std::pair{count, insects};
        }
        // Tested after the reference count, so even a zero wait gets one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            index_ = std::move(old);
            lock.unlock();
            return fail("index encore utilisé après {} — la mise à jour sera posée au prochain lancement",
                        duration_text(max_wait));
        }
        // Dropping a shared_ptr needs no lock, so snapshot holders can let go while this thread
        // sleeps with index_mu_ held.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The returned pointer keeps the set alive after the lock is gone. Holding it for long delays
// replace_index_files, so drop it once the search is done.
std::shared_ptr<const LoadedIndex> BioclipEngine::index_snapshot() const {
    std::shared_lock lock(index_mu_);
    return index_;
}

// The temporary snapshot lives until the end of the expression, so the flag is read from a live
// set.
bool BioclipEngine::insect_index_present() const { return index_snapshot()->insects; }

// Passing nullopt unloads the classifier. The exclusive lock waits for readers holding breed_mu_
// to finish.
void BioclipEngine::set_breed(std::optional<breed::BreedClassifier> classifier) {
    std::unique_lock lock(breed_mu_);
    breed_ = std::move(classifier);
}

bool BioclipEngine::breed_loaded() const {
    std::shared_lock lock(breed_mu_);
    return breed_.has_value();
}

}  // namespace quillo_core::bioclip
