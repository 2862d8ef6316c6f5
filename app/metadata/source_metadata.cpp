#include "app/metadata/source_metadata.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/places/geo_backfills.h"
#include "core/metadata/xmp/signals.h"
#include "core/text/text.h"

namespace quillo_tauri::server {

namespace is = quillo_core::image_source;
namespace store = quillo_core::store;

quillo_core::store::SourceFactsRow source_facts_row(const std::string& lr_id, const SourceFacts& facts) {
    const is::PhotoMeta& m = facts.meta;
    store::SourceFactsRow row{.lr_id = lr_id,
                              .camera_make = m.camera_make,
                              .camera_model = m.camera_model,
                              .lens = m.lens,
                              .focal_mm = m.focal_mm,
                              .iso = m.iso,
                              .captured_at = m.captured_at};
    if (m.lat && m.lon) {
        const float lat = *m.lat, lon = *m.lon;
        const bool on_globe = std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90.0f &&
                              std::abs(lon) <= 180.0f;
        if (on_globe && !(lat == 0.0f && lon == 0.0f)) row.lat = lat, row.lon = lon;
    }
    if (m.aperture) row.aperture = is::canonical_aperture(*m.aperture);
    if (m.shutter_speed) row.shutter_speed = is::canonical_shutter(*m.shutter_speed);
    if (m.camera_serial) {
        auto serial = quillo_core::taxonomy::trim_unicode(*m.camera_serial);
        if (!serial.empty()) row.camera_serial = std::string(serial);
    }
    if (m.rating) row.rating = static_cast<std::int32_t>(std::min<std::uint32_t>(*m.rating, 5));
    row.color_label = quillo_core::xmp::color_label_of(facts.color_label);
    return row;
}

quillo_core::Result<quillo_core::store::SourceFactsOutcome> apply_source_metadata_with(
    quillo_core::db::Connection& conn, const quillo_core::geo::GeoIndex* geo_index, std::string_view catalog,
    const std::map<std::string, SourceFacts>& facts, bool overwrite_labels) {
    std::vector<store::SourceFactsRow> rows;
    rows.reserve(facts.size());
    for (const auto& [lr_id, f] : facts) rows.push_back(source_facts_row(lr_id, f));
    const auto out = TRY(store::apply_source_facts(conn, catalog, rows, overwrite_labels));
    if (geo_index && out.moved > 0) backfill_geo(conn, *geo_index);
    return out;
}

}  // namespace quillo_tauri::server
