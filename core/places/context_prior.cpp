/*
 * Works out which species in a photo can serve as anchors, intersects their ranges into a region,
 * and re-scores the other boxes against it. Control runs from judge to context_of, which calls
 * qualifies for each box, drops boxes with conflicting or overlapping rivals, then grows and
 * intersects the surviving core ranges. The result carries a skip flag per zone, so its indices
 * must stay aligned with the zones vector passed in. Ranges are borrowed through the lookup's
 * pointers, and the functions here keep no state between calls.
 */
#include "core/places/context_prior.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/places/geo_prior.h"

namespace quillo_core::context_prior {

using geo_prior::GeoStatus;

namespace {

// Commensal and domestic species are found almost everywhere people are:
// they say nothing about where a photo was taken.
constexpr std::array<std::string_view, 24> kNeverAnchor = {
    "Bos taurus",          "Bos indicus",       "Ovis aries",        "Capra hircus",       "Sus scrofa",
    "Sus domesticus",      "Equus caballus",    "Equus asinus",      "Felis catus",        "Canis lupus",
    "Canis familiaris",    "Gallus gallus",     "Anser anser",       "Columba livia",      "Rattus rattus",
    "Rattus norvegicus",   "Mus musculus",      "Oryctolagus cuniculus", "Lama glama",     "Lama pacos",
    "Vicugna pacos",       "Bubalus bubalis",   "Camelus bactrianus", "Camelus dromedarius"};

// A species spread over more cells than this says nothing about the place.
constexpr std::size_t kMaxAnchorCells = 6000;

// Classes with no single expected taxon, such as "insect" or "marine animals", give nullopt, which
// qualifies reads as "nothing to check" and not as a mismatch.
std::optional<std::string_view> expected_tax_class(std::string_view class_) {
    if (class_ == "bird") return "Aves";
    if (class_ == "mammal") return "Mammalia";
    if (class_ == "reptiles") return "Reptilia";
    if (class_ == "amphibian") return "Amphibia";
    return std::nullopt;
}

// The view borrows from the zone's first candidate, so it must not outlive the zone; an empty view
// means the box has no candidates.
std::string_view first_name(const Zone& z) {
    return z.cands.empty() ? std::string_view() : std::string_view(z.cands.front().name);
}

std::string_view genus_of(std::string_view name) {
    auto sp = name.find(' ');
    return sp == std::string_view::npos ? name : name.substr(0, sp);
}

float area(const std::array<float, 4>& b) { return (b[2] - b[0]) * (b[3] - b[1]); }

float intersection(const std::array<float, 4>& a, const std::array<float, 4>& b) {
    float w = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    float h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    // Boxes that only touch, or whose coordinates are NaN, fail the negated comparisons and count
    // as no overlap.
    if (!(w > 0) || !(h > 0)) return 0;
    return w * h;
}

// The cells of `core` with their eight neighbours; longitude wraps at 360,
// latitude indices outside 0..179 are dropped.
std::unordered_set<std::int32_t> dilate(const std::unordered_set<std::int32_t>& core) {
    std::unordered_set<std::int32_t> out;
    out.reserve(core.size() * 9);
    for (std::int32_t c : core) {
        // A key is latitude index * 361 + longitude index. Division truncates toward zero, so a
        // negative key leaves a negative remainder: -1 gives a = 0, o = -1, corrected below to a =
        // -1, o = 360.
        std::int32_t a = c / 361, o = c % 361;
        if (o < 0) {
            o += 361;
            a -= 1;
        }
        for (int da = -1; da <= 1; ++da) {
            std::int32_t la = a + da;
            if (la < 0 || la > 179) continue;
            for (int dn = -1; dn <= 1; ++dn) {
                // Adding 360 before the second modulo keeps the column non-negative: o = 0 with dn
                // = -1 gives 359, and o = 359 with dn = 1 gives 0.
                std::int32_t lo = ((o + dn) % 360 + 360) % 360;
                out.insert(la * 361 + lo);
            }
        }
    }
    return out;
}

// An anchor's own trust: 1 for a validated box, else 0.5 rising with how far
// its margin clears the class's margin (five times the margin reaches 1).
float zone_strength(const Zone& z) {
    if (z.validated) return 1.0f;
    float m = anchor_margin(z.class_).value_or(std::numeric_limits<float>::max());
    // A margin three times the class's gives 0.5 + 2 * 0.125 = 0.75. A class without a margin
    // divides by the largest float, lands near 0.375 and is clamped to 0.5.
    float s = 0.5f + (z.margin / m - 1.0f) * 0.25f * 0.5f;
    // std::clamp would let a NaN through, and it would then spread into the strength.
    if (std::isnan(s)) return 0.5f;
    return std::clamp(s, 0.5f, 1.0f);
}

}  // namespace

// Ranks cells by count, with the cell key breaking ties so that the same input gives the same core
// in whatever order it arrives. Counts of 90, 6 and 4 reach 0.90, then 0.96, so the core holds the
// first two cells and `all` holds three.
Range Range::from_counts(std::vector<std::pair<std::int32_t, std::uint32_t>> counts) {
    std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    double total = 0;
    for (const auto& [_, n] : counts) total += static_cast<double>(n);
    // Keeps the division below defined when all counts are zero; the 95 % mark is then never
    // reached and the core equals the full set.
    total = std::max(total, 1.0);
    Range r;
    double running = 0;
    bool core_done = false;
    for (const auto& [cell, n] : counts) {
        r.all.insert(cell);
        if (core_done) continue;
        r.core.insert(cell);
        running += static_cast<double>(n);
        if (running / total >= 0.95) core_done = true;
    }
    return r;
}

std::optional<float> anchor_margin(std::string_view class_) {
    if (class_ == "bird") return 0.0834275484f;
    if (class_ == "mammal") return 0.013077856f;
    if (class_ == "insect") return 0.0261461735f;
    if (class_ == "reptiles") return 0.0297120791f;
    if (class_ == "amphibian") return 0.0274406075f;
    if (class_ == "marine animals") return 0.0253886003f;
    return std::nullopt;
}

// Validation by the user waives only the margin and score thresholds. The weak flag, the
// never-anchor list, the taxonomic check and the range limits still apply.
bool qualifies(const Zone& zone, const RangeLookup& range) {
    if (zone.cands.empty() || zone.weak) return false;
    const Cand& first = zone.cands.front();
    if (std::find(kNeverAnchor.begin(), kNeverAnchor.end(), first.name) != kNeverAnchor.end()) return false;
    if (!zone.validated) {
        auto m = anchor_margin(zone.class_);
        if (!m) return false;
        // Written as negated comparisons so that a NaN margin or score disqualifies the box.
        if (!(zone.margin >= *m) || !(first.conf >= 0.9f) || !(zone.det_conf >= 0.7f)) return false;
    }
    // Rejects only a known contradiction, such as a "bird" box whose first candidate is in
    // Mammalia; a missing taxonomic class passes.
    if (auto want = expected_tax_class(zone.class_); want && zone.tax_class && *zone.tax_class != *want) return false;
    const Range* r = range ? range(first.name) : nullptr;
    return r && !r->all.empty() && r->all.size() <= kMaxAnchorCells;
}

// Filters the boxes in two passes, relatives first and overlaps second, then intersects the ranges
// of those left. Returns nullopt when too few anchors remain or their ranges share no cell.
std::optional<Context> context_of(const std::vector<Zone>& zones, const RangeLookup& range) {
    const std::size_t n = zones.size();
    if (n < 2) return std::nullopt;
    std::vector<bool> qual(n);
    for (std::size_t i = 0; i < n; ++i) qual[i] = qualifies(zones[i], range);

    // Two boxes showing different species of one genus or one family mean the
    // classifier hesitates between relatives: neither of them may anchor,
    // whatever the other box's own standing.
    std::vector<bool> kept = qual;
    for (std::size_t i = 0; i < n; ++i) {
        if (!qual[i]) continue;
        std::string_view ni = first_name(zones[i]);
        for (std::size_t j = 0; j < n && kept[i]; ++j) {
            if (j == i) continue;
            std::string_view nj = first_name(zones[j]);
            // Several boxes of the same species support each other and are no conflict.
            if (nj.empty() || nj == ni) continue;
            bool same_genus = genus_of(ni) == genus_of(nj);
            bool same_family = zones[i].family && zones[j].family && *zones[i].family == *zones[j].family;
            if (same_genus || same_family) kept[i] = false;
        }
    }
    qual = kept;

    // A box lying mostly inside the box of another qualifying species is
    // likely the same animal seen twice, or part of it.
    std::vector<bool> covered(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        // The overlap is measured against the box's own area, so a small box inside a large one is
        // covered but not the reverse. Two nearly identical boxes of different qualifying species
        // cover each other, and neither anchors. The floor avoids dividing by a zero area.
        float own = std::max(area(zones[i].bbox), 1e-9f);
        for (std::size_t j = 0; j < n && !covered[i]; ++j) {
            if (j == i || !qual[j] || first_name(zones[j]) == first_name(zones[i])) continue;
            if (intersection(zones[i].bbox, zones[j].bbox) / own >= 0.8f) covered[i] = true;
        }
    }

    std::vector<bool> anchor(n);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        anchor[i] = qual[i] && !covered[i];
        if (anchor[i]) ++count;
    }
    // This counts boxes, not species: two boxes of one species are enough, and the region is then
    // that species' grown core.
    if (count < 2) return std::nullopt;

    Context ctx;
    for (std::size_t i = 0; i < n; ++i)
        if (anchor[i]) ctx.anchors.emplace_back(first_name(zones[i]));
    // Sorting comes first because std::unique removes only adjacent duplicates.
    std::sort(ctx.anchors.begin(), ctx.anchors.end());
    ctx.anchors.erase(std::unique(ctx.anchors.begin(), ctx.anchors.end()), ctx.anchors.end());

    // Left unset until the first anchor is read, so that "no range yet" differs from an
    // intersection that came out empty.
    std::optional<std::unordered_set<std::int32_t>> region;
    for (const auto& name : ctx.anchors) {
        const Range* r = range ? range(name) : nullptr;
        if (!r) return std::nullopt;
        auto grown = dilate(r->core);
        if (!region) {
            region = std::move(grown);
            continue;
        }
        // Walking the smaller set gives the same intersection with fewer lookups.
        const auto& small = grown.size() < region->size() ? grown : *region;
        const auto& large = grown.size() < region->size() ? *region : grown;
        std::unordered_set<std::int32_t> both;
        for (auto c : small)
            if (large.contains(c)) both.insert(c);
        region = std::move(both);
    }
    if (!region || region->empty()) return std::nullopt;
    ctx.cells = std::move(*region);

    ctx.strength = 0.5f;
    for (std::size_t i = 0; i < n; ++i)
        if (anchor[i]) ctx.strength = std::max(ctx.strength, zone_strength(zones[i]));
    ctx.skip.resize(n);
    // Covered boxes are left alone along with the anchors, as they may show an anchor's own
    // animal.
    for (std::size_t i = 0; i < n; ++i) ctx.skip[i] = anchor[i] || covered[i] || zones[i].validated;
    return ctx;
}

// Weighs each candidate's score by whether its range meets the region, normalises the weights and
// lets constrained_order rank them. The verdict vector has one slot per zone even when there is no
// context.
std::pair<std::optional<Context>, std::vector<std::optional<Verdict>>> judge(const std::vector<Zone>& zones,
                                                                            const RangeLookup& range) {
    std::vector<std::optional<Verdict>> verdicts(zones.size());
    auto ctx = context_of(zones, range);
    if (!ctx) return {std::nullopt, std::move(verdicts)};

    // The stronger the context, the harder it damps species living elsewhere.
    const float k = ctx->strength + 1.0f;
    // With strength 1, k is 2, so an unknown range is multiplied by about 0.71 and a range
    // elsewhere by 0.5; with strength 0.5 the factors are about 0.82 and 0.67.
    const float damp_unknown = 1.0f / std::sqrt(k);
    const float damp_elsewhere = 1.0f / k;

    for (std::size_t z = 0; z < zones.size(); ++z) {
        const Zone& zone = zones[z];
        if (ctx->skip[z] || zone.cands.size() < 2) continue;
        const std::size_t n = zone.cands.size();
        std::vector<geo_prior::StatusKm> statuses(n);
        std::vector<double> w(n);
        std::vector<float> base(n);
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Range* r = range ? range(zone.cands[i].name) : nullptr;
            GeoStatus st = GeoStatus::unlikely;
            if (!r || r->all.empty()) {
                st = GeoStatus::unbadged_damped;
            } else {
                // The full range is tested, not the core, so a single shared cell is enough to
                // escape damping.
                for (auto c : r->all)
                    if (ctx->cells.contains(c)) {
                        st = GeoStatus::present;
                        break;
                    }
            }
            statuses[i] = {st, 0.0};
            float factor = st == GeoStatus::present ? 1.0f
                           : st == GeoStatus::unbadged_damped ? damp_unknown
                                                              : damp_elsewhere;
            float conf = zone.cands[i].conf;
            base[i] = conf;
            // A NaN or negative score weighs nothing, while `base` keeps the raw value for the
            // ordering.
            double c0 = (std::isnan(conf) || conf < 0.0f) ? 0.0 : static_cast<double>(conf);
            w[i] = c0 * static_cast<double>(factor);
            sum += w[i];
        }
        if (!std::isfinite(sum) || !(sum > 0)) continue;
        std::vector<float> next(n);
        // At strength 1, scores of 0.5 (elsewhere) and 0.4 (present) weigh 0.25 and 0.4, and
        // become about 0.38 and 0.62.
        for (std::size_t i = 0; i < n; ++i) next[i] = static_cast<float>(w[i] / sum);
        auto order = geo_prior::constrained_order(base, next, statuses);
        if (order.front() == 0) continue;
        Verdict v;
        v.order = order;
        // Scores follow the new order, so scores[k] belongs to candidate order[k].
        for (auto i : order) v.scores.push_back(next[i]);
        verdicts[z] = std::move(v);
    }
    return {std::move(ctx), std::move(verdicts)};
}

}  // namespace quillo_core::context_prior
