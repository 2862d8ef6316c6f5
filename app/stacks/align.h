// The alignment pass: the boxes of every burst stack followed from frame to
// frame, each track's averaged embedding ranked once, and the ranking
// proposed in `candidates_geo` of the track's unreviewed boxes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/stacks/stacks_context.h"
#include "core/inference/detector.h"
#include "core/recognition/bioclip/engine.h"
#include "core/stacks/bursts.h"
#include "core/stacks/stack_species/stack_species.h"

namespace quillo_tauri::server::stacks {

struct Plan {
    // Embeddings recomputed from thumbnails during the pass.
    std::vector<std::pair<std::int64_t, std::vector<float>>> recomputed;
    // Detection id -> the text to write; none when it is stored already.
    std::map<std::int64_t, std::optional<std::string>> updates;
    // Every box of every stack photo the pass examined.
    std::set<std::int64_t> seen;
    // The `candidates_geo` each box of `updates` held when it was read: a
    // proposal is written only over that same text.
    std::map<std::int64_t, std::optional<std::string>> read_geo;
    // False once any read of the pass failed: nothing may then be taken as
    // absent (no mark cleared, no embedding pruned).
    bool complete = true;
};

// Re-encodes the crop of a box from its photo's thumbnail, keeping at most
// 32 decoded thumbnails. Used by one thread at a time.
class ThumbEncoder {
public:
    ThumbEncoder(std::filesystem::path thumbnails_dir, std::shared_ptr<const quillo_core::bioclip::BioclipEngine> engine)
        : dir_(std::move(thumbnails_dir)), engine_(std::move(engine)) {}

    std::optional<std::vector<float>> encode(const std::string& lr_id, const std::optional<std::string>& stored_path,
                                             const quillo_core::stack_species::Corners& box);

private:
    std::filesystem::path dir_;
    std::shared_ptr<const quillo_core::bioclip::BioclipEngine> engine_;
    std::unordered_map<std::string, std::optional<quillo_core::inference::RgbaImage>> cache_;
};

// What the pass would write for the stacks, without writing.
Plan plan_stack_species(const StacksContext& ctx, std::span<const quillo_core::bursts::Stack> stacks,
                        const quillo_core::bioclip::BioclipEngine& engine, ThumbEncoder& encoder, float threshold);

// What a pass reads before its plan: the marked boxes and the stored
// embeddings (only these may be pruned), and whether both reads succeeded.
struct PassSnapshot {
    std::vector<std::int64_t> marked;
    std::vector<std::int64_t> stored;
    bool ok = true;
};

// The pass's writes under the writer: the plan's proposals (none when
// stacks are off), the marks that no longer apply, the recomputed
// embeddings and the prune. The number of rows changed.
std::uint64_t write_plan(const StacksContext& ctx, const std::optional<Plan>& plan, const PassSnapshot& snapshot);

// One pass; the number of rows it changed. Runs on the pass's own thread.
std::uint64_t align_stacks(const StacksContext& ctx);

// Starts the pass on a thread of its own ("stack-align"), which clears
// `align_running` when it ends, whatever happens.
void spawn_align(const StacksContext& ctx);

}  // namespace quillo_tauri::server::stacks
