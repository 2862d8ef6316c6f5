/*
 * Turns one photo row into a flat JSON object whose keys are the same for every row. The helpers
 * above shot_json map missing or non-finite values to null, which leaves it to copy fields and
 * settle the parts that need more work: the thumbnail versions, the species number and the
 * candidate list.
 */
#include "app/browse/shot_json.h"

#include <cmath>

#include "app/images/thumb_cache.h"

namespace quillo_tauri::server::browse {

namespace {

using nlohmann::json;
namespace br = quillo_core::browse;

json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
// The cast selects the double overload; without it this would call itself. Widening exposes the
// float's exact value: 0.1f is written as 0.10000000149011612.
json number(float v) { return number(static_cast<double>(v)); }

// An empty optional becomes null, and so does one holding NaN or infinity, because floating types
// go through number().
template <class T>
json opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_floating_point_v<T>) return number(*v);
    else return json(*v);
}

json bbox(const std::optional<br::Bbox>& b) {
    if (!b) return nullptr;
    return json{{"x", number(b->x)}, {"y", number(b->y)}, {"w", number(b->w)}, {"h", number(b->h)}};
}

json species_json(const br::ShotSpecies& s) {
    return json{{"sci", opt(s.sci)},       {"name", s.name},      {"count", s.count},
                {"bbox", bbox(s.bbox)},    {"breed", opt(s.breed)}, {"breedProb", opt(s.breed_prob)},
                {"breeds", s.breeds},      {"ranks", s.ranks}};
}

}  // namespace

json shot_json(const std::filesystem::path& thumbs_dir, const detections::SpeciesNumberMap& numbers,
               const br::ShotRow& row, bool lean) {
    std::uint64_t thumb = row.thumb_version;
    std::uint64_t display = row.display_version;
    // A zero thumb version replaces both numbers together, even when the row has a display
    // version. Otherwise the row's pair stands and the cache is not consulted.
    if (thumb == 0) {
        const auto v = images::thumb_versions(thumbs_dir, row.lr_id);
        thumb = v.thumb;
        display = v.display;
    }
    json species_num = nullptr;
    // The lookup goes by sci, not by the label; without a sci or a match the number stays null.
    if (row.sci && !numbers.empty())
        if (auto it = numbers.find(*row.sci); it != numbers.end()) species_num = it->second;

    json all = json::array();
    for (const auto& s : row.species_all) all.push_back(species_json(s));

    json candidates = nullptr;
    if (!lean) {
        // With exceptions turned off, text that does not parse yields a discarded value instead of
        // a throw, and ends up as []. The lean form has null here, so the two cases stay
        // distinguishable.
        candidates = json::parse(row.candidates, nullptr, false);
        if (candidates.is_discarded()) candidates = json::array();
    }

    json out = json::object();
    out["lrId"] = row.lr_id;
    out["species"] = opt(row.label);
    out["sci"] = opt(row.sci);
    out["speciesAll"] = std::move(all);
    out["group"] = row.top_class;
    out["location"] = opt(row.location);
    out["country"] = opt(row.country);
    out["countryCode"] = opt(row.country_code);
    out["capturedAt"] = opt(row.captured_at);
    out["rating"] = opt(row.rating);
    out["colorLabel"] = opt(row.color_label);
    out["cameraMake"] = opt(row.gear.camera_make);
    out["cameraModel"] = opt(row.gear.camera_model);
    out["lens"] = opt(row.gear.lens);
    out["focalLength"] = opt(row.gear.focal_mm);
    out["iso"] = opt(row.gear.iso);
    out["aperture"] = opt(row.gear.aperture);
    out["shutterSpeed"] = opt(row.gear.shutter_speed);
    out["thumbVersion"] = thumb;
    out["displayVersion"] = display;
    out["speciesNum"] = std::move(species_num);
    out["bbox"] = bbox(row.bbox);
    out["filename"] = opt(row.file_name);
    out["dir"] = opt(row.dir);
    out["aesthetics"] = number(row.aesthetics);
    out["iucn"] = number(row.iucn_rarity);
    out["focusLabel"] = opt(row.focus_label);
    out["edited"] = opt(row.edited);
    out["catalog"] = opt(row.catalog);
    // Lean nulls the values but keeps the keys, so both forms have the same shape.
    out["detectionId"] = lean ? json(nullptr) : opt(row.detection_id);
    out["state"] = lean ? json(nullptr) : json(row.state);
    out["candidates"] = std::move(candidates);
    out["rtdetrConfidence"] = opt(row.rtdetr_confidence);
    out["conf"] = opt(row.top_confidence);
    out["confirmed"] = row.confirmed;
    return out;
}

}  // namespace quillo_tauri::server::browse
