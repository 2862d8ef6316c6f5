#include "core/browse/collection_species.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/browse/collections.h"
#include "core/review/collections/binomial.h"
#include "core/review/collections/detection_taxonomy.h"

namespace quillo_core::browse {

namespace coll = quillo_core::collections;

Result<std::optional<SpeciesEntry>> species_entry(db::Connection& conn, const std::string& collection_id,
                                                  const std::string& sci,
                                                  const std::function<void()>& after_shots) {
    // The shots and the boxes read from one snapshot, whatever a sync
    // commits between the two reads.
    std::optional<db::Transaction> snapshot;
    if (!conn.in_transaction()) snapshot.emplace(TRY_CTX("collection snapshot", db::Transaction::begin(conn)));
    auto shots = TRY(collection_shots(conn, collection_id));
    if (after_shots) after_shots();
    SpeciesEntry e;
    e.sci = sci;
    for (auto& s : shots)
        if (s.sci && *s.sci == sci) e.sightings.push_back(std::move(s));
    if (e.sightings.empty()) return std::optional<SpeciesEntry>{};

    // Every box of the collection counts for the class and the confidence,
    // shown or not, rejected ones too.
    // In box order: the class is the first matching box's, whatever order
    // the join hands the rows over in.
    auto dets = TRY(member_detections(conn, collection_id));
    std::stable_sort(dets.begin(), dets.end(),
                     [](const DetRow& a, const DetRow& b) { return a.detection_id < b.detection_id; });
    for (const auto& d : dets) {
        const auto b = coll::binomial(d.state, d.species, d.candidates);
        if (!b || *b != sci) continue;
        if (e.group.empty()) e.group = coll::class_of(d.candidates);
        const auto arr = nlohmann::json::parse(d.candidates, nullptr, false);
        double conf = 0.0;
        if (arr.is_array() && !arr.empty() && arr.front().is_object()) {
            auto it = arr.front().find("confidence");
            if (it != arr.front().end() && it->is_number()) conf = it->get<double>();
        }
        if (!std::isnan(conf) && !std::isnan(e.best_confidence) && conf > e.best_confidence) e.best_confidence = conf;
    }

    e.name = sci;
    for (const auto& s : e.sightings)
        if (s.label) {
            e.name = *s.label;
            break;
        }
    e.captures = static_cast<std::int64_t>(e.sightings.size());
    std::set<std::string> places;
    for (const auto& s : e.sightings)
        if (s.location && !s.location->empty()) places.insert(*s.location);
    e.places = static_cast<std::int64_t>(places.size());
    e.last_seen = e.sightings.front().captured_at;
    for (auto it = e.sightings.rbegin(); it != e.sightings.rend(); ++it)
        if (it->captured_at) {
            e.first_seen = it->captured_at;
            break;
        }
    return std::optional<SpeciesEntry>{std::move(e)};
}

}  // namespace quillo_core::browse
