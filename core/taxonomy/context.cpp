// Context verdicts: the detections of one photo without a place, resolved
// and judged by the other animals of the photo.
#include "core/taxonomy/context.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "core/places/context_prior.h"
#include "core/places/geo_prior.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::taxonomy {

namespace cp = quillo_core::context_prior;
using nlohmann::json;

namespace {

// Ranges are read in slices of this many species.
constexpr std::size_t kRangeBatch = 400;

// A missing key, a value that is not a number and an element that is not an object all read as
// 0.0, so the margin below can be computed from any JSON the classifier text holds.
double number_or_zero(const json& e, const char* key) {
    if (!e.is_object()) return 0;
    auto it = e.find(key);
    return it != e.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A homonym is weak in every case, a split member only when it is tied; every other origin counts
// as firm. The result feeds `weak` on the zone, which keeps such a box from anchoring the others.
bool weak_origin(const CandidateOrigin& o) {
    if (std::holds_alternative<OriginHomonym>(o)) return true;
    if (auto* s = std::get_if<OriginSplitMember>(&o)) return s->tied;
    return false;
}

// The common name of the first element carrying this catalogue id, when it
// is a non-empty text.
std::optional<std::string> common_name_of(const json& elements, std::optional<std::int64_t> cid) {
    if (!cid) return std::nullopt;
    for (const auto& e : elements) {
        if (!e.is_object()) continue;
        auto id = e.find("catalogId");
        if (id == e.end() || !id->is_number_integer()) continue;
        // The JSON parser stores non-negative integers as unsigned. One above the signed 64-bit
        // maximum would turn negative in the conversion below and could then equal a wrong id, so
        // it is passed over first.
        if (id->is_number_unsigned() &&
            id->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            continue;
        if (id->get<std::int64_t>() != *cid) continue;
        auto cn = e.find("commonName");
        if (cn != e.end() && cn->is_string() && !cn->get_ref<const std::string&>().empty())
            return cn->get<std::string>();
        // The first element with the id decides: when its name is missing or empty the search ends
        // here, even if a later element with the same id has one.
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// The cut comes before the trim, so "Vulpes vulpes  (red fox)" loses both spaces and gives "Vulpes
// vulpes". A label with nothing before the bracket gives an empty string, which both callers below
// check for.
std::string species_binomial(std::string_view label) {
    auto cut = label.find(" (");
    if (cut != std::string_view::npos) label = label.substr(0, cut);
    return std::string(trim_unicode(label));
}

// Slot i of the answer belongs to input i throughout, and a slot stays empty when that box gets no
// verdict. With fewer than two boxes there is no other animal to judge by, and without the
// distribution database there are no ranges, so both cases return empty slots, not an error.
Result<ContextAnswer> TaxonomyDb::context_verdicts(std::span<const ContextZoneInput> inputs) {
    ContextAnswer answer;
    answer.verdicts.resize(inputs.size());
    if (inputs.size() < 2 || !geo_attached_) return answer;

    // 2. Each box's classifier candidates, resolved without a place.
    std::vector<json> elements(inputs.size());
    std::vector<std::vector<ResolvedCandidate>> resolved(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Parsing runs with exceptions off: broken text gives a discarded value, which is not an
        // array and so becomes an empty one. One bad box therefore does not fail the photo.
        json arr = json::parse(inputs[i].candidates, nullptr, false);
        elements[i] = arr.is_array() ? std::move(arr) : json::array();
        auto read = geo_prior::candidate_pairs(elements[i]);
        if (read.pairs.empty()) continue;
        resolved[i] = TRY_CTX("resolve the candidates of a box",
                              resolve_candidates_for(read.pairs, std::nullopt, std::nullopt));
    }

    // 3. Names to nodes: every resolved candidate, then the validated species
    // that are not among them.
    std::map<std::string, std::int64_t> node_of;
    // `emplace` keeps the first node seen for a name, so the lookup below cannot replace a node
    // that came from a resolved candidate.
    for (const auto& list : resolved)
        for (const auto& c : list) node_of.emplace(c.scientific_name, c.node_id);
    for (const auto& in : inputs) {
        if (!in.validated) continue;
        std::string name = species_binomial(*in.validated);
        if (name.empty() || node_of.contains(name)) continue;
        // A failed lookup only leaves this species without a range.
        auto id = conn_->query_i64("SELECT id FROM nodes WHERE rank = 'species' AND scientific_name = ? LIMIT 1",
                                   db::params(name));
        if (id && *id) node_of.emplace(name, **id);
    }

    // 4. Ranges, the null cell included: a context has no place to protect.
    std::vector<std::int64_t> ids;
    // Different names can lead to the same node. Sorting and dropping repeats binds each id once,
    // while the ranges further down are still built per name.
    for (const auto& [_, id] : node_of) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::map<std::int64_t, std::vector<std::pair<std::int32_t, std::uint32_t>>> cells;
    // With 900 ids the slices hold 400, 400 and 100. `count` sizes both the parameters and the
    // placeholders, which have to agree. An empty id list never enters the loop, so no empty IN
    // list is sent.
    for (std::size_t from = 0; from < ids.size(); from += kRangeBatch) {
        std::size_t count = std::min(kRangeBatch, ids.size() - from);
        db::Params p;
        for (std::size_t k = 0; k < count; ++k) p.emplace_back(ids[from + k]);
        auto res = TRY_CTX("read range cells",
                           conn_->query("SELECT node_id, cell_key, n FROM geo.geo_cells WHERE node_id IN (" +
                                            sql_placeholders(count) + ")",
                                        p));
        for (const auto& r : TRY_CTX("read range cells", res.rows())) {
            auto node = r.opt_i64(0);
            auto key = r.opt_i64(1);
            if (!node || !key) continue;
            // The count is clamped to the unsigned 32-bit range before the cast; a negative one
            // would otherwise wrap to a huge number.
            auto n = std::max<std::int64_t>(0, r.i64(2));
            cells[*node].emplace_back(static_cast<std::int32_t>(*key),
                                      static_cast<std::uint32_t>(std::min<std::int64_t>(n, UINT32_MAX)));
        }
    }
    std::map<std::string, cp::Range, std::less<>> ranges;
    // Every name with a node gets a range, an empty one if no cells were read. The lookup thus
    // returns null only for a name without a node, which keeps "no cells" and "unknown name"
    // apart.
    for (const auto& [name, id] : node_of) {
        auto it = cells.find(id);
        ranges.emplace(name, cp::Range::from_counts(it == cells.end() ? std::vector<std::pair<std::int32_t, std::uint32_t>>{}
                                                                        : it->second));
    }
    // The pointers handed out lead into `ranges`, which is captured by reference. The map must
    // stay alive and unchanged until `judge` has returned.
    cp::RangeLookup lookup = [&ranges](const std::string& name) -> const cp::Range* {
        auto it = ranges.find(name);
        return it == ranges.end() ? nullptr : &it->second;
    };

    // 5. One zone per box.
    std::vector<cp::Zone> zones(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        const auto& els = elements[i];
        const auto& res = resolved[i];
        cp::Zone& z = zones[i];
        z.class_ = in.class_;
        z.bbox = in.bbox;
        z.det_conf = in.det_conf;
        // The margin is the lead of the first raw element over the second: 0.31 and 0.24 give
        // 0.07. It reads the classifier's own list, not the resolved one, and keeps its default
        // when there are fewer than two elements.
        if (els.size() >= 2)
            z.margin = static_cast<float>(number_or_zero(els[0], "cosineSimilarity") -
                                          number_or_zero(els[1], "cosineSimilarity"));
        // A box whose first candidate came through the dog-prototype rescue,
        // or whose label could be several species, cannot anchor; neither can
        // one that already carries a verdict.
        bool via_dog = !els.empty() && els[0].is_object() && els[0].contains("viaDogPrototype") &&
                       els[0]["viaDogPrototype"].is_boolean() && els[0]["viaDogPrototype"].get<bool>();
        z.weak = in.has_verdict || via_dog || (!res.empty() && weak_origin(res.front().origin));
        std::string binomial = in.validated ? species_binomial(*in.validated) : std::string();
        // A validated species replaces the whole candidate list with one entry of score 1. A label
        // that comes down to an empty name is treated as not validated, and the box falls back to
        // its resolved candidates.
        if (!binomial.empty()) {
            z.cands.push_back({binomial, 1.0f});
            z.validated = true;
        } else {
            // The order of `res` has to be kept and no entry skipped, because the verdict step
            // uses positions in this list as indexes into `resolved[i]`.
            for (const auto& c : res) z.cands.push_back({c.scientific_name, c.score});
        }
        if (!res.empty()) {
            z.tax_class = res.front().taxonomy.class_;
            z.family = res.front().taxonomy.family;
        }
    }

    // 6. Judge.
    auto [ctx, verdicts] = cp::judge(zones, lookup);

    // 7. Verdict texts for the boxes that may take one.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // A box that already holds a verdict still took part in the judging as a zone; it is only
        // left out of the writing.
        if (!verdicts[i] || inputs[i].has_verdict || !ctx) continue;
        const auto& v = *verdicts[i];
        const auto& res = resolved[i];
        const auto& els = elements[i];
        json out = json::array();
        // `order` holds candidate indexes and `scores` runs parallel to it, so scores are read by
        // k, not by idx. An order of 2, 0, 1 writes candidate 2 first, with scores[0].
        for (std::size_t k = 0; k < v.order.size(); ++k) {
            std::size_t idx = v.order[k];
            if (idx >= res.size()) return fail("context verdict names a candidate the box does not have");
            const ResolvedCandidate& c = res[idx];
            json o = verdict_entry(c, v.scores[k], common_name_of(els, c.catalog_id));
            // Only the leading entry carries the context block. `was` and `wasConfidence` record
            // the state before reordering: the label of the first raw element and the score of the
            // first resolved candidate.
            if (k == 0) {
                std::string was;
                if (!els.empty() && els[0].is_object())
                    if (auto l = els[0].find("label"); l != els[0].end() && l->is_string()) was = l->get<std::string>();
                o["context"] = json{{"anchors", ctx->anchors},
                                    {"strength", static_cast<double>(ctx->strength)},
                                    {"was", was},
                                    {"wasConfidence", res.empty() ? 0.0 : static_cast<double>(res.front().score)}};
            }
            out.push_back(std::move(o));
        }
        // `dump` throws when a string is not valid UTF-8; the catch turns that into an ordinary
        // failed result.
        try {
            answer.verdicts[i] = out.dump();
        } catch (const json::exception& e) {
            return fail("write a context verdict: {}", e.what());
        }
    }
    return answer;
}

}  // namespace quillo_core::taxonomy
