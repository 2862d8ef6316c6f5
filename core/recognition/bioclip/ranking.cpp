// Turning neighbours into candidates, the dog candidate, and the rescaling of
// stored confidences.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/recognition/bioclip/engine.h"
#include "core/recognition/breed/labels.h"
#include "core/text/text.h"

namespace quillo_core::bioclip {
namespace {

// The id is the row's position in the catalog, the same number that serves as its vector key in
// the index. The scores are left for the caller to fill in.
SpeciesResult candidate_from_row(const CatalogLabel& row, std::uint64_t id) {
    SpeciesResult r;
    r.label = format_label(row.ranks, row.common_name);
    r.taxonomy = format_taxonomy(row.ranks);
    r.commonName = row.common_name;
    r.catalogId = id;
    return r;
}

// The match is exact and case-sensitive, and a row with no ranks or a null first rank counts as
// not an animal.
bool is_animal(const CatalogLabel& row) { return !row.ranks.empty() && row.ranks[0] && *row.ranks[0] == "Animalia"; }

std::string lower_trimmed(const std::optional<std::string>& s) {
    return s ? taxonomy::ascii_lower(taxonomy::trim_ascii(*s)) : std::string();
}

}  // namespace

// Softmax over the neighbours' cosines, then a filter, then a second normalisation over what was
// kept. The output keeps the order of the input keys, so it is nearest first when the search
// result is.
std::vector<SpeciesResult> rank_neighbours_filtered(const Neighbours& n, const std::vector<CatalogLabel>& catalog,
                                                    std::size_t k, float cosine_floor) {
    const std::size_t count = std::min(n.keys.size(), n.distances.size());
    std::vector<float> logits(count);
    float max_logit = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < count; ++j) {
        logits[j] = (1.0f - n.distances[j]) * kLogitScale * kSoftening;
        max_logit = std::max(max_logit, logits[j]);
    }
    std::vector<float> w(count);
    float sum = 0;
    for (std::size_t j = 0; j < count; ++j) {
        // Subtracting the maximum makes the nearest neighbour's exponent 0 and its weight 1, so
        // exp cannot overflow; the ratios between the weights stay the same.
        w[j] = std::exp(logits[j] - max_logit);
        sum += w[j];
    }
    std::vector<SpeciesResult> out;
    // The limit counts kept candidates, so a rejected neighbour does not use up one of the k
    // places.
    for (std::size_t j = 0; j < count && out.size() < k; ++j) {
        // The key indexes the catalog on the next line, so one past its end has to be dropped
        // first.
        if (n.keys[j] >= catalog.size()) continue;
        const auto& row = catalog[n.keys[j]];
        if (!is_animal(row)) continue;
        const float cosine = 1.0f - n.distances[j];
        if (cosine < cosine_floor) continue;
        auto r = candidate_from_row(row, n.keys[j]);
        r.confidence = w[j] / sum;
        r.cosineSimilarity = cosine;
        out.push_back(std::move(r));
    }
    float total = 0;
    for (const auto& r : out) total += r.confidence;
    // The total is 0 when nothing was kept or when the kept weights underflowed; dividing then
    // would give NaN.
    if (total > 0)
        for (auto& r : out) r.confidence /= total;
    return out;
}

// Returns the first catalog row whose genus and epithet match after trimming and lowercasing, so "
// Canis " matches too. The caller supplies both scores; the cosine is stored as the similarity and
// as the prototype cosine.
std::optional<SpeciesResult> dog_candidate(const std::vector<CatalogLabel>& catalog, float cosine, float confidence) {
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto& ranks = catalog[i].ranks;
        const auto genus = ranks.size() > kGenusRank ? lower_trimmed(ranks[kGenusRank]) : std::string();
        const auto epithet = ranks.size() > kEpithetRank ? lower_trimmed(ranks[kEpithetRank]) : std::string();
        if (genus != "canis" || epithet != "lupus") continue;
        auto r = candidate_from_row(catalog[i], i);
        r.dogPrototypeCos = cosine;
        r.confidence = confidence;
        r.cosineSimilarity = cosine;
        r.viaDogPrototype = true;
        return r;
    }
    return std::nullopt;
}

// Just the exact values "0" and "off" disarm; an unset variable or "OFF" does not.
bool prototype_disarmed() {
    const char* v = std::getenv("QUILLO_DOG_PROTOTYPE");
    return v && (std::string_view(v) == "0" || std::string_view(v) == "off");
}

// Recomputes the confidences from the stored cosines, without the index or the image. None means
// the text cannot be rescaled, and the caller gets no partial result.
std::optional<std::string> rescale_candidates_json(std::string_view stored) {
    nlohmann::json doc = nlohmann::json::parse(stored, nullptr, false);
    if (doc.is_discarded() || !doc.is_array() || doc.empty()) return std::nullopt;
    auto via_dog = [](const nlohmann::json& e) {
        if (!e.is_object()) return false;
        auto it = e.find("viaDogPrototype");
        return it != e.end() && it->is_boolean() && it->get<bool>();
    };
    // Dog entries stay out of the softmax because their cosine comes from the dog prototype, not
    // from a neighbour.
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < doc.size(); ++i)
        if (!via_dog(doc[i])) positions.push_back(i);
    if (positions.empty()) return std::nullopt;

    std::vector<float> cosines;
    for (auto i : positions) {
        if (!doc[i].is_object()) return std::nullopt;
        auto it = doc[i].find("cosineSimilarity");
        if (it == doc[i].end() || !it->is_number()) return std::nullopt;
        const float c = static_cast<float>(it->get<double>());
        // Written as a negation so that NaN is refused along with zero and negative values.
        if (!(c > 0)) return std::nullopt;
        cosines.push_back(c);
    }
    float max_c = cosines[0];
    for (float c : cosines) max_c = std::max(max_c, c);
    std::vector<float> w(cosines.size());
    float sum = 0;
    for (std::size_t j = 0; j < cosines.size(); ++j) {
        // The same scale as in rank_neighbours_filtered. Two entries with equal cosines both get
        // exp(0) = 1, hence 0.5 each.
        w[j] = std::exp((cosines[j] - max_c) * kLogitScale * kSoftening);
        sum += w[j];
    }
    for (std::size_t j = 0; j < positions.size(); ++j) {
        const float conf = w[j] / sum;
        doc[positions[j]]["confidence"] =
            std::isfinite(conf) ? nlohmann::json(static_cast<double>(conf)) : nlohmann::json(nullptr);
    }
    // Runs after the softmax so that a dog entry copies the fresh confidence of the entry right
    // behind it. A dog entry in last place keeps its stored value.
    for (std::size_t j = 0; j + 1 < doc.size(); ++j) {
        if (via_dog(doc[j]) && doc[j + 1].is_object() && doc[j + 1].contains("confidence"))
            doc[j]["confidence"] = doc[j + 1]["confidence"];
    }
    return doc.dump();
}

}  // namespace quillo_core::bioclip
