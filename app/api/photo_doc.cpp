/*
 * Assembles photo documents in phases. One batch read fetches the records, then the values common
 * to the whole call are resolved (language order, detector and species model), and finally a loop
 * builds each document while holding one reader and the taxonomy lock. The small helpers turn
 * nullable columns and stored JSON text into members that are present even when there is nothing
 * to say.
 */
#include "app/api/photo_doc.h"

#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/analysis_taxon.h"
#include "core/keywords/chosen_names.h"
#include "core/keywords/naming.h"
#include "core/metadata/analysis_block/analysis_block.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;
namespace kw = quillo_core::keywords;
namespace store = quillo_core::store;

namespace {

// The share of a 500 km radius: the place is known only to the country.
constexpr std::int64_t kCountryOnlyAccuracyM = 500'000;

// An absent value becomes an explicit null, so the key stays in the document.
template <class T>
json or_null(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// One stored candidate reduced to the three members a client reads.
json candidate_object(const json& stored) {
    // Looping over the keys of `out`, not those of `stored`, fixes the shape: {"label": "x",
    // "score": 3} gives label "x", commonName and confidence null, and drops score. Values are
    // copied whatever their type.
    json out{{"commonName", nullptr}, {"confidence", nullptr}, {"label", nullptr}};
    if (!stored.is_object()) return out;
    for (auto& [key, value] : out.items())
        if (const auto it = stored.find(key); it != stored.end()) value = *it;
    return out;
}

json candidates_of(std::string_view text) {
    // The `false` turns exceptions off, so broken text yields a discarded value and ends as an
    // empty list. An array element that is not an object still takes its place, with three nulls.
    json parsed = json::parse(text, nullptr, false);
    json out = json::array();
    if (parsed.is_discarded() || !parsed.is_array()) return out;
    for (const auto& e : parsed) out.push_back(candidate_object(e));
    return out;
}

bool is_confirmed_state(std::string_view state) { return state == "validated" || state == "overridden"; }

// `status` and `state` can differ: `validated` comes from the caller, which also asks for a
// species name, so a box in state "validated" without one is reported as "bestMatch". Only
// "to_review" is respelled; other states pass through as stored.
json detection_object(const DetRow& d, json taxa, bool validated) {
    json out;
    out["detectionId"] = fmt::format("det:{}", d.id);
    out["status"] = validated ? "validated" : "bestMatch";
    out["state"] = d.state == "to_review" ? std::string("toReview") : d.state;
    out["manual"] = d.manual;
    out["area"] = json{{"x", d.x}, {"y", d.y}, {"w", d.w}, {"h", d.h}};
    out["detectionConfidence"] = or_null(d.detection_confidence);
    out["focusScore"] = or_null(d.focus_score);
    // An empty label and the literal "unknown" both read as no label, hence null.
    const bool label_known = d.focus_label && !d.focus_label->empty() && *d.focus_label != "unknown";
    out["focusLabel"] = label_known ? json(*d.focus_label) : json(nullptr);
    // Zero or less stands for no score and becomes null.
    out["aesthetics"] = d.aesthetics && *d.aesthetics > 0 ? json(*d.aesthetics) : json(nullptr);
    out["taxa"] = std::move(taxa);
    out["candidates"] = candidates_of(d.candidates);
    return out;
}

// `countryOnly` is true for an accuracy of exactly 500000; 499999 gives false, and so does an
// absent accuracy, since an empty optional never equals a number.
json location_object(const ImageRow& row) {
    return json{{"lat", or_null(row.lat)},
                {"lon", or_null(row.lon)},
                {"manual", row.location_manual},
                {"accuracyM", or_null(row.location_accuracy_m)},
                {"countryOnly", row.location_accuracy_m == kCountryOnlyAccuracyM},
                {"country", or_null(row.country)},
                {"countryCode", or_null(row.country_code)},
                {"place", or_null(row.location)}};
}

json frame_object(const ImageRow& row) {
    json geometry = nullptr;
    if (row.frame_geometry) {
        // Geometry that does not parse is answered as null instead of failing the document.
        json parsed = json::parse(*row.frame_geometry, nullptr, false);
        if (!parsed.is_discarded()) geometry = std::move(parsed);
    }
    return json{{"basis", row.frame_basis.value_or("lr_plugin")},
                {"edited", or_null(row.frame_edited)},
                {"width", or_null(row.frame_w)},
                {"height", or_null(row.frame_h)},
                {"geometry", std::move(geometry)}};
}

std::optional<std::string> detector_identity(const ApiContext& ctx) {
    if (!ctx.detector_slot) return std::nullopt;
    // The identity is copied out under the slot's mutex, so the caller holds no reference into the
    // slot once the lock is gone.
    std::lock_guard lock(ctx.detector_slot->mu);
    return ctx.detector_slot->identity;
}

std::optional<std::string> species_identity(const ApiContext& ctx) {
    if (!ctx.species) return std::nullopt;
    return ctx.species->identity.get();
}

}  // namespace

std::vector<std::optional<json>> photo_docs(const ApiContext& ctx, std::span<const std::string> lr_ids,
                                            std::string_view install_id) {
    // Results line up with `lr_ids` by index. A photo without a record leaves its slot empty, and
    // an id given twice gets two documents, which is why the loop below only reads `records` and
    // never moves out of it.
    std::vector<std::optional<json>> out(lr_ids.size());
    if (lr_ids.empty()) return out;
    const float min_confidence = ctx.mirrors ? ctx.mirrors->rtdetr_min_confidence.get() : 0.5f;

    // The photos and their side tables, a query per table for the whole
    // call; a failed side read leaves that part empty rather than hiding
    // the photo.
    std::unordered_map<std::string, store::PhotoRecord> records;
    {
        // This reader goes back at the end of the block, before `name_cascade` is handed the pool.
        auto reader = ctx.read_pool->lock();
        auto read = store::read_photo_records(*reader, lr_ids, min_confidence);
        // Without the main records there is nothing to build, so every slot stays empty.
        if (!read) {
            quillo_core::applog::durable("[quillo] photo documents: " + read.error().to_string());
            return out;
        }
        records = std::move(*read);
    }
    // Logs the failed reads of the first record that has any and stops, so a large batch writes
    // one line at most.
    for (const auto& [id, rec] : records) {
        if (rec.failed_reads.empty()) continue;
        quillo_core::applog::durable(fmt::format("[quillo] photo documents: could not read the photos' {}",
                                                 fmt::join(rec.failed_reads, ", ")));
        break;
    }

    const std::vector<std::string> cascade =
        ctx.naming ? kw::name_cascade(*ctx.read_pool, *ctx.naming) : kw::name_cascade_of("en", "");
    // A view into `cascade`, which must stay unchanged while the loop uses it.
    const std::string_view lang = cascade.empty() ? std::string_view("en") : cascade.front();
    const json detector_model = or_null(detector_identity(ctx));
    const json species_model = or_null(species_identity(ctx));

    // Reader and taxonomy lock are both held until the function returns. `db` points into the slot
    // and is valid only under that lock; it stays null when there is no taxonomy or it is not
    // loaded.
    auto reader = ctx.read_pool->lock();
    std::unique_lock<std::mutex> taxonomy_lock;
    quillo_core::taxonomy::TaxonomyDb* db = nullptr;
    if (ctx.taxonomy) {
        taxonomy_lock = std::unique_lock(ctx.taxonomy->mu);
        if (ctx.taxonomy->db) db = &*ctx.taxonomy->db;
    }
    for (std::size_t i = 0; i < lr_ids.size(); ++i) {
        const auto found = records.find(lr_ids[i]);
        if (found == records.end()) continue;
        const store::PhotoRecord& rec = found->second;
        const ImageRow& row = rec.row;

        json dets = json::array();
        std::optional<std::string> analysis_date;
        std::int64_t counted = 0, to_confirm = 0, confirmed = 0;
        for (const auto& d : rec.detections) {
            // The latest date is found by text comparison, which follows time only while the
            // stored dates share one sortable format.
            if (d.created && (!analysis_date || *d.created > *analysis_date)) analysis_date = d.created;
            // With boxes in states to_review, validated and rejected, the counts are 2 detections,
            // 1 to confirm and 1 confirmed. A rejected box is left out of the counts but is still
            // appended to `dets`.
            if (d.state != "rejected") ++counted;
            if (d.state == "to_review") ++to_confirm;
            if (is_confirmed_state(d.state)) ++confirmed;
            json taxa = json::array();
            // A confirmed box without a species name falls to the best matches below, though
            // `confirmed` has already counted it.
            const bool validated =
                is_confirmed_state(d.state) && d.validated_species && !d.validated_species->empty();
            if (validated) {
                const auto common = kw::chosen_name_for_label_on(*ctx.read_pool, db, *d.validated_species, lang,
                                                                 &*reader);
                taxa.push_back(kw::analysis_taxon(db, *d.validated_species, common, std::nullopt, cascade,
                                                  std::nullopt));
            } else {
                for (const auto& t : kw::analysis_best_matches(db, d.candidates, d.geo_ranked, cascade))
                    taxa.push_back(t);
            }
            dets.push_back(detection_object(d, std::move(taxa), validated));
        }

        // Keyed by kind, so a repeated kind would keep its last stamp; references go into an
        // array, where one application can appear more than once.
        json render_sigs = json::object();
        for (const auto& [kind, sig] : rec.sigs) render_sigs[kind] = sig;
        json external_refs = json::array();
        for (const auto& [app, ref] : rec.refs) external_refs.push_back(json{{"app", app}, {"ref", ref}});

        json analysis{{"schemaVersion", "1.0"},
                      {"appVersion", QUILLO_VERSION},
                      {"detectorModel", detector_model},
                      {"speciesModel", species_model},
                      {"analysisDate", or_null(analysis_date)},
                      {"detectionCount", counted},
                      {"toConfirmCount", to_confirm},
                      {"confirmedCount", confirmed}};

        // nlohmann::json sorts object keys itself, so the order of these assignments does not show
        // in the output.
        json doc;
        doc["photoId"] = row.lr_id;
        doc["installId"] = std::string(install_id);
        doc["catalog"] = or_null(row.catalog);
        doc["catalogKind"] = row.catalog_kind.value_or("lightroom");
        doc["rev"] = row.rev;
        doc["path"] = or_null(row.path);
        doc["capturedAt"] = or_null(row.captured_at);
        doc["analyzedAt"] = or_null(row.analyzed_at);
        doc["location"] = location_object(row);
        doc["frame"] = frame_object(row);
        doc["renderSigs"] = std::move(render_sigs);
        doc["externalRefs"] = std::move(external_refs);
        doc["analysis"] = std::move(analysis);
        doc["detections"] = std::move(dets);
        out[i] = std::move(doc);
    }
    return out;
}

std::optional<json> photo_doc(const ApiContext& ctx, std::string_view lr_id, std::string_view install_id) {
    const std::string id(lr_id);
    // `photo_docs` returns one slot per id, so `front()` exists even when the photo does not.
    return std::move(photo_docs(ctx, std::span(&id, 1), install_id).front());
}

}  // namespace quillo_tauri::server::v1
