/*
 * Lets the boxes of one photo vote on each other's species, and can undo the result.
 * photo_vote_apply turns each usable entry into an animal, has pv::decide judge them together, and
 * stores a reordered candidate list for each box whose decision is not to keep its own. The
 * `photoVote` member put on the promoted candidate is also the mark by which photo_vote_clear
 * finds those lists, so the written text and the search pattern must agree.
 */
#include "app/review/photo_vote.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/recognition/bioclip/result_json.h"
#include "core/migrations/settings.h"
#include "core/migrations/settings_registry.h"
#include "core/places/photo_place.h"
#include "core/recognition/photo_vote.h"
#include "core/store/detections.h"

namespace quillo_tauri::server {

namespace db = quillo_core::db;
namespace pv = quillo_core::photo_vote;
using quillo_core::bioclip::SpeciesResult;

namespace {

// Needs a non-empty candidate list whose first entry has an embedding; photo_vote_apply filters
// for this before calling.
pv::Animal animal_of(const VoteEntry& e) {
    pv::Animal a;
    a.class_ = e.animal_class;
    a.embedding = *e.candidates.front().embedding;
    for (const auto& c : e.candidates) a.candidates.emplace_back(pv::vote_name(c.label), c.confidence);
    // Best minus second similarity: 0.31 and 0.29 give about 0.02. A lone candidate gets 0.
    a.margin = e.candidates.size() > 1 ? e.candidates[0].cosineSimilarity - e.candidates[1].cosineSimilarity : 0.0f;
    a.via_dog_prototype = e.candidates.front().viaDogPrototype;
    return a;
}

// The list with candidate `index` moved to the front, carrying the vote.
std::optional<std::string> voted_list(const std::vector<SpeciesResult>& list, const pv::VoteDecision& d) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& c : list) arr.push_back(quillo_core::bioclip::species_result_json(c));
    // This also turns away an empty list, so `list.front()` below has an element to read.
    if (d.index >= arr.size()) return std::nullopt;
    nlohmann::ordered_json vote;
    vote["votes"] = d.votes;
    vote["of"] = d.of;
    vote["was"] = list.front().label;
    vote["wasConfidence"] = static_cast<double>(list.front().confidence);
    // Moved out before the erase, which shifts the later elements: index 2 of [a, b, c] gives [c,
    // a, b].
    auto promoted = std::move(arr[d.index]);
    arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(d.index));
    promoted["photoVote"] = std::move(vote);
    arr.insert(arr.begin(), std::move(promoted));
    try {
        return arr.dump();
    } catch (const std::exception&) {
        // `dump` throws on text that is not valid UTF-8; the caller then skips the box and its
        // stored list stays.
        return std::nullopt;
    }
}

}  // namespace

quillo_core::Result<std::size_t> photo_vote_apply(db::Connection& conn, std::string_view lr_id,
                                                  std::span<const VoteEntry> entries,
                                                  std::span<const std::int64_t> stored_ids) {
    const pv::VoteParams params;
    if (entries.size() < params.min_animals) return 0;
    if (quillo_core::database_migrations::get_setting(conn, kPhotoVoteSetting, "0") != "1") return 0;

    auto place = TRY_CTX("photo place",
                         conn.query_row(fmt::format("SELECT {} FROM images i WHERE i.lr_id = ?",
                                                    quillo_core::photo_place::has_prior_place_sql("i.")),
                                        db::params(lr_id)));
    if (!place || place->boolean(0, true)) return 0;

    // An entry whose detection was not stored takes no part, not even as a neighbour for the
    // others.
    const std::unordered_set<std::int64_t> stored(stored_ids.begin(), stored_ids.end());
    std::vector<const VoteEntry*> kept;
    std::vector<pv::Animal> animals;
    for (const auto& e : entries) {
        if (!stored.contains(e.detection_id) || e.candidates.empty() || !e.candidates.front().embedding) continue;
        // `kept` and `animals` grow together, because `decisions[i]` is later applied to
        // `kept[i]`.
        kept.push_back(&e);
        animals.push_back(animal_of(e));
    }
    const auto decisions = pv::decide(animals, params);

    std::size_t written = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (decisions[i].keep) continue;
        auto text = voted_list(kept[i]->candidates, decisions[i]);
        if (!text) continue;
        auto n = TRY_CTX(fmt::format("vote of detection {}", kept[i]->detection_id),
                         quillo_core::store::set_geo_verdict(conn, kept[i]->detection_id, *text));
        written += static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    }
    return written;
}

std::optional<std::int64_t> photo_vote_clear(db::Connection& conn) {
    // Matches the text of a compact `dump()`, which puts no space after the colon; an indented
    // dump would not be found.
    auto n = quillo_core::store::clear_geo_verdicts_like(conn, "%\"photoVote\":{%");
    if (!n) return std::nullopt;
    return *n;
}

void register_photo_vote_setting(quillo_core::database_migrations::SettingsRegistry& registry) {
    namespace dm = quillo_core::database_migrations;
    registry.add(dm::SettingKey::boolean(std::string(kPhotoVoteSetting), false)
                     .with_side_effect([](db::Connection& conn, const dm::SettingChange& c) {
                         // Storing true clears nothing. The result of the clearing is dropped, so
                         // its failure does not reach the settings change.
                         const auto* on = std::get_if<bool>(&c.value);
                         if (on && !*on) (void)photo_vote_clear(conn);
                     }));
}

}  // namespace quillo_tauri::server
