/*
 * Turns a model path into a ready inference session, falling through backends in a fixed order. A
 * Core ML path is tried as Core ML only with acceleration on; otherwise, or when that load fails,
 * `onnx_twin` supplies a replacement path for the ONNX Runtime half of `load`. That half also
 * takes plain ONNX paths directly, and retries on the CPU when no accelerated builder can be made.
 */
#include "core/quality/quality_session.h"

#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/inference/compute_units.h"
#include "core/models/manifest.h"

namespace quillo_core::quality_session {

namespace fs = std::filesystem;

// The file name is the manifest key, so a renamed model has no twin. The backend is checked
// because the pick for a role need not be ONNX.
std::optional<fs::path> onnx_twin(const fs::path& coreml_path) {
    const auto manifest = models::ModelManifest::embedded();
    const auto* spec = manifest.spec_for_install_as(coreml_path.filename().string());
    if (!spec) return std::nullopt;
    const auto* onnx = manifest.optional_backend_pick(spec->role, false);
    if (!onnx || onnx->backend != models::Backend::Onnx) return std::nullopt;
    fs::path twin = coreml_path.parent_path() / onnx->install_as;
    std::error_code ec;
    // With `ec`, a file that is absent or cannot be examined counts as no twin instead of
    // throwing.
    if (!fs::is_regular_file(twin, ec)) return std::nullopt;
    return twin;
}

Result<inference::ModelSession> load(const fs::path& given, bool accelerate, std::string_view tag) {
    fs::path path = given;
    if (inference::is_coreml_path(path)) {
        std::optional<Error> coreml_error;
        if (accelerate) {
            const int units = inference::compute_units_for_model(tag, path);
            auto cm = inference::CoreMLSession::load_units(path, units);
            if (cm) return inference::ModelSession(std::make_shared<inference::CoreMLSession>(std::move(*cm)));
            // Kept so that, without a twin, the caller gets the Core ML cause; it stays empty when
            // acceleration is off.
            coreml_error = std::move(cm).error();
        }
        auto twin = onnx_twin(path);
        if (!twin) {
            if (coreml_error)
                return std::unexpected(std::move(*coreml_error).context(fmt::format("chargement du modèle {}", tag)));
            return fail("chargement du modèle {}: {}: modèle Core ML sans jumeau ONNX installé", tag, path.string());
        }
        applog::durable(fmt::format("[focus] {}: {} indisponible ({}), jumeau ONNX {}", tag, path.filename().string(),
                                    coreml_error ? coreml_error->to_string() : "accélération coupée",
                                    twin->filename().string()));
        path = *twin;
    }

    const unsigned threads = inference::detector_intra_threads(inference::usable_cores());
    auto builder = inference::build_session_with_threads(accelerate, threads, tag);
    if (!builder && accelerate) {
        // No accelerated execution provider in this runtime: the CPU runs it.
        applog::durable(fmt::format("[focus] {}: fournisseur accéléré indisponible ({}), CPU",
                                    tag, builder.error().to_string()));
        // Overwrites the first error, so a failure reported below is the CPU builder's.
        builder = inference::build_session_with_threads(false, threads, tag);
        if (builder) inference::note_accelerator_fallback(tag, "CPU");
    }
    if (!builder) return std::unexpected(std::move(builder).error().context("constructeur de session"));
    // A failure here is returned as is: the CPU retry covers building the session options, not
    // loading the file.
    return TRY_CTX(fmt::format("chargement du modèle {}: {}", tag, path.string()), builder->commit_from_file(path));
}

}  // namespace quillo_core::quality_session
