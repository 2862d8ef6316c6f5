/*
 * Turns model files into sessions, whether they are plain ONNX files, encrypted packs or Core ML
 * models. load_rtdetr_from_file_labeled picks the route: Core ML loads directly, a pack is
 * decrypted in memory and committed from bytes, and the rest is committed from the path. Both ONNX
 * routes go through build_session_with_threads, which calls ort_env first because the runtime's
 * C++ classes cannot be used before its API pointer is set. Two pieces of state are shared by the
 * process: the environment, created once, and a locked map from label to accelerator text.
 */
#include "core/inference/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <sched.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "core/inference/compute_units.h"
#include "core/inference/detr_debug.h"
#include "core/inference/ort.h"
#include "core/text/text.h"

namespace quillo_core::inference {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ runtime

namespace {

// The runtime calls this through a C function pointer. Null strings are replaced because fmt
// throws on them. The environment is created at warning level, so whatever is below error is
// labelled a warning.
void ORT_API_CALL log_from_ort(void*, OrtLoggingLevel severity, const char* category, const char*,
                               const char* where, const char* message) {
    const char* level = severity >= ORT_LOGGING_LEVEL_ERROR ? "error" : "warning";
    applog::durable(fmt::format("onnxruntime {} [{}] {}: {}", level, category ? category : "",
                                where ? where : "", message ? message : ""));
}

// Once the flag has fired, either env is set or error says why not.
struct EnvState {
    std::once_flag once;
    Ort::Env* env = nullptr;
    std::string error;
};

EnvState& env_state() {
    // Built at first use, so it does not depend on the order in which static objects are
    // initialised.
    static EnvState s;
    return s;
}

}  // namespace

// A failure is final for the process: the lambda returns normally, call_once counts as done, and
// later calls report the stored error without trying again.
Result<Ort::Env*> ort_env() {
    auto& st = env_state();
    std::call_once(st.once, [&] {
        const OrtApiBase* base = OrtGetApiBase();
        // GetApi returns null when the library does not know the requested version. This has to be
        // checked before InitApi, since the wrapper classes call through that pointer.
        const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
        if (!api) {
            st.error = fmt::format("ONNX Runtime {} is older than the API {} this program was built for",
                                   base ? base->GetVersionString() : "?", ORT_API_VERSION);
            return;
        }
        Ort::InitApi(api);
        try {
            // Never destroyed: sessions may outlive any static owner at exit.
            st.env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "quillo", log_from_ort, nullptr);
        } catch (const Ort::Exception& e) {
            st.error = fmt::format("create ONNX Runtime environment: {}", e.what());
        }
    });
    if (!st.env) return fail("{}", st.error);
    return st.env;
}

// ------------------------------------------------------------------ sessions

OrtModel* ModelSession::onnx() const {
    // The variant holds an ONNX model at index 0 and a Core ML model at index 1, so for a Core ML
    // session this gives null. The pointer is borrowed: it stays valid while a session holds the
    // model.
    auto* p = std::get_if<0>(&v_);
    return p ? p->get() : nullptr;
}

const CoreMLSession* ModelSession::coreml() const {
    auto* p = std::get_if<1>(&v_);
    return p ? p->get() : nullptr;
}

// An ONNX session gives no version here; the value comes from Core ML models.
std::optional<std::string> ModelSession::model_version() const {
    if (auto* c = coreml()) return c->model_version();
    return std::nullopt;
}

// Creating the options already calls into the runtime, so an Impl may be made only after ort_env
// has succeeded.
struct SessionBuilder::Impl {
    Ort::SessionOptions options;
};

// These are defined where Impl is complete, as destroying or moving its owner needs the full type.
// A default-built builder has no Impl until build_session_with_threads assigns one, and the other
// methods dereference it.
SessionBuilder::SessionBuilder() = default;
SessionBuilder::~SessionBuilder() = default;
SessionBuilder::SessionBuilder(SessionBuilder&&) noexcept = default;
SessionBuilder& SessionBuilder::operator=(SessionBuilder&&) noexcept = default;

OrtSessionOptions* SessionBuilder::raw_options() { return impl_->options; }

Result<> SessionBuilder::set_graph_optimization(GraphOptimization level) {
    GraphOptimizationLevel l = ORT_ENABLE_ALL;
    switch (level) {
        case GraphOptimization::Disable: l = ORT_DISABLE_ALL; break;
        case GraphOptimization::Basic: l = ORT_ENABLE_BASIC; break;
        case GraphOptimization::Extended: l = ORT_ENABLE_EXTENDED; break;
        case GraphOptimization::Layout: l = ORT_ENABLE_LAYOUT; break;
        case GraphOptimization::All: l = ORT_ENABLE_ALL; break;
    }
    return ort_call([&] { impl_->options.SetGraphOptimizationLevel(l); });
}

Result<ModelSession> SessionBuilder::commit_from_file(const fs::path& path) {
    auto* env = TRY(ort_env());
    auto s = TRY(ort_call([&] { return Ort::Session(*env, path.c_str(), impl_->options); }));
    return ModelSession(std::make_shared<OrtModel>(std::move(s)));
}

Result<ModelSession> SessionBuilder::commit_from_memory(std::span<const std::uint8_t> bytes) {
    auto* env = TRY(ort_env());
    // By default the runtime does not need the model bytes once the session is constructed, so the
    // caller may wipe the buffer afterwards.
    auto s = TRY(ort_call([&] { return Ort::Session(*env, bytes.data(), bytes.size(), impl_->options); }));
    return ModelSession(std::make_shared<OrtModel>(std::move(s)));
}

// Prepares the options for a session without loading a model. Calls that can throw run inside
// ort_call, and the error names the setting that failed. The caller may still change the options
// before committing.
Result<SessionBuilder> build_session_with_threads(bool use_coreml, unsigned intra_threads, std::string_view label) {
    fmt::print(stderr, "[diag] build_session({}): Session::builder() …\n", label);
    auto env = ort_env();
    if (!env) return std::unexpected(std::move(env).error().context("session builder"));
    SessionBuilder b;
    auto impl = ort_call([] { return std::make_unique<SessionBuilder::Impl>(); });
    if (!impl) return std::unexpected(std::move(impl).error().context("session builder"));
    b.impl_ = std::move(*impl);
    fmt::print(stderr, "[diag] build_session({}): builder created, use_coreml={}\n", label, use_coreml);
    auto& o = b.impl_->options;
    if (use_coreml) {
        if (auto r = ort_call([&] { o.AppendExecutionProvider("CoreML", {}); }); !r)
            return fail("execution_providers: {}", r.error().to_string());
        // Recorded when the provider has been added, before a model is committed. If adding it
        // fails, the function has already returned and the earlier entry for the label stays.
        record_accelerator(label, "CoreML (ANE/GPU)");
    } else {
        record_accelerator(label, "CPU");
    }
    if (auto r = ort_call([&] { o.SetIntraOpNumThreads(static_cast<int>(intra_threads)); }); !r)
        return fail("intra_threads: {}", r.error().to_string());
    // In the runtime's default sequential mode operators run one after another, so the parallel
    // work comes from the intra-op threads.
    if (auto r = ort_call([&] { o.SetInterOpNumThreads(1); }); !r)
        return fail("inter_threads: {}", r.error().to_string());
    // With spinning off, idle pool threads sleep between runs instead of using up a core, at the
    // price of a slightly slower wake-up.
    if (auto r = ort_call([&] { o.AddConfigEntry("session.intra_op.allow_spinning", "0"); }); !r)
        return fail("intra_spinning: {}", r.error().to_string());
    if (auto r = ort_call([&] { o.AddConfigEntry("session.inter_op.allow_spinning", "0"); }); !r)
        return fail("inter_spinning: {}", r.error().to_string());
    return b;
}

// Counts the cores this process may run on, so one pinned to 4 of 16 gets 4. If the affinity call
// fails, as it can when the machine has more CPUs than the fixed set holds, the hardware count is
// used, and that may be 0.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::thread::hardware_concurrency();
}

// Half the cores but at least two: 16 gives 8, 6 gives 3, and 4, 1 or an unknown 0 give 2.
unsigned detector_intra_threads(unsigned hardware_threads) {
    unsigned half = hardware_threads / 2;
    return half > 2 ? half : 2;
}

// Shares the cores between parallel runs, with at least one thread for each: 8 cores and 3 runs
// give 2, 4 cores and 8 runs give 1. An unknown core count is taken as 2, and zero runs as one.
unsigned concurrent_intra_threads(unsigned hardware_threads, unsigned concurrent_runs) {
    const unsigned cores = hardware_threads == 0 ? 2 : hardware_threads;
    return std::max(1u, cores / std::max(1u, concurrent_runs));
}

std::optional<unsigned> intra_threads_for(unsigned concurrent_runs) {
    // No value makes detector_threads fall back to its own default of half the cores.
    if (concurrent_runs == 0) return std::nullopt;
    return concurrent_intra_threads(usable_cores(), concurrent_runs);
}

namespace {

// A request for 0 is raised to 1, because ONNX Runtime reads 0 as leave to choose the number
// itself.
unsigned detector_threads(std::optional<unsigned> asked) {
    return asked ? std::max(1u, *asked) : detector_intra_threads(usable_cores());
}

// "Model.PAK" gives "pak"; a name without an extension gives an empty string.
std::string lower_ext(const fs::path& p) {
    std::string e = p.extension().string();
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    return taxonomy::ascii_lower(e);
}

using Clock = std::chrono::steady_clock;
std::chrono::duration<double, std::milli> since(Clock::time_point t) { return Clock::now() - t; }

}  // namespace

// Goes by the extension alone, so the path need not exist.
bool is_coreml_path(const fs::path& path) {
    auto e = lower_ext(path);
    return e == "mlmodelc" || e == "mlpackage";
}

// The label "RTDETR" is the one load_detector_once uses for its fallback note; the two have to
// stay the same for that note to replace this entry.
Result<ModelSession> load_rtdetr_from_file(const fs::path& path, bool use_accel,
                                           std::optional<unsigned> intra_threads) {
    return load_rtdetr_from_file_labeled(path, use_accel, "RTDETR", intra_threads);
}

// The order of the tests decides the route. A Core ML path is recognised only when acceleration is
// asked for; after that comes the pack extension, and what remains is handed to ONNX Runtime as a
// file.
Result<ModelSession> load_rtdetr_from_file_labeled(const fs::path& path, bool use_accel, std::string_view label,
                                                   std::optional<unsigned> intra_threads) {
    if (use_accel) {
        // A switch for trying out the fallback: a non-empty value other than "0" makes accelerated
        // loads fail, while the CPU retry passes use_accel as false and does not come here.
        const char* forced = std::getenv("QUILLO_FORCE_DML_COMMIT_FAIL");
        if (forced && *forced && std::string_view(forced) != "0")
            return std::unexpected(Error(fmt::format("simulated accelerated commit failure ({})",
                                                     "QUILLO_FORCE_DML_COMMIT_FAIL"))
                                       .context("load detector from bytes"));
        if (is_coreml_path(path)) {
            int units = compute_units_for_model("DETECTOR", path);
            auto s = CoreMLSession::load_units(path, units);
            if (!s) return std::unexpected(std::move(s).error().context("load detector CoreML model"));
            // log_runtime checks the folder itself; testing it here as well saves the version
            // lookup when dumping is off.
            if (detr_debug::dump_dir())
                detr_debug::log_runtime(path.string(), s->model_version().value_or("?"), units);
            return ModelSession(std::make_shared<CoreMLSession>(std::move(*s)));
        }
    }
    if (lower_ext(path) == "pak") {
        auto key = TRY(detector_pack_key());
        auto plain = load_encrypted_model(path, key);
        // Wiped before the result is looked at, so the key is cleared on failure too.
        OPENSSL_cleanse(key.data(), key.size());
        if (!plain) return std::unexpected(std::move(plain).error());
        // Moved, not copied, so the callee owns the decrypted bytes and its wipe reaches them.
        return load_rtdetr_from_bytes_labeled(std::move(*plain), use_accel, label, intra_threads);
    }
    auto b = TRY(build_session_with_threads(use_accel, detector_threads(intra_threads), label));
    auto s = b.commit_from_file(path);
    if (!s) return std::unexpected(std::move(s).error().context("load detector model"));
    return s;
}

Result<ModelSession> load_rtdetr_from_bytes_labeled(std::vector<std::uint8_t> bytes, bool use_accel,
                                                    std::string_view label, std::optional<unsigned> intra_threads) {
    fmt::print(stderr, "[diag] load_rtdetr_from_bytes: {} bytes, building session …\n", bytes.size());
    auto t = Clock::now();
    auto b = TRY(build_session_with_threads(use_accel, detector_threads(intra_threads), label));
    fmt::print(stderr, "[diag] load_rtdetr_from_bytes: session builder ready in {:.3}, committing from memory …\n",
               since(t));
    t = Clock::now();
    auto s = b.commit_from_memory(bytes);
    // Comes after the commit, which reads the buffer, and before the error check, so a failed
    // commit clears the bytes as well.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!s) return std::unexpected(std::move(s).error().context("load detector from bytes"));
    fmt::print(stderr, "[diag] load_rtdetr_from_bytes: commit_from_memory done in {:.3}\n", since(t));
    return s;
}

// ------------------------------------------------------------------ accelerators

namespace {
std::mutex g_accel_mu;
// Callers must hold g_accel_mu. The transparent comparison lets accelerator look up a string_view
// without building a string.
std::map<std::string, std::string, std::less<>>& accelerators() {
    static std::map<std::string, std::string, std::less<>> m;
    return m;
}
}  // namespace

std::optional<std::string> accelerator(std::string_view label) {
    std::lock_guard lock(g_accel_mu);
    auto it = accelerators().find(label);
    if (it == accelerators().end()) return std::nullopt;
    // Returns a copy, since another thread may replace the entry once the lock is released.
    return it->second;
}

// The last call for a label wins, which is how a fallback note replaces the entry made while
// building the session.
void record_accelerator(std::string_view label, std::string_view accel) {
    std::lock_guard lock(g_accel_mu);
    accelerators()[std::string(label)] = std::string(accel);
}

void note_accelerator_fallback(std::string_view label, std::string_view accel) { record_accelerator(label, accel); }

// ------------------------------------------------------------------ packs

namespace {

// Line ends and spaces are trimmed at the end only, as a key file often closes with a newline.
// Exactly 64 digits must remain; two digits make one byte, so "1f" gives 1 * 16 + 15 = 31.
std::optional<PackKey> key_from_hex(std::string_view hex) {
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.remove_suffix(1);
    if (hex.size() != 64) return std::nullopt;
    PackKey k{};
    for (size_t i = 0; i < 32; ++i) {
        int hi = taxonomy::hex_digit(hex[2 * i]), lo = taxonomy::hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        k[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return k;
}

}  // namespace

// The environment variable takes precedence over the key file. If it is set but malformed, that is
// an error and the file is not tried; an empty value counts as unset.
Result<PackKey> detector_pack_key() {
    if (const char* v = std::getenv("QUILLO_MODEL_PACK_KEY"); v && *v) {
        if (auto k = key_from_hex(v)) return *k;
        return fail("QUILLO_MODEL_PACK_KEY is not 64 hexadecimal digits");
    }
    auto file = config::resources_root() / "model-pack.key";
    std::error_code ec;
    if (!fs::exists(file, ec))
        return fail("no model pack key configured (QUILLO_MODEL_PACK_KEY or {})", file.string());
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(std::move(bytes).error().context("read model pack key"));
    std::optional<PackKey> k;
    // The size decides the format: exactly 32 bytes are taken as the raw key, other sizes are read
    // as hex text. 64 digits and a newline make 65 bytes and pass after trimming.
    if (bytes->size() == 32) {
        k.emplace();
        std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(k->data()));
    } else {
        k = key_from_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    // The file's bytes are cleared before the check below, so a malformed key file is wiped from
    // memory too.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!k) return fail("{} holds neither 32 bytes nor 64 hexadecimal digits", file.string());
    return *k;
}

// The blob is a 12-byte nonce, the ciphertext and a 16-byte tag, so 1000 bytes hold 972 bytes of
// model. A blob of exactly 28 bytes has an empty ciphertext and, if its tag matches, gives an
// empty result.
Result<std::vector<std::uint8_t>> decrypt(const PackKey& key, std::span<const std::uint8_t> blob) {
    constexpr size_t kNonce = 12, kTag = 16;
    if (blob.size() < kNonce + kTag) return fail("blob too short: {} bytes", blob.size());
    auto nonce = blob.first(kNonce);
    auto sealed = blob.subspan(kNonce);
    auto cipher = sealed.first(sealed.size() - kTag);
    auto tag = sealed.last(kTag);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return fail("AES-GCM decrypt: cannot create cipher context");
    // The order counts: the cipher is chosen first, then the nonce length, and the key and nonce
    // go in last, when that length is known.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return fail("AES-GCM decrypt: cipher set-up failed");
    std::vector<std::uint8_t> plain(cipher.size());
    size_t done = 0;
    // EVP lengths are int: feed large models in slices.
    constexpr size_t kSlice = 1 << 30;
    // GCM yields as many bytes as it takes in, so done serves as the offset into both buffers. A
    // slice of 2^30 bytes fits in an int.
    while (done < cipher.size()) {
        int n = static_cast<int>(std::min(kSlice, cipher.size() - done));
        int out = 0;
        if (EVP_DecryptUpdate(ctx.get(), plain.data() + done, &out, cipher.data() + done, n) != 1) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return fail("AES-GCM decrypt: aead::Error");
        }
        done += static_cast<size_t>(out);
    }
    std::array<std::uint8_t, kTag> t{};
    std::copy(tag.begin(), tag.end(), t.begin());
    int fin = 0;
    // The expected tag must be set before the final call, because that call does the comparison.
    // It adds no bytes in GCM, so plain already has its full size.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), t.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + done, &fin) != 1) {
        // Nothing of an unauthenticated plaintext leaves this function.
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("AES-GCM decrypt: aead::Error");
    }
    return plain;
}

Result<std::vector<std::uint8_t>> load_encrypted_model(const fs::path& path, const PackKey& key) {
    fmt::print(stderr, "[diag] load_encrypted_model: reading {} …\n", path.string());
    auto t = Clock::now();
    auto blob = read_file(path);
    if (!blob) return std::unexpected(std::move(blob).error().context(fmt::format("read model pack {}", path.string())));
    fmt::print(stderr, "[diag] load_encrypted_model: read {} bytes in {:.3}, decrypting …\n", blob->size(), since(t));
    t = Clock::now();
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
    auto plain = decrypt(key, bytes);
    fmt::print(stderr, "[diag] load_encrypted_model: decrypt finished in {:.3}, ok={}\n", since(t),
               plain.has_value());
    // A wrong key and a damaged file both fail the tag check and cannot be told apart, so the
    // message names both.
    if (!plain)
        return std::unexpected(std::move(plain).error().context(
            fmt::format("decrypt model pack {} (wrong key, or truncated download?)", path.string())));
    return plain;
}

}  // namespace quillo_core::inference
