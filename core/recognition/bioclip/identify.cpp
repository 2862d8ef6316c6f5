// Naming one crop: encode, gates, insect parking, ranking and the dog
// corrections.
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/support/applog.h"
#include "core/recognition/bioclip/engine.h"
#include "core/recognition/breed/labels.h"

namespace quillo_core::bioclip {
namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady_clock, so a change of the system time cannot make a duration negative or too
// long.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Walks the length of a, so b must hold at least as many values; both callers compare the sizes
// first. With unit vectors on both sides the sum is their cosine, which is why it can be held
// against cosineSimilarity.
float dot(std::span<const float> a, std::span<const float> b) {
    float s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

// Joins preprocessing and encoding for the two classify calls. A refused box or frame returns
// before an encoder is picked. identify_sync_profiled runs the same two steps itself because it
// times them apart, so a change in the sequence belongs in both places.
Result<std::vector<float>> BioclipEngine::encode_crop(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                      std::uint32_t height, const inference::Detection& box) const {
    auto pixels = TRY(preprocess_crop(rgba, width, height, box));
    return encode_pixels(pick_encoder(), std::move(pixels));
}

// Takes the shards from the caller, so one identification can rank several times against the
// snapshot it already holds. width is how many neighbours are fetched, while k caps what is
// returned.
Result<std::vector<SpeciesResult>> BioclipEngine::rank_in(std::span<const Shard> shards,
                                                          std::span<const float> embedding, std::size_t k,
                                                          std::size_t width, float cosine_floor) const {
    // An engine without shards must fail, not answer "no candidate": callers
    // read an empty list as "no animal here".
    if (shards.empty()) return fail("no index shard loaded");
    // The softmax runs over all neighbours found here, so changing width shifts the confidences
    // and not just the number of rows to choose from.
    auto neighbours = TRY(Neighbours::search_shards(shards, embedding, width));
    return rank_neighbours_filtered(neighbours, labels_, k, cosine_floor);
}

Result<std::vector<SpeciesResult>> BioclipEngine::rank(std::span<const float> embedding, std::size_t k,
                                                       std::size_t width, float cosine_floor) const {
    // The local shared_ptr keeps the shards alive until the search returns, even if another thread
    // swaps the index meanwhile. Passing on a span without holding the snapshot would lose that.
    auto snapshot = index_snapshot();
    return rank_in(snapshot->shards, embedding, k, width, cosine_floor);
}

// For an embedding computed earlier: the usual width and floor apply, but no gate, insect parking
// or dog correction.
Result<std::vector<SpeciesResult>> BioclipEngine::rank_embedding(std::span<const float> embedding,
                                                                 std::size_t k) const {
    return rank(embedding, k, kSearchWidth, kCosineFloor);
}

// Encodes and ranks without gates, parking or dog corrections, so an empty list here means that no
// row passed the ranking filter.
Result<std::vector<SpeciesResult>> BioclipEngine::classify_sync(std::span<const std::uint8_t> rgba,
                                                                std::uint32_t width, std::uint32_t height,
                                                                const inference::Detection& box,
                                                                std::size_t k) const {
    auto e = TRY(encode_crop(rgba, width, height, box));
    return rank(e, k, kSearchWidth, kCosineFloor);
}

Result<std::vector<SpeciesResult>> BioclipEngine::classify_sync_unfiltered(std::span<const std::uint8_t> rgba,
                                                                           std::uint32_t width,
                                                                           std::uint32_t height,
                                                                           const inference::Detection& box,
                                                                           std::size_t k) const {
    auto e = TRY(encode_crop(rgba, width, height, box));
    // lowest() is the most negative finite float, so the cosine floor excludes nothing. The
    // Animalia filter of the ranking still applies.
    return rank(e, k, kSearchWidth, std::numeric_limits<float>::lowest());
}

Result<Identified> BioclipEngine::identify_sync(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                std::uint32_t height, const inference::Detection& box,
                                                std::size_t k) const {
    auto r = TRY(identify_sync_profiled(rgba, width, height, box, k));
    // Timings and the separate embedding are dropped here; the first candidate still carries its
    // own copy of the embedding.
    return std::move(r.identified);
}

// A crop passes the animal gate, the plant gate and insect parking before it is ranked, and the
// dog corrections come last. A rejection is a successful result with no candidates, whereas an
// error means that preprocessing, encoding or ranking failed. The embedding is filled in even for
// a rejected or parked crop.
Result<ProfiledIdentification> BioclipEngine::identify_sync_profiled(std::span<const std::uint8_t> rgba,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     const inference::Detection& box,
                                                                     std::size_t k) const {
    ProfiledIdentification out;
    auto t = Clock::now();
    auto pixels = TRY(preprocess_crop(rgba, width, height, box));
    out.timings.preprocess_ms = ms_since(t);

    t = Clock::now();
    out.embedding = TRY(encode_pixels(pick_encoder(), std::move(pixels)));
    out.timings.encode_ms = ms_since(t);
    // The clock restarts here, so rank_ms covers the gates, the search and the rescues, including
    // a breed classifier run.
    t = Clock::now();
    // A view into out.embedding: that vector must not be moved or resized while the steps below
    // still read e.
    const std::span<const float> e = out.embedding;

    if (animal_gate_) {
        auto p = animal_gate_->p_false_positive(e);
        // A gate that cannot answer lets the crop through with a message, so its failure does not
        // hide animals. Otherwise the bound is inclusive: 0.99 is rejected and counted, 0.98 goes
        // on.
        if (!p) {
            fmt::print(stderr, "[gate] p_fp indisponible, on laisse passer: {}\n", p.error().to_string());
        } else if (*p >= kFalsePositiveReject) {
            fp_rejected_count_.fetch_add(1);
            out.timings.rank_ms = ms_since(t);
            return out;
        }
    }
    if (plant_gate_) {
        // A missing score lets the crop through, here without a message. The comparison is strict,
        // so a score equal to the threshold passes.
        if (auto s = plant_gate_->score(e); s && *s > plant_gate_->threshold()) {
            plant_rejected_count_.fetch_add(1);
            out.timings.rank_ms = ms_since(t);
            return out;
        }
    }

    // One snapshot serves the parking test, the ranking and the breed rescue, so a reload in
    // between cannot mix two index sets. Parking follows the gates: an insect crop they reject is
    // counted as rejected, not parked.
    const auto snapshot = index_snapshot();
    if (!snapshot->insects && box.className == "insect") {
        out.identified.insect_parked = true;
        out.timings.rank_ms = ms_since(t);
        return out;
    }

    auto list = TRY(rank_in(snapshot->shards, e, k, kSearchWidth, kCosineFloor));
    // The check reads the front of the list, hence the test for an empty one. QUILLO_DOG_PROTOTYPE
    // switches off this check and the prototype rescue below, but not the breed rescue.
    if (!prototype_disarmed() && !list.empty()) dog_prototype_check(list, e, k);
    if (list.empty()) {
        if (auto rescued = breed_rescue(rgba, width, height, box, *snapshot, e)) list = std::move(*rescued);
    }
    // Last resort, reached when the breed rescue abstained as well.
    if (list.empty() && !prototype_disarmed()) {
        if (auto rescued = prototype_rescue(e)) list = std::move(*rescued);
    }
    // Copied rather than moved, because the profiled result returns its own embedding too.
    if (!list.empty()) list.front().embedding = std::make_shared<const std::vector<float>>(out.embedding);
    out.identified.candidates = std::move(list);
    out.timings.rank_ms = ms_since(t);
    return out;
}

// Either puts a Canis lupus candidate in front or leaves the order alone and notes the prototype
// cosine on the top entry. With a top at 0.60, a prototype cosine of 0.64 clears the 0.55 floor
// and the 0.03 margin and goes on to the felid test; 0.62 leads by just 0.02 and changes nothing.
// The list must not be empty.
void BioclipEngine::dog_prototype_check(std::vector<SpeciesResult>& list, std::span<const float> e,
                                        std::size_t k) const {
    if (!dog_prototype_ || dog_prototype_->size() != e.size()) return;
    const float h = dot(e, *dog_prototype_);
    auto& top = list.front();
    const float t = top.cosineSimilarity;
    // Nothing to correct when the top is already a dog or is nearer than the prototype. Equal
    // cosines fall through to the margin test, which stops them.
    if (breed::is_dog(top.label) || h < t) {
        top.dogPrototypeCos = h;
        return;
    }
    if (h < kDogPrototypeFloor || h - t < kDogPrototypeMargin) {
        applog::durable(fmt::format(
            "[prototype chien] cos={:.4f} > top-1 {:.4f} ({}) mais sous le plancher ou la marge -> inchange", h, t,
            top.label));
        top.dogPrototypeCos = h;
        return;
    }
    // A tie goes to the felid, and a missing felid cosine does not block the correction.
    // felid_prototypes_ must point to a vector, possibly an empty one, whenever a dog prototype is
    // set.
    if (auto g = breed::cosine_to_felids(e, *felid_prototypes_); g && *g >= h) {
        applog::durable(fmt::format(
            "[prototype chien] cos={:.4f} > top-1 {:.4f} ({}) mais un felin ressemble plus -> inchange", h, t,
            top.label));
        top.dogPrototypeCos = h;
        return;
    }
    // The dog is given the confidence of the entry it displaces, and that entry keeps its own, so
    // the values are not renormalised. Without a Canis lupus row in the catalog the order stays as
    // it was.
    auto dog = dog_candidate(labels_, h, top.confidence);
    if (!dog) {
        top.dogPrototypeCos = h;
        return;
    }
    // Logged before the insertion, because top refers into the list and insert invalidates it.
    applog::durable(
        fmt::format("[prototype chien] cos={:.4f} > top-1 {:.4f} ({}) -> Canis lupus en tete", h, t, top.label));
    list.insert(list.begin(), std::move(*dog));
    // With k = 3 and a full list, the insertion makes four entries and the last is dropped; a
    // shorter list simply grows by one.
    if (list.size() > k) list.resize(k);
}

// Asks the breed classifier whether an unnamed crop is a dog, then looks for a dog among weaker
// neighbours. The label therefore still comes from the index, not from the breed. Failures are
// logged and end the rescue without failing the identification.
std::optional<std::vector<SpeciesResult>> BioclipEngine::breed_rescue(std::span<const std::uint8_t> rgba,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      const inference::Detection& box,
                                                                      const LoadedIndex& index,
                                                                      std::span<const float> e) const {
    // Held to the end of the function, so the classifier cannot be exchanged under the exclusive
    // lock while it runs.
    std::shared_lock lock(breed_mu_);
    if (!breed_) return std::nullopt;
    auto guesses = breed_->top_k(rgba, width, height, box, 1);
    if (!guesses) {
        applog::durable(fmt::format("[repechage] classifieur de race indisponible: {}", guesses.error().to_string()));
        return std::nullopt;
    }
    if (guesses->empty()) return std::nullopt;
    const auto& [b, p] = guesses->front();
    // A wolf guess is no evidence for a dog. The floor is inclusive: p = 0.15 continues, 0.14
    // abstains.
    if (b == "wolf" || p < kBreedRescueFloor) return std::nullopt;
    // The search width is unchanged; what widens is the filter, with the cosine floor down from
    // 0.5 to 0 and up to 64 rows kept.
    auto widened = rank_in(index.shards, e, kWidenedK, kSearchWidth, kWidenedFloor);
    if (!widened) {
        applog::durable(fmt::format("[repechage] recherche elargie impossible: {}", widened.error().to_string()));
        return std::nullopt;
    }
    // Rows come best first, so the first dog is the nearest one. Its index, counted from zero, is
    // the rank in the log.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < widened->size(); ++i) {
        if (breed::is_dog((*widened)[i].label)) {
            found = i;
            break;
        }
    }
    const std::string text =
        found ? fmt::format("REPECHE {} (rang {}, cos={:.4f})", (*widened)[*found].label, *found,
                            (*widened)[*found].cosineSimilarity)
              : fmt::format("abstention: aucun chien dans les {} premiers voisins", widened->size());
    applog::durable(fmt::format("[repechage] race={} p={:.4f} -> {}", b, p, text));
    if (!found) return std::nullopt;
    // The text above is built first because this move empties the label. The confidence remains
    // the one computed over the widened list, so it can be low even for a lone candidate.
    return std::vector<SpeciesResult>{std::move((*widened)[*found])};
}

// Decides from the prototype alone. With no top entry to beat there is no margin test, just the
// 0.55 floor and the felid comparison, where a tie again goes to the felid.
std::optional<std::vector<SpeciesResult>> BioclipEngine::prototype_rescue(std::span<const float> e) const {
    if (!dog_prototype_ || dog_prototype_->size() != e.size() || e.empty()) return std::nullopt;
    const float l = dot(e, *dog_prototype_);
    if (l < kDogPrototypeFloor) return std::nullopt;
    if (auto g = breed::cosine_to_felids(e, *felid_prototypes_); g && *g >= l) return std::nullopt;
    // No other candidate shares the list, so the confidence passed is 1.
    auto dog = dog_candidate(labels_, l, 1.0f);
    if (!dog) return std::nullopt;
    applog::durable(fmt::format("[repechage prototype] cos={:.4f} -> Canis lupus", l));
    return std::vector<SpeciesResult>{std::move(*dog)};
}

std::optional<std::vector<breed::BreedGuess>> BioclipEngine::breed_for(std::span<const std::uint8_t> rgba,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       const inference::Detection& box,
                                                                       std::string_view label, std::size_t k) const {
    // Tested before the lock, so crops of other animals neither wait for the classifier nor run
    // it. No value covers a label that is not a dog, no classifier, a failed run and an empty
    // guess list alike; callers cannot tell them apart.
    if (!breed::is_dog(label)) return std::nullopt;
    std::shared_lock lock(breed_mu_);
    if (!breed_) return std::nullopt;
    auto guesses = breed_->top_k(rgba, width, height, box, k);
    if (!guesses) {
        fmt::print(stderr, "[race] indisponible pour cette zone, on continue sans: {}\n", guesses.error().to_string());
        return std::nullopt;
    }
    if (guesses->empty()) return std::nullopt;
    return std::move(*guesses);
}

}  // namespace quillo_core::bioclip
