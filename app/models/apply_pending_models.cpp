/*
 * Puts staged model downloads in place while the classifier may be running. The list of staged
 * files is read, the index shards among them are checked, and then all staged files are moved,
 * inside the engine's own replacement step when shards are to be swapped under a live engine. The
 * pool entry point wraps the same work for callers that must not wait.
 */
#include "app/models/apply_pending_models.h"

#include <fmt/format.h>

#include "app/runtime/blocking_pool.h"
#include "app/models/species_slot.h"
#include "app/models/models_context.h"
#include "core/support/applog.h"
#include "core/recognition/bioclip/index.h"
#include "core/support/config.h"
#include "core/models/install.h"
#include "core/support/best_effort.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace fs = std::filesystem;
using quillo_core::applog::durable;
using quillo_core::Result;
using quillo_core::taxonomy::iequals_ascii;

namespace {

// The staged files that are index shards (by the name they will take).
std::vector<fs::path> staged_shards(const std::vector<fs::path>& pending) {
    std::vector<fs::path> out;
    for (const auto& p : pending) {
        const std::string name = p.filename().string();
        // The type shows only once the staging suffix is cut off: "birds.usearch" plus the suffix
        // gives back ".usearch". Names passed in must end with that suffix.
        const fs::path target = name.substr(0, name.size() - quillo_core::models::kPendingSuffix.size());
        if (iequals_ascii(target.extension().string(), ".usearch")) out.push_back(p);
    }
    return out;
}

}  // namespace

Result<> apply_staged_index_files(std::span<const fs::path> staged, const std::shared_ptr<quillo_core::bioclip::BioclipEngine>& engine,
                                  const std::optional<fs::path>& index_dir, const fs::path& models_dir,
                                  std::chrono::nanoseconds wait) {
    // Checks every shard before any move, so one unreadable shard holds back the whole batch,
    // other models included.
    for (const auto& f : staged) {
        if (auto checked = quillo_core::bioclip::check_index_file(f); !checked)
            return quillo_core::fail("{} illisible, laissé en attente : {}", f.string(), checked.error().to_string());
    }
    if (engine && index_dir && !staged.empty()) {
        // The move is handed over as a callback so that the engine decides when it runs; it moves
        // everything staged, not just the shards. Without staged shards the engine is left alone.
        TRY(engine->replace_index_files(*index_dir, wait, [&] { quillo_core::models::apply_pending(models_dir); }));
        return {};
    }
    quillo_core::models::apply_pending(models_dir);
    return {};
}

Result<> apply_pending_models_now(const ModelsContext& state, const fs::path& models_dir) {
    const auto pending = quillo_core::models::pending_in(models_dir);
    if (pending.empty()) return {};
    const auto shards = staged_shards(pending);
    auto engine = current_engine(*state.species);
    auto index_dir = state.species->index_dir.get();
    auto applied = apply_staged_index_files(shards, engine, index_dir, models_dir);
    if (!applied) durable(fmt::format("[models] pose à chaud impossible : {}", applied.error().to_string()));
    return applied;
}

void apply_pending_models(const ModelsContext& state) {
    const fs::path models_dir = quillo_core::config::models_cache_dir();
    if (quillo_core::models::pending_in(models_dir).empty()) return;
    // `state` and `models_dir` are copied, since the caller may be gone when the job runs. The job
    // lists the staged files again and does nothing if they were applied meanwhile.
    state.blocking->spawn([state, models_dir] {
        try {
            // Its failure is logged where it happens.
            (void)apply_pending_models_now(state, models_dir);
        } catch (...) {
            quillo_core::log_caught("[models] pose à chaud interrompue");
        }
    });
}

}  // namespace quillo_tauri::server
