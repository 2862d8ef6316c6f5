/*
 * Chooses the compute units a Core ML model is loaded with, and decides whether an encrypted model
 * may use the Neural Engine. Environment overrides come first, then the verdict for encrypted
 * models, then the default for the model's role. Verdicts come from a probe that compares a GPU
 * and a Neural Engine prediction on a separate thread, and are kept in a process-wide map under
 * one mutex. The probe has to run before units are chosen, because an encrypted model without a
 * verdict is kept on CPU and GPU. The remaining functions describe the system and this policy as
 * text.
 */
#include "core/inference/compute_units.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/support/config.h"
#include "core/inference/coreml_session.h"
#include "core/models/manifest.h"
#include "core/text/text.h"

namespace quillo_core::inference {

namespace fs = std::filesystem;

namespace {

// Vector lengths and top scores up to this size are treated as zero, so they are never used as
// divisors.
constexpr float kEps = 1.1920929e-7f;

std::mutex g_verdict_mu;
// Callers must hold g_verdict_mu for as long as they use the returned reference.
std::map<std::string, AneVerdict>& verdicts() {
    static std::map<std::string, AneVerdict> m;
    return m;
}

void record_verdict(const fs::path& path, const AneVerdict& v) {
    std::lock_guard lock(g_verdict_mu);
    // The key is the path text as given, so two spellings of the same file have separate verdicts.
    // A later verdict replaces an earlier one.
    verdicts()[path.string()] = v;
}

std::optional<std::string> env_text(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<int> env_override(std::string_view model_name) {
    // The model's own variable wins over the general one, for example
    // QUILLO_COREML_UNITS_ENCODER=gpu. A variable that is set but empty or unrecognised still
    // counts as an override and selects all units.
    if (auto v = env_text("QUILLO_COREML_UNITS_" + taxonomy::ascii_upper(model_name))) return compute_units_from(*v);
    if (auto v = env_text("QUILLO_COREML_UNITS")) return compute_units_from(*v);
    return std::nullopt;
}

int role_default(std::string_view model_name) {
    // The comparison ignores ASCII case, so the upper-case labels used by the policy summary get
    // the same default as a lower-case name.
    return taxonomy::iequals_ascii(model_name, "encoder") ? kUnitsCpuAndGpu : kUnitsAll;
}

std::string file_name_of(const fs::path& p) {
    return p.has_filename() ? p.filename().string() : p.string();
}

// One run of the probe: load on `units`, predict, keep the output.
Result<std::vector<float>> probe_run(const fs::path& path, const AneProbeSpec& spec, int units) {
    auto session = TRY(CoreMLSession::load_units(path, units));
    // Written before the prediction starts, so that a call that never returns still leaves a line
    // naming the units it was using.
    applog::durable(fmt::format("coreml ane probe: predicting on {} for {}", compute_units_name(units),
                                file_name_of(path)));
    auto t0 = std::chrono::steady_clock::now();
    auto out = session.run_one(spec.input_name, spec.input_values, spec.input_shape, spec.output_name);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    applog::durable(fmt::format("coreml ane probe: {} predict {} in {}ms", compute_units_name(units),
                                out ? "ok" : "FAILED", ms.count()));
    if (!out) return std::unexpected(std::move(out).error());
    return std::move(out->values);
}

AneVerdict run_ane_probe(const fs::path& path, const AneProbeSpec& spec) {
    // The GPU output is the reference. If it cannot be produced, the Neural Engine is refused
    // without being tried.
    auto gpu = probe_run(path, spec, kUnitsCpuAndGpu);
    if (!gpu)
        return AneVerdict::refuse(
            fmt::format("GPU reference run failed, cannot compare: {}", gpu.error().to_string()));
    auto ane = probe_run(path, spec, kUnitsCpuAndAne);
    if (!ane) return AneVerdict::refuse(fmt::format("ANE run failed: {}", ane.error().to_string()));
    if (auto why = verdict_from_outputs(*gpu, *ane, spec.compare_as_embedding)) return AneVerdict::refuse(*why);
    return AneVerdict::allow();
}

}  // namespace

int compute_units_from(std::optional<std::string_view> text) {
    if (!text) return kUnitsAll;
    // Matching is exact and case-sensitive: "GPU" is not recognised and falls through to all
    // units.
    if (*text == "cpu") return kUnitsCpu;
    if (*text == "gpu" || *text == "cpu_and_gpu") return kUnitsCpuAndGpu;
    if (*text == "ane" || *text == "cpu_and_ane") return kUnitsCpuAndAne;
    return kUnitsAll;
}

int compute_units_for(std::string_view model_name) {
    if (auto o = env_override(model_name)) return *o;
    return role_default(model_name);
}

int compute_units_for_model(std::string_view model_name, const fs::path& model_path) {
    // An override is returned before the verdict is consulted, so it can put even a refused
    // encrypted model on the Neural Engine.
    if (auto o = env_override(model_name)) return *o;
    if (ane_must_be_avoided(model_path)) return kUnitsCpuAndGpu;
    return role_default(model_name);
}

bool ane_must_be_avoided(const fs::path& model_path) {
    if (!is_encrypted_model_path(model_path)) return false;
    auto v = recorded_ane_verdict(model_path);
    // A missing verdict counts like a refusal; only a recorded approval lifts the restriction.
    return !(v && v->allowed);
}

std::optional<AneVerdict> recorded_ane_verdict(const fs::path& model_path) {
    std::lock_guard lock(g_verdict_mu);
    auto it = verdicts().find(model_path.string());
    if (it == verdicts().end()) return std::nullopt;
    return it->second;
}

void clear_ane_verdicts_for_tests() {
    std::lock_guard lock(g_verdict_mu);
    verdicts().clear();
}

AneVerdict probe_encrypted_ane(const fs::path& model_path, const AneProbeSpec& spec,
                               std::chrono::milliseconds timeout) {
    // Unencrypted models pass without a probe, and nothing is recorded for them.
    if (!is_encrypted_model_path(model_path)) return AneVerdict::allow();
    // A recorded refusal is returned as readily as an approval, so a later call does not probe
    // that path again.
    if (auto v = recorded_ane_verdict(model_path)) return *v;

    // The value count must equal the product of the shape: 1 x 3 x 224 x 224 needs 150,528 values.
    // An empty shape expects one.
    std::uint64_t expected = 1;
    for (auto d : spec.input_shape) expected *= d;
    AneVerdict verdict;
    if (spec.input_values.size() != expected) {
        verdict = AneVerdict::refuse(fmt::format("probe input is {} values but the model takes {} — refusing to guess",
                                                 spec.input_values.size(), expected));
    } else {
        // The promise is shared because the detached thread may outlive this call after a timeout.
        // For the same reason the thread works on its own copies of the path and the spec.
        auto promise = std::make_shared<std::promise<AneVerdict>>();
        auto future = promise->get_future();
        try {
            std::thread([promise, model_path, spec]() mutable {
                pthread_setname_np(pthread_self(), "quillo-aneprobe");
                // An exception leaving a thread function would terminate the process, so both
                // kinds are caught and logged here.
                try {
                    promise->set_value(run_ane_probe(model_path, spec));
                } catch (const std::exception& e) {
                    applog::durable(fmt::format("coreml ane probe thread failed: {}", e.what()));
                } catch (...) {
                    applog::durable("coreml ane probe thread failed");
                }
            }).detach();
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            // A timeout only ends the waiting. The thread keeps running, and a verdict it delivers
            // later is not recorded.
            if (future.wait_for(timeout) != std::future_status::ready) {
                verdict = AneVerdict::refuse(fmt::format("no answer within {}s — treated as a CoreML hang", secs));
            } else {
                try {
                    verdict = future.get();
                } catch (...) {  // the thread ended without an answer
                    verdict = AneVerdict::refuse(
                        fmt::format("no answer within {}s — treated as a CoreML hang", secs));
                }
            }
        } catch (const std::system_error& e) {
            // Reached when the system refuses to start the thread; this too becomes a refusal
            // rather than an error for the caller.
            verdict = AneVerdict::refuse(fmt::format("could not spawn probe thread: {}", e.what()));
        }
    }
    applog::durable(fmt::format("coreml ane probe: model={} verdict={} ({})", file_name_of(model_path),
                                verdict.allowed ? "ANE allowed" : "ANE refused",
                                verdict.allowed ? "ANE agrees with GPU" : verdict.reason));
    // Every outcome from the size check onward is stored, timeouts included, so a slow first probe
    // keeps the model off the Neural Engine for the rest of the process unless an override
    // applies.
    record_verdict(model_path, verdict);
    return verdict;
}

std::optional<std::string> verdict_from_outputs(const std::vector<float>& g, const std::vector<float>& a,
                                                bool compare_as_embedding) {
    if (g.empty() || g.size() != a.size())
        return fmt::format("ANE output not comparable to GPU (gpu {} values, ane {} values)", g.size(), a.size());
    // Checked before any comparison, because every ordering test against NaN is false and could
    // hide a broken output.
    for (size_t i = 0; i < g.size(); ++i)
        if (!std::isfinite(g[i]) || !std::isfinite(a[i])) return std::string("non-finite value in a model output");
    if (compare_as_embedding) {
        float dot = 0, ng = 0, na = 0;
        for (size_t i = 0; i < g.size(); ++i) {
            dot += g[i] * a[i];
            ng += g[i] * g[i];
            na += a[i] * a[i];
        }
        ng = std::sqrt(ng);
        na = std::sqrt(na);
        // Besides zero vectors this catches overflow: finite values near 1e20 square to infinity
        // in single precision.
        if (ng <= kEps || na <= kEps || !std::isfinite(ng) || !std::isfinite(na))
            return std::string("embedding has no magnitude to compare");
        float cos = dot / (ng * na);
        if (!std::isfinite(cos))
            return std::string("embedding has no magnitude to compare");
        // Cosine compares direction only, so an output scaled by a positive factor still agrees.
        // For (3, 4) against (4, 3) the dot product is 24 and both lengths are 5, giving 0.96,
        // which is refused.
        if (cos >= 0.995f) return std::nullopt;
        return fmt::format("ANE embedding cosine {:.5f} vs GPU — below the {} floor", cos, 0.995);
    }
    auto argmax = [](const std::vector<float>& v) {
        size_t best = 0;
        // The strict comparison keeps the first of equal maxima. Index 0 is valid because empty
        // outputs were rejected above.
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i] > v[best]) best = i;
        return best;
    };
    size_t gi = argmax(g), ai = argmax(a);
    float gmax = g[gi], amax = a[ai];
    if (g.size() > 1 && gi != ai)
        return fmt::format("ANE picked a different top detection: index {} (score {:.4f}) vs GPU index {} (score {:.4f})",
                           ai, amax, gi, gmax);
    // Must come before the division by gmax below.
    if (std::fabs(gmax) <= kEps)
        return std::string("GPU top score is ~0 — the reference image produced no detection to compare");
    // The difference is relative to the GPU score: 0.80 against 0.74 is 7.5% and passes, 0.80
    // against 0.70 is 12.5% and is refused.
    float d = std::fabs((gmax - amax) / gmax);
    if (d <= 0.1f) return std::nullopt;
    return fmt::format("ANE top score {:.4f} vs GPU {:.4f} — {:.1f}% apart, over the {:.0f}% limit", amax, gmax,
                       d * 100.0f, 10.0);
}

std::optional<std::string> macos_product_version() {
    // Only macOS answers "kern.osproductversion"; this build runs elsewhere.
    return std::nullopt;
}

std::optional<std::uint32_t> major_version_of(std::string_view version) {
    auto head = version.substr(0, version.find('.'));
    if (!head.empty() && head.front() == '+') head.remove_prefix(1);
    // At most nine digits are accepted, so the largest value, 999,999,999, fits in 32 bits.
    // "15.3.1" gives 15, while an empty head, a lone "+" or a non-digit gives none.
    if (head.empty() || head.size() > 9) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : head) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

std::optional<std::uint32_t> macos_major_version() {
    auto v = macos_product_version();
    if (!v) return std::nullopt;
    return major_version_of(*v);
}

std::string describe_system(std::string_view sysname, std::string_view release, std::string_view machine,
                            std::string_view cpuinfo) {
    // The processor's own name: x86 kernels give "model name", older ARM
    // ones "Hardware" or "Processor". The first such line names them all.
    std::string processor;
    // The order of the keys decides, not the order of the lines: a "model name" further down beats
    // a "Hardware" above it.
    for (const char* key : {"model name", "Hardware", "Processor"}) {
        std::string_view rest = cpuinfo;
        while (!rest.empty() && processor.empty()) {
            const auto eol = rest.find('\n');
            std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            const auto colon = line.find(':');
            // The key must match exactly, including case, so the numbered "processor : 0" lines of
            // x86 are not taken for "Processor". A matching line with a blank value leaves the
            // name empty and the search goes on.
            if (colon == std::string_view::npos || taxonomy::trim_ascii(line.substr(0, colon)) != key) continue;
            processor = std::string(taxonomy::trim_ascii(line.substr(colon + 1)));
        }
        if (!processor.empty()) break;
    }
    std::string system = taxonomy::trim_ascii(sysname).empty() ? std::string("unknown system")
                                                           : std::string(taxonomy::trim_ascii(sysname));
    if (!taxonomy::trim_ascii(release).empty()) system += " " + std::string(taxonomy::trim_ascii(release));
    std::string cpu(taxonomy::trim_ascii(machine));
    if (!processor.empty()) cpu = cpu.empty() ? processor : cpu + ", " + processor;
    // The parentheses are dropped when both machine and processor are unknown.
    return cpu.empty() ? system : fmt::format("{} ({})", system, cpu);
}

std::string system_description() {
    struct utsname u {};
    std::string sysname, release, machine;
    // If uname fails the three texts stay empty and the description starts with "unknown system".
    // An unreadable cpuinfo likewise reads as empty text and only drops the processor.
    if (::uname(&u) == 0) {
        sysname = u.sysname;
        release = u.release;
        machine = u.machine;
    }
    std::ifstream in("/proc/cpuinfo");
    const std::string cpuinfo{std::istreambuf_iterator<char>(in), {}};
    return describe_system(sysname, release, machine, cpuinfo);
}

std::string coreml_compute_policy_summary() {
    using models::Backend;
    using models::Role;
    std::string out = fmt::format("{}; CoreML compute units:", system_description());
    auto folder = config::resources_root() / "models";
    std::set<std::string> listed;
    for (const auto& r : models::ModelManifest::embedded().resources) {
        if (r.backend != Backend::CoreML) continue;
        const char* label = nullptr;
        switch (r.role) {
            case Role::Detector: label = "DETECTOR"; break;
            case Role::Encoder: label = "ENCODER"; break;
            case Role::EyeDetector: label = "EYE_DETECTOR"; break;
            case Role::FocusMask: label = "FOCUS_MASK"; break;
            default: break;
        }
        if (!label) continue;
        auto path = r.dest(folder);
        std::error_code ec;
        // The error-code overload makes a file system error count as not installed instead of
        // throwing. The set then lists a path shared by several manifest entries just once.
        if (!fs::exists(path, ec) || !listed.insert(path.string()).second) continue;
        bool enc = is_encrypted_model_path(path);
        std::string note;
        if (enc) {
            auto v = recorded_ane_verdict(path);
            // Without an override, "not-probed" goes together with CPU and GPU in the same entry,
            // as the missing verdict keeps the model off the Neural Engine.
            if (!v) note = " ane_probe=not-probed";
            else note = fmt::format(" ane_probe=\"{}\"", v->allowed ? "ANE agrees with GPU" : v->reason);
        }
        // The label serves as the model name here, so it also selects the override variable, such
        // as QUILLO_COREML_UNITS_EYE_DETECTOR.
        out += fmt::format(" [{} {} encrypted={} -> {}{}]", label, r.install_as, enc ? "yes" : "no",
                           compute_units_name(compute_units_for_model(label, path)), note);
    }
    if (listed.empty()) out += " (no CoreML models installed yet — policy applied per model at load time)";
    return out;
}

}  // namespace quillo_core::inference
