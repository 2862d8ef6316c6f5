/*
 * Follows each animal through the frames of a burst so that its views can share one species. The
 * detections are loaded with their stored embeddings, then boxes are linked frame by frame into
 * tracks by solving a small assignment problem over geometric scores. Each track becomes a plan
 * whose members are indexes into the given boxes, so that sequence must keep its order while plans
 * are in use. Separate helpers average embeddings into a unit vector and average confidences over
 * the single views.
 */
#include "core/stacks/stack_species/stack_species.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/stacks/stack_species/embeddings.h"
#include "core/text/text.h"

namespace quillo_core::stack_species {

using nlohmann::json;

namespace {

// Also bounds the work of best_matching, whose tables have 2^tracks columns: 12 tracks give 4096,
// and each further track doubles that.
constexpr std::size_t kMaxBoxes = 12;   // per frame, and tracks per frame
// The difference of frame indexes, so a track last seen in frame 2 can still be continued in frame
// 5 but not in frame 6.
constexpr std::size_t kMaxReach = 3;    // frames a track stays active
// The highest gap_inconsistency at which a track may be resumed after a skipped frame.
constexpr float kMaxGap = 1.8f;

float width(const Corners& b) { return b[2] - b[0]; }
float height(const Corners& b) { return b[3] - b[1]; }
std::pair<float, float> centre(const Corners& b) { return {(b[0] + b[2]) / 2, (b[1] + b[3]) / 2}; }

// Clamping the sides at 0 makes disjoint or merely touching boxes score 0, and two boxes without
// area give 0 instead of a division by zero.
float iou(const Corners& a, const Corners& b) {
    const float iw = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const float ih = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const float inter = iw * ih;
    const float area_a = std::max(width(a), 0.0f) * std::max(height(a), 0.0f);
    const float area_b = std::max(width(b), 0.0f) * std::max(height(b), 0.0f);
    const float uni = area_a + area_b - inter;
    return uni > 0 ? inter / uni : 0.0f;
}

// The name must end or be followed by a space or "(", so "Canis lupus familiaris" matches and a
// longer word starting with the same letters does not.
bool holds_wolf_line(std::string_view label) {
    constexpr std::string_view kWolf = "Canis lupus";
    if (!label.starts_with(kWolf)) return false;
    if (label.size() == kWolf.size()) return true;
    const char next = label[kWolf.size()];
    return next == ' ' || next == '(';
}

}  // namespace

std::string id_list(std::span<const std::int64_t> ids) {
    // Keeps "IN (...)" valid SQL for an empty list; comparing with NULL matches no row.
    if (ids.empty()) return "NULL";
    return fmt::format("{}", fmt::join(ids, ","));
}

Result<std::vector<MemberDet>> member_dets(db::Connection& conn, std::span<const std::int64_t> image_ids) {
    std::vector<MemberDet> out;
    if (image_ids.empty()) return out;
    const db::IntList images{{image_ids.begin(), image_ids.end()}};
    auto rows = TRY(TRY(conn.query("SELECT id, image_id, COALESCE(candidates, '[]'), COALESCE(manual, FALSE), "
                                   "COALESCE(bbox_x, 0), COALESCE(bbox_y, 0), COALESCE(bbox_w, 0), "
                                   "COALESCE(bbox_h, 0) FROM detections WHERE image_id IN (SELECT unnest(?)) "
                                   "ORDER BY image_id, id",
                                   db::params(images)))
                        .rows());
    for (const auto& r : rows) {
        const auto id = r.opt_i64(0), image = r.opt_i64(1);
        auto cands = r.opt_str(2);
        const auto manual = r.opt_bool(3);
        const auto x = r.opt_f64(4), y = r.opt_f64(5), w = r.opt_f64(6), h = r.opt_f64(7);
        if (!id || !image || !cands || !manual || !x || !y || !w || !h) continue;
        MemberDet d;
        d.candidates = std::move(*cands);
        d.id = *id;
        d.image_id = *image;
        // Turns position and size into the corners (left, top, right, bottom) the geometry here
        // expects.
        d.bbox = {float(*x), float(*y), float(*x + *w), float(*y + *h)};
        d.manual = *manual;
        out.push_back(std::move(d));
    }
    if (out.empty()) return out;
    db::IntList ids;
    ids.items.reserve(out.size());
    for (const auto& d : out) ids.items.push_back(d.id);
    auto stored = TRY(TRY(conn.query("SELECT detection_id, embedding FROM detection_embeddings "
                                     "WHERE detection_id IN (SELECT unnest(?)) AND model = ?",
                                     db::params(ids, std::string(kEmbeddingModel))))
                          .rows());
    std::unordered_map<std::int64_t, std::vector<float>> by_id;
    for (const auto& r : stored) {
        const auto id = r.opt_i64(0);
        const auto blob = r.opt_blob(1);
        if (!id || !blob) continue;
        // A blob that can't be decoded leaves its detection without an embedding, and plan_tracks
        // then passes over that box.
        if (auto v = decode_embedding(*blob)) by_id[*id] = std::move(*v);
    }
    for (auto& d : out)
        if (auto it = by_id.find(d.id); it != by_id.end()) d.embedding = it->second;
    return out;
}

// Finds the links with the highest total score, each track used at most once, and returns a track
// column or -1 per box. Taking the best pair first could lose: with scores {1.5, 1.4} and {1.3,
// 0}, linking box 0 to track 0 totals 1.5, but the picks {1, 0} total 2.7.
std::vector<int> best_matching(const std::vector<std::vector<float>>& score, std::size_t tracks) {
    const std::size_t n = score.size();
    // value[i][U]: the best sum for boxes i.. with the tracks of U used.
    const std::size_t subsets = std::size_t{1} << tracks;
    // The extra last row stays 0, the sum when no boxes are left. Rows are filled from the end
    // because each one reads the row after it.
    std::vector<std::vector<float>> value(n + 1, std::vector<float>(subsets, 0.0f));
    std::vector<std::vector<int>> choice(n, std::vector<int>(subsets, -1));
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t used = 0; used < subsets; ++used) {
            // Leaving the box unmatched first: a link must be strictly better.
            float best = value[i + 1][used];
            int pick = -1;
            for (std::size_t j = 0; j < tracks; ++j) {
                // A score of 0 means no link is allowed; the negated test rejects NaN as well.
                if (used & (std::size_t{1} << j) || !(score[i][j] > 0)) continue;
                const float v = score[i][j] + value[i + 1][used | (std::size_t{1} << j)];
                if (v > best) {
                    best = v;
                    pick = static_cast<int>(j);
                }
            }
            value[i][used] = best;
            choice[i][used] = pick;
        }
    std::vector<int> picks(n, -1);
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Replays the stored choices forwards, since the choice for a box depends on the tracks
        // taken by the boxes before it.
        picks[i] = choice[i][used];
        if (picks[i] >= 0) used |= std::size_t{1} << picks[i];
    }
    return picks;
}

// Scores overlapping boxes from 1.15 to 2 and others from 0 to 1 by distance, so real overlap
// beats mere nearness. Two 10 by 10 boxes with centres 10 apart get 1 - 0.5 * 10 / 10 = 0.5, and
// from 20 apart they get 0 and can't be linked.
float link_score(const Corners& a, const Corners& b) {
    const float overlap = iou(a, b);
    if (overlap >= 0.15f) return 1.0f + overlap;
    const float s = (std::max(width(a), height(a)) + std::max(width(b), height(b))) / 2;
    if (s <= 0) return 0.0f;
    const auto [ax, ay] = centre(a);
    const auto [bx, by] = centre(b);
    const float d = std::hypot(ax - bx, ay - by);
    return std::max(0.0f, 1.0f - 0.5f * d / s);
}

// Measures how badly box c in frame f fits a track after a gap; 0 is a perfect fit. It adds the
// change of area, the change of aspect ratio and the distance from the predicted centre.
float gap_inconsistency(const std::optional<std::pair<std::size_t, Corners>>& prev,
                        const std::pair<std::size_t, Corners>& last, const Corners& c, std::size_t f) {
    const auto [lf, lb] = last;
    auto [px, py] = centre(lb);
    if (prev && lf > prev->first) {
        const auto [qx, qy] = centre(prev->second);
        const float span = static_cast<float>(lf - prev->first);
        const float vx = (px - qx) / span, vy = (py - qy) / span;
        const float steps = std::max<float>(1.0f, f > lf ? static_cast<float>(f - lf) : 0.0f);
        // Assumes steady motion: a centre at x = 10 in frame 2 and x = 20 in frame 4 moves 5 per
        // frame, so frame 6 expects x = 30. Without an earlier sighting the last centre is the
        // prediction.
        px += vx * steps;
        py += vy * steps;
    }
    constexpr float kFloor = 0.000001f;
    // The floor keeps the divisions and logarithms below finite for boxes without width or height.
    const float cw = std::max(width(c), kFloor), ch = std::max(height(c), kFloor);
    const float lw = std::max(width(lb), kFloor), lh = std::max(height(lb), kFloor);
    const auto [cx, cy] = centre(c);
    // The logarithms treat growing and shrinking alike: doubling or halving both sides costs ln 4,
    // about 1.39, with no aspect change. The distance is divided by the mean longer side, so it
    // doesn't depend on the scale of the boxes.
    return std::abs(std::log((cw * ch) / (lw * lh))) + std::abs(std::log((cw / ch) / (lw / lh))) +
           std::hypot(cx - px, cy - py) / ((std::max(cw, ch) + std::max(lw, lh)) / 2);
}

// Expects the frames in shooting order, because gaps are counted in positions of this list. Manual
// boxes and boxes without an embedding end up in no plan; none is returned when the burst is too
// crowded to follow.
std::optional<std::vector<TrackPlan>> plan_tracks(std::span<const std::int64_t> frames,
                                                  std::span<const MemberDet> boxes) {
    // The boxes that can be tracked, per frame.
    std::vector<std::vector<std::size_t>> per_frame(frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f)
        for (std::size_t i = 0; i < boxes.size(); ++i)
            if (boxes[i].image_id == frames[f] && !boxes[i].manual && boxes[i].embedding) per_frame[f].push_back(i);

    // Flocks and dense groups are not tracked.
    std::size_t crowded = 0;
    for (const auto& list : per_frame) {
        if (list.size() > kMaxBoxes) return std::nullopt;
        std::size_t overlapping = 0;
        for (std::size_t a = 0; a < list.size(); ++a)
            for (std::size_t b = 0; b < list.size(); ++b)
                if (a != b && iou(boxes[list[a]].bbox, boxes[list[b]].bbox) > 0) {
                    ++overlapping;
                    // Each box counts once however many others it overlaps; four such boxes make
                    // the frame crowded.
                    break;
                }
        if (overlapping > 3) ++crowded;
    }
    // More than half the frames must be crowded: of 5 frames, 3 stop the tracking and 2 do not.
    if (2 * crowded > frames.size()) return std::nullopt;

    std::vector<BoxTrack> tracks;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto& list = per_frame[f];
        std::vector<std::size_t> active;
        // Every track here was last seen in an earlier frame, so the unsigned subtraction can't
        // wrap.
        for (std::size_t t = 0; t < tracks.size(); ++t)
            if (f - tracks[t].last_frame <= kMaxReach) active.push_back(t);
        // Most recently seen first, so the cut to kMaxBoxes drops the tracks unseen for longest,
        // and best_matching, which keeps the first of equal sums, favours recent ones.
        std::ranges::stable_sort(active, [&](std::size_t a, std::size_t b) {
            return tracks[a].last_frame > tracks[b].last_frame;
        });
        if (active.size() > kMaxBoxes) active.resize(kMaxBoxes);

        const std::size_t n = list.size(), k = active.size();
        std::vector<std::vector<float>> score(n, std::vector<float>(k, 0.0f));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < k; ++j) {
                const auto& t = tracks[active[j]];
                const auto& box = boxes[list[i]].bbox;
                // Between neighbouring frames the link score is enough; after a gap the box must
                // also fit the track's motion and shape.
                if (f - t.last_frame <= 1) {
                    score[i][j] = link_score(box, t.last_box);
                } else {
                    score[i][j] = gap_inconsistency(t.prev, {t.last_frame, t.last_box}, box, f) > kMaxGap
                                      ? 0.0f
                                      : link_score(box, t.last_box);
                }
            }

        const auto picks = best_matching(score, k);
        std::vector<std::size_t> fresh;
        for (std::size_t i = 0; i < n; ++i) {
            const int pick = picks[i];
            if (pick < 0) {
                fresh.push_back(list[i]);
                continue;
            }
            auto& t = tracks[active[pick]];
            // The old sighting must be saved before last_frame and last_box are overwritten, as
            // the pair gives the track its velocity.
            t.prev = std::pair{t.last_frame, t.last_box};
            t.last_frame = f;
            t.last_box = boxes[list[i]].bbox;
            t.members.push_back(list[i]);
        }
        // New tracks are added after the matching, so a box can't be linked to another box of its
        // own frame.
        for (const auto i : fresh) tracks.push_back({std::nullopt, {i}, f, boxes[i].bbox});
    }

    std::vector<TrackPlan> plans;
    for (auto& t : tracks) {
        TrackPlan p;
        p.members = std::move(t.members);
        // A track with one box has nothing to average and keeps the default kind.
        if (p.members.size() >= 2) {
            p.kind = TrackPlan::Kind::Mean;
            // One member whose top label passes holds_wolf_line is enough to hold the whole track.
            for (const auto i : p.members)
                if (auto label = top_label(boxes[i].candidates);
                    label && holds_wolf_line(taxonomy::trim_unicode(*label))) {
                    p.kind = TrackPlan::Kind::Held;
                    break;
                }
        }
        plans.push_back(std::move(p));
    }
    return plans;
}

// Sums the vectors and scales to length 1; dividing by their number first would change nothing.
// (1, 0) and (0, 1) give about (0.707, 0.707). Mixed lengths give none.
std::optional<std::vector<float>> mean_embedding(std::span<const std::vector<float>> vectors) {
    if (vectors.empty() || vectors.front().empty()) return std::nullopt;
    const std::size_t dim = vectors.front().size();
    std::vector<float> sum(dim, 0.0f);
    for (const auto& v : vectors) {
        if (v.size() != dim) return std::nullopt;
        for (std::size_t i = 0; i < dim; ++i) sum[i] += v[i];
    }
    float norm = 0;
    for (const float x : sum) norm += x * x;
    norm = std::sqrt(norm);
    // Opposite vectors can cancel to length 0, which has no direction; the negated test also
    // catches NaN.
    if (!(norm > 0) || !std::isfinite(norm)) return std::nullopt;
    for (auto& x : sum) x /= norm;
    return sum;
}

// Replaces each result's confidence with its mean over all views, where a view that doesn't list
// the species counts as 0: 0.9 and 0.6 in two of three views give 0.5.
void confidence_from_views(std::span<bioclip::SpeciesResult> results, std::span<const std::string> views) {
    if (views.empty()) return;
    std::vector<json> parsed;
    parsed.reserve(views.size());
    for (const auto& v : views) {
        auto j = json::parse(v, nullptr, false);
        // An unreadable view becomes an empty list rather than being dropped, so it still counts
        // in the divisor.
        parsed.push_back(j.is_array() ? std::move(j) : json::array());
    }
    for (auto& r : results) {
        double sum = 0;
        for (const auto& view : parsed)
            for (const auto& cand : view) {
                if (!cand.is_object()) continue;
                const auto cid = cand.find("catalogId");
                bool match;
                // A non-negative integer id decides alone, even when the labels agree; the label
                // is compared only when there is no such id.
                if (cid != cand.end() && cid->is_number_integer() && (cid->is_number_unsigned() || cid->get<std::int64_t>() >= 0))
                    match = cid->get<std::uint64_t>() == r.catalogId;
                else {
                    const auto label = cand.find("label");
                    match = label != cand.end() && label->is_string() && label->get_ref<const std::string&>() == r.label;
                }
                if (!match) continue;
                const auto conf = cand.find("confidence");
                if (conf != cand.end() && conf->is_number()) sum += conf->get<double>();
                // Only the first match in a view counts, so a repeated candidate can't add its
                // confidence twice.
                break;
            }
        r.confidence = static_cast<float>(sum / static_cast<double>(parsed.size()));
    }
}

// The label of the first candidate; none when the text is not a JSON array, is empty, or its first
// element has no string label.
std::optional<std::string> top_label(std::string_view candidates) {
    const auto j = json::parse(candidates, nullptr, false);
    if (!j.is_array() || j.empty() || !j[0].is_object()) return std::nullopt;
    const auto it = j[0].find("label");
    if (it == j[0].end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace quillo_core::stack_species
