/*
 * Builds the species cards and their totals in one walk over the photos of the scope, followed by
 * one over the cards that writes the JSON. Each counted box finds or opens its card by species
 * and, for breed cards, breed part, and is folded into it at once. The walk relies on the boxes of
 * a photo being contiguous, which lets a card count photos and pick covers without a set of
 * photos. A family filter does not narrow what a card sums; it decides which cards and photos are
 * reported.
 */
#include "core/home_index/species_cards_agg.h"

#include <cmath>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/home_index/groups.h"
#include "core/home_index/timeline_agg.h"
#include "core/recognition/breed/labels.h"
#include "core/review/card_scope.h"
#include "core/taxonomy/taxonomy_db.h"
#include "core/text/text.h"

namespace quillo_core::home_index_agg {

using home_index::bit;
using home_index::floor_div;
using home_index::kMissing;
using home_index::kNone;
namespace det_flag = home_index::det_flag;
using nlohmann::json;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// A box without a confidence (NaN) passes whatever the floor.
bool passes(float conf, float threshold) { return std::isnan(conf) || conf >= threshold; }

// JSON has no NaN or infinity, so those become null; a finite float converts to double exactly.
json widened(float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr); }

// The factor is odd, so the product modulo 2^64 differs for different keys and the multiplication
// itself adds no collision.
struct U64Hash {
    std::size_t operator()(std::uint64_t v) const noexcept { return std::hash<std::uint64_t>{}(v * 0x9E3779B97F4A7C15ull); }
};

// What one card gathers during the walk. The species and part are its identity; the other ids stay
// kNone until a box supplies them. The run is the best box of the photo being read, and covers
// holds the finished runs, so a card is complete only once its last run has been pushed.
struct Card {
    std::uint32_t species = kNone;
    std::uint32_t part = kNone;  // breed part of a breed card, an index into `parts`
    std::uint32_t name = kNone, family = kNone, order = kNone;
    // Set once name holds a text that is not blank; until then a later box may replace the name.
    bool name_usable = false;
    std::uint64_t det_total = 0, det_validated = 0;
    std::int32_t max_rating = 0;
    std::optional<std::int64_t> last_day;
    float top_aes = 0, max_iucn = 0;
    double conf_sum = 0;
    std::uint64_t conf_n = 0;
    std::vector<std::uint32_t> breeds, catalogs;
    // (taxonomy class id, detector class id) → boxes, in first-seen order.
    std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>> groups;
    std::uint64_t photos = 0;
    bool run_open = false;
    CoverEntry run;
    std::vector<CoverEntry> covers;
    // Photos with a box of this card in a wanted group; takes the place of photos when a filter is
    // set.
    std::uint64_t filter_count = 0;
};

// Keeps first-seen order, which the JSON lists show. The search is linear, so it suits short
// lists.
template <class T>
void add_unique(std::vector<T>& list, const T& v) {
    for (const auto& have : list)
        if (have == v) return;
    list.push_back(v);
}

}  // namespace

// Keeps the best three covers, highest score first, with the lower lr_id ahead on equal scores.
// With 0.9, 0.7 and 0.5 held, a candidate of 0.8 goes in before 0.7 and the 0.5 drops off. A
// candidate that beats none is appended only while there are fewer than three.
void push_cover(std::vector<CoverEntry>& covers, const CoverEntry& candidate) {
    auto beats = [&](const CoverEntry& e) {
        return candidate.score > e.score || (candidate.score == e.score && candidate.lr_id < e.lr_id);
    };
    for (auto it = covers.begin(); it != covers.end(); ++it) {
        if (beats(*it)) {
            covers.insert(it, candidate);
            if (covers.size() > 3) covers.resize(3);
            return;
        }
    }
    if (covers.size() < 3) covers.push_back(candidate);
}

std::optional<json> species_cards_value(const HomeIndex& ix, const quillo_tauri::server::CardScope& scope,
                                        const collections::GearGroupMap& group_map, float threshold) {
    const auto photos = ix.photo_set(scope, threshold);
    if (!photos) return std::nullopt;
    const auto mask = ix.det_mask(scope);
    Groups groups(ix, group_map);
    const bool filtered = !scope.fams.empty();
    // Stays empty without a filter; section is then not called below.
    SectionOverrides overrides;
    std::vector<std::uint16_t> filter_ids;
    if (filtered) {
        overrides = fam_sections(ix, true, *photos, mask.get(), groups, threshold);
        for (const auto& name : scope.fams)
            if (auto id = groups.id(name)) filter_ids.push_back(*id);
    }
    // An id table too small for the names asked for cannot tell the groups
    // apart any more: the database answers instead.
    if (groups.overflowed()) return std::nullopt;
    const bool breed_cards = scope.breed_cards;

    // Card breed parts: trimmed breed texts, interned for this call.
    std::vector<std::string> parts;
    std::unordered_map<std::string, std::uint32_t> part_ids;
    // Holds kNone as well, so a pair without a card breed is worked out only once.
    std::unordered_map<std::uint64_t, std::uint32_t, U64Hash> part_memo;  // (species, breed) → part
    auto part_of = [&](std::uint32_t species, std::uint32_t breed) -> std::uint32_t {
        if (!breed_cards || breed == kNone) return kNone;
        // Species 5 and breed 7 pack to 5 * 2^32 + 7 = 21474836487; each id keeps its own 32 bits,
        // so no two pairs share a key.
        const std::uint64_t key = (std::uint64_t{species} << 32) | breed;
        auto [it, fresh] = part_memo.try_emplace(key, kNone);
        if (fresh) {
            auto text = breed::dog_card_breed(ix.strs.text(species), std::string(ix.strs.text(breed)), true);
            if (text) {
                // The part id is the size of parts before the push, hence the index of the new
                // text. Breed ids that lead to the same text share one part and so one card.
                auto [pit, added] = part_ids.try_emplace(*text, static_cast<std::uint32_t>(parts.size()));
                if (added) parts.push_back(*text);
                it->second = pit->second;
            }
        }
        return it->second;
    };
    std::vector<Card> cards;
    std::unordered_map<std::uint64_t, std::uint32_t, U64Hash> card_index;
    std::unordered_map<std::uint32_t, bool> blank_memo;
    // Remembers per text id whether the text is empty after trimming, as the same names recur on
    // many boxes.
    auto blank = [&](std::uint32_t id) {
        auto [it, fresh] = blank_memo.try_emplace(id, false);
        if (fresh) it->second = taxonomy::trim_unicode(ix.strs.text(id)).empty();
        return it->second;
    };
    // None when the index has no such text; the comparison below then excludes no breed.
    const auto wolf = ix.strs.id("wolf");

    std::uint64_t photos_counted = 0, validated_photos = 0, filtered_photos = 0, filtered_validated = 0;
    std::unordered_set<std::uint32_t> places, filtered_places;
    std::vector<std::uint32_t> in_photo, in_filter;  // card indexes met in the current photo
    for (std::size_t p = 0; p < ix.photo_count(); ++p) {
        if (!bit(*photos, p)) continue;
        in_photo.clear();
        in_filter.clear();
        const auto photo = static_cast<std::uint32_t>(p);
        for (std::uint32_t d = ix.det_offsets[p]; d < ix.det_offsets[p + 1]; ++d) {
            if (ix.det_flags[d] & det_flag::kRejected) continue;
            if (!passes(ix.det_confidence[d], threshold)) continue;
            if (mask && !bit(*mask, d)) continue;
            const std::uint32_t species = ix.species_key[d];
            if (species == kNone) continue;

            const std::uint32_t part = part_of(species, ix.breed[d]);
            // Without a breed part the low half is kNone, which gives the species its card for
            // boxes with no breed of their own.
            const std::uint64_t key = (std::uint64_t{species} << 32) | part;
            // The map stores positions in cards, not pointers, because the vector moves its
            // elements as it grows. For the same reason the reference c is taken only after the
            // push.
            auto [slot, fresh] = card_index.try_emplace(key, static_cast<std::uint32_t>(cards.size()));
            if (fresh) {
                Card c;
                c.species = species;
                c.part = part;
                // The maxima start from the first box rather than from 0, so a card with only
                // negative values keeps a negative maximum.
                c.max_rating = ix.rating[p];
                c.top_aes = ix.aesthetics[d];
                c.max_iucn = ix.iucn_score[d];
                cards.push_back(std::move(c));
            }
            const std::uint32_t ci = slot->second;
            Card& c = cards[ci];
            // Of the three ids, the first and last form the group pair below and the middle one is
            // the family.
            const auto& taxon = ix.class_keys[ix.class_key[d]];

            // A blank name is stored but does not end the search; the first name that is not blank
            // does.
            if (!c.name_usable && ix.common_name[d] != kNone) {
                c.name = ix.common_name[d];
                c.name_usable = !blank(c.name);
            }
            if (c.family == kNone && !ix.strs.text(taxon[1]).empty()) c.family = taxon[1];
            if (c.order == kNone) c.order = ix.order[d];

            ++c.det_total;
            if (ix.det_flags[d] & det_flag::kValidated) ++c.det_validated;
            c.max_rating = std::max(c.max_rating, ix.rating[p]);
            c.top_aes = std::max(c.top_aes, ix.aesthetics[d]);
            c.max_iucn = std::max(c.max_iucn, ix.iucn_score[d]);
            if (ix.captured_ms[p] != kMissing) {
                // Rounds down, so a capture at -1 ms falls in day -1 and not in day 0.
                const std::int64_t day = floor_div(ix.captured_ms[p], kDayMs);
                if (!c.last_day || day > *c.last_day) c.last_day = day;
            }
            // Every distinct breed text but exactly "wolf"; an empty text
            // names no breed, as on the database road.
            if (ix.breed[d] != kNone && ix.breed[d] != wolf && !ix.strs.text(ix.breed[d]).empty())
                add_unique(c.breeds, ix.breed[d]);
            // Boxes without a top confidence are left out of both sum and count, so they do not
            // pull the average down.
            if (!std::isnan(ix.top_confidence[d])) {
                c.conf_sum += ix.top_confidence[d];
                ++c.conf_n;
            }
            // An empty class text counts as no class and joins the same group as a missing one;
            // the detector class is dropped by its flag instead.
            const std::uint32_t cls = ix.strs.text(taxon[0]).empty() ? kNone : taxon[0];
            const std::uint32_t acls = (ix.det_flags[d] & det_flag::kNoAnimalClass) ? kNone : taxon[2];
            bool counted = false;
            for (auto& [pair, n] : c.groups)
                if (pair.first == cls && pair.second == acls) {
                    ++n;
                    counted = true;
                    break;
                }
            if (!counted) c.groups.push_back({{cls, acls}, 1});
            if (ix.catalog[p] != kNone) add_unique(c.catalogs, ix.catalog[p]);

            // Cover run: the photo's boxes of a card are contiguous, so a
            // card sees each of its photos once; the first box wins a tie.
            const float score = ix.cover_score[d];
            if (c.run_open && c.run.photo == photo) {
                if (score > c.run.score) {
                    c.run.score = score;
                    c.run.box = ix.bbox[d];
                }
            } else {
                // A new photo closes the run of the previous one. The last run of a card has no
                // successor and is pushed in the output loop.
                if (c.run_open) push_cover(c.covers, c.run);
                c.run = CoverEntry{photo, ix.lr_id(p), score, ix.bbox[d]};
                c.run_open = true;
                // Counted when a run opens, hence once per photo however many boxes the card has
                // there.
                ++c.photos;
            }

            add_unique(in_photo, ci);
            if (filtered) {
                // Comes after the sums above, so boxes outside the wanted groups still count in
                // the card's totals and covers.
                const std::uint16_t g = section(ix, d, overrides, groups.ids);
                for (auto want : filter_ids)
                    if (want == g) {
                        add_unique(in_filter, ci);
                        break;
                    }
            }
        }
        // A photo whose boxes were all skipped adds to no total.
        if (in_photo.empty()) continue;

        // Fully validated: no box of the photo, counted or not, that passes
        // the floor and carries an identification is still unvalidated.
        bool fully = true;
        for (std::uint32_t d = ix.det_offsets[p]; d < ix.det_offsets[p + 1] && fully; ++d) {
            const std::uint8_t f = ix.det_flags[d];
            if ((f & det_flag::kIdentified) && !(f & det_flag::kValidated) && passes(ix.det_confidence[d], threshold))
                fully = false;
        }
        if (fully) ++validated_photos;
        if (ix.place_key[p] != kNone) places.insert(ix.place_key[p]);
        ++photos_counted;
        if (filtered && !in_filter.empty()) {
            // in_filter lists a card once, so two matching boxes of one photo add 1.
            for (auto ci : in_filter) ++cards[ci].filter_count;
            ++filtered_photos;
            if (fully) ++filtered_validated;
            if (ix.place_key[p] != kNone) filtered_places.insert(ix.place_key[p]);
        }
    }
    // The walk kept both sets of totals; with a filter only the filtered ones are reported.
    if (filtered) {
        photos_counted = filtered_photos;
        validated_photos = filtered_validated;
        places = std::move(filtered_places);
    }

    auto text_or_null = [&](std::uint32_t id) { return id == kNone ? json(nullptr) : json(ix.strs.text(id)); };
    json list = json::array();
    std::unordered_set<std::uint32_t> counted_species;
    std::set<std::string, std::less<>> families;
    std::uint64_t rank_level = 0;
    for (Card& c : cards) {
        // A card without a matching photo is left out, and it must go before the totals below so
        // that its species and family are not counted either.
        if (filtered) {
            if (c.filter_count == 0) continue;
            c.photos = c.filter_count;
        }
        // Without this push the last photo of each card could never become a cover.
        if (c.run_open) push_cover(c.covers, c.run);
        const std::string_view sci = ix.strs.text(c.species);
        json covers = json::array();
        for (const auto& e : c.covers) {
            const auto& b = e.box;
            // One NaN coordinate makes the whole box null.
            const bool whole = !std::isnan(b[0]) && !std::isnan(b[1]) && !std::isnan(b[2]) && !std::isnan(b[3]);
            covers.push_back({{"lrId", e.lr_id},
                              {"v", ix.thumb_version[e.photo]},
                              {"bbox", whole ? json{{"x", widened(b[0])},
                                                    {"y", widened(b[1])},
                                                    {"w", widened(b[2])},
                                                    {"h", widened(b[3])}}
                                             : json(nullptr)}});
        }
        json group_list = json::array();
        for (const auto& [pair, n] : c.groups)
            group_list.push_back({{"cls", text_or_null(pair.first)}, {"animalClass", text_or_null(pair.second)}, {"n", n}});
        json catalogs = json::array(), breeds = json::array();
        for (auto id : c.catalogs) catalogs.push_back(ix.strs.text(id));
        for (auto id : c.breeds) breeds.push_back(ix.strs.text(id));
        // lastDate turns the day number back into the milliseconds of its midnight; a card without
        // any capture time gets an empty text, not null.
        json card = {{"sci", sci},
                     {"name", c.name_usable ? json(ix.strs.text(c.name)) : json(nullptr)},
                     {"family", text_or_null(c.family)},
                     {"order", text_or_null(c.order)},
                     {"photos", c.photos},
                     {"detTotal", c.det_total},
                     {"detValidated", c.det_validated},
                     {"maxRating", c.max_rating},
                     {"lastDate", c.last_day ? bucket_key(*c.last_day * kDayMs, false) : std::string()},
                     {"topScore", widened(c.top_aes)},
                     {"maxRarity", widened(c.max_iucn)},
                     {"confAvg", c.conf_n ? json(c.conf_sum / static_cast<double>(c.conf_n)) : json(nullptr)},
                     {"covers", std::move(covers)},
                     {"groups", std::move(group_list)},
                     {"catalogs", std::move(catalogs)},
                     {"breeds", std::move(breeds)}};
        // A card with a part carries its breed text, a dog without one carries "none", and any
        // other card has no breed field.
        if (c.part != kNone)
            card["breed"] = parts[c.part];
        else if (breed_cards && breed::is_dog(sci))
            card["breed"] = "none";
        // Rank-level entries are counted per card and kept out of the species count. The others
        // are counted by species id, so three breed cards of one species add 1.
        if (rank_level::is_rank_level(sci)) {
            card["rankLevel"] = true;
            ++rank_level;
        } else {
            counted_species.insert(c.species);
        }
        // Compared as trimmed texts, so two ids that differ only in outer white space are one
        // family.
        if (c.family != kNone) {
            const auto trimmed = taxonomy::trim_unicode(ix.strs.text(c.family));
            if (!trimmed.empty()) families.emplace(trimmed);
        }
        list.push_back(std::move(card));
    }
    return json{{"cards", std::move(list)},
                {"count", counted_species.size()},
                {"rankLevelCount", rank_level},
                {"photosDistinct", photos_counted},
                {"familiesDistinct", families.size()},
                {"placesDistinct", places.size()},
                {"validatedPhotos", validated_photos}};
}

}  // namespace quillo_core::home_index_agg
