// One species for the frames of a burst stack: every animal box followed
// from frame to frame (a track), the stored embeddings of a track's boxes
// averaged, and the average ranked once. The planning only: nothing here
// writes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/duckdb.h"
#include "core/recognition/bioclip/engine.h"
#include "core/support/error.h"

namespace quillo_core::stack_species {

using Corners = std::array<float, 4>;  // x1, y1, x2, y2

// One animal box of a stack member.
struct MemberDet {
    std::string candidates;                   // its own candidate list; "[]" when none
    std::optional<std::vector<float>> embedding;
    std::int64_t id = 0;
    std::int64_t image_id = 0;
    Corners bbox{};
    bool manual = false;
};

// A track while it is built.
struct BoxTrack {
    std::optional<std::pair<std::size_t, Corners>> prev;  // second-to-last box
    std::vector<std::size_t> members;                     // indices into the boxes
    std::size_t last_frame = 0;
    Corners last_box{};
};

// What becomes of one track.
struct TrackPlan {
    enum class Kind { Single, Held, Mean };
    Kind kind = Kind::Single;
    std::vector<std::size_t> members;
    bool operator==(const TrackPlan&) const = default;
};

// The boxes of the photos (by images.id), ordered by photo then id, each
// with its stored embedding when one decodes.
Result<std::vector<MemberDet>> member_dets(db::Connection& conn, std::span<const std::int64_t> image_ids);

// 1 + IoU for boxes overlapping by 0.15 or more; else a closeness of the
// centres that reaches 0 two mean sizes apart.
float link_score(const Corners& a, const Corners& b);

// How badly box `c` at frame `f` continues a track whose last box is `last`
// (and whose box before that is `prev`).
float gap_inconsistency(const std::optional<std::pair<std::size_t, Corners>>& prev,
                        const std::pair<std::size_t, Corners>& last, const Corners& c, std::size_t f);

// The one-to-one matching of boxes (rows) to tracks (columns, at most 12)
// with the greatest sum of scores above 0: per box the track it takes, or
// -1. Ties leave a box unmatched, then prefer the earlier column.
std::vector<int> best_matching(const std::vector<std::vector<float>>& score, std::size_t tracks);

// The tracks of the frames (photo ids in order); none when the stack is
// too crowded to track.
std::optional<std::vector<TrackPlan>> plan_tracks(std::span<const std::int64_t> frames,
                                                  std::span<const MemberDet> boxes);

// The unit vector along the sum; none for no vectors, empty or unequal
// lengths, or a zero or non-finite norm.
std::optional<std::vector<float>> mean_embedding(std::span<const std::vector<float>> vectors);

// Each ranked result's confidence: its mean confidence over the views (the
// members' own candidate lists), 0 where a view lacks it.
void confidence_from_views(std::span<bioclip::SpeciesResult> results, std::span<const std::string> views);

// The label of the first candidate of a JSON array text.
std::optional<std::string> top_label(std::string_view candidates);

// "7,12"; "NULL" for none.
std::string id_list(std::span<const std::int64_t> ids);

}  // namespace quillo_core::stack_species
