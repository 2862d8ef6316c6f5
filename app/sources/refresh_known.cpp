#include "app/sources/refresh_known.h"

#include "app/images/dxo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "app/analysis/ingest_frame.h"
#include "app/analysis/persist.h"
#include "app/analysis/stall_watchdog.h"
#include "app/places/geo_prior_pass.h"
#include "app/runtime/events.h"
#include "app/runtime/gates.h"
#include "core/db/duckdb.h"
#include "core/db/gate.h"
#include "core/decode/image_source.h"
#include "core/decode/image_source/photo_meta.h"
#include "core/decode/pixel_sig.h"
#include "core/decode/raw_read.h"
#include "core/metadata/xmp/container.h"
#include "core/metadata/xmp/signals.h"
#include "core/places/country_index.h"
#include "core/sources/dop.h"
#include "core/sources/path_text.h"
#include "core/store/detections.h"
#include "core/store/image_refresh.h"
#include "core/support/applog.h"

namespace quillo_tauri::server {

namespace scan = quillo_core::source_scan;
namespace store = quillo_core::store;
namespace is = quillo_core::image_source;
namespace xmp = quillo_core::xmp;
using quillo_core::vantor_link::Geometry;

namespace {

// Points closer than this in both coordinates are the same point: a
// re-export rounds the last digits of the GPS.
constexpr double kSamePoint = 0.00001;

// Collects whether every update of the refresh reached the database; the
// first failure is logged and the others still run.
struct Updates {
    std::string_view lr_id;
    bool ok = true;
    template <class T>
    void note(const quillo_core::Result<T>& r, std::string_view what) {
        if (r) return;
        ok = false;
        quillo_core::applog::durable(fmt::format("refresh {}: {} not stored ({})", lr_id, what, r.error().to_string()));
    }
};

// The country a point lies in, from the loaded index; none when the index
// is not loaded or the point is in no country.
std::pair<std::optional<std::string>, std::optional<std::string>> country_at(const SourcesContext& state, double lat,
                                                                             double lon) {
    if (!state.geo_index) return {};
    const auto found = state.geo_index->lookup(static_cast<float>(lat), static_cast<float>(lon));
    if (found.code.empty() || found.code == "XX") return {};
    std::optional<std::string> name;
    if (!found.name.empty()) name = found.name;
    return {std::move(name), found.code};
}

// What the DxO check decided: whether it ran, whether it asks for a new
// analysis (or forbids one), and whether that analysis is from the rendering.
struct DxoDecision {
    bool ran = false;
    std::optional<bool> reanalyse{};  // none: the pixel check decides
    bool from_rendering = false;
    bool pending = false;
};

DxoDecision dxo_decision(const DxoAnswer& answer, const store::RefreshFacts& held, bool force) {
    DxoDecision d{.ran = true};
    const bool analysed_from_rendering = held.dxo_preview_sig.has_value();
    switch (answer.kind) {
        case DxoAnswer::Kind::NoDop:
            // The edit is gone: the photo is analysed from its own file again.
            if (analysed_from_rendering) d.reanalyse = true;
            break;
        case DxoAnswer::Kind::NoRendering:
            // The photo keeps the analysis of its last rendering until the
            // new edit is rendered.
            if (analysed_from_rendering) d.reanalyse = false;
            break;
        case DxoAnswer::Kind::Rendering: {
            const auto& r = answer.rendering;
            const bool differs = !analysed_from_rendering || !r || r->preview_sig != held.dxo_preview_sig;
            // While a rendering is what is analysed, a re-saved file does not matter.
            d.reanalyse = force || differs;
            d.from_rendering = *d.reanalyse;
            d.pending = r && r->pending;
            break;
        }
    }
    return d;
}

std::optional<std::pair<double, double>> point_of(const std::filesystem::path& sidecar,
                                                  const std::optional<is::PhotoMeta>& exif) {
    if (auto gps = xmp::read_gps(sidecar)) return gps;
    if (exif && exif->lat && exif->lon) return std::pair<double, double>{*exif->lat, *exif->lon};
    return std::nullopt;
}

// The frame of the new analysis: the rendering decoded when one is wanted
// and still there, else the file's pixels. None when neither can be had.
struct NewFrame {
    AcquiredFrame frame;
    std::optional<RefreshRendering> rendering{};  // its facts, pixels moved into `frame`
};

std::expected<NewFrame, RefreshFailure> new_frame(const scan::RefreshItem& item, const std::string& file,
                                                  bool from_rendering, const DxoLookupFn& dxo,
                                                  std::vector<std::uint8_t>& bytes) {
    NewFrame out;
    if (from_rendering) {
        DxoAnswer again = dxo(item.path, true);
        if (again.kind == DxoAnswer::Kind::Rendering && again.rendering && !again.rendering->rgba.empty()) {
            out.frame.rgba = std::move(again.rendering->rgba);
            out.frame.width = again.rendering->width;
            out.frame.height = again.rendering->height;
            out.rendering = std::move(again.rendering);
            return out;
        }
    }
    if (bytes.empty()) {
        auto read = quillo_core::raw_read::read_for_analysis(file);
        if (!read) {
            fmt::print(stderr, "[quillo] refresh read {}: {}\n", item.path, read.error().to_string());
            return std::unexpected(RefreshFailure::undecodable);
        }
        bytes = std::move(read->bytes);
    }
    auto decoded = is::decode_image_bytes(bytes, item.path);
    if (!decoded) {
        fmt::print(stderr, "[quillo] refresh decode {}: {}\n", item.path, decoded.error().message());
        return std::unexpected(RefreshFailure::undecodable);
    }
    out.frame.rgba = std::move(decoded->rgba);
    out.frame.width = decoded->width;
    out.frame.height = decoded->height;
    return out;
}

// Analyses the photo again from `fresh` down the ingest road, under its own
// identifier and session: the detector, the thumbnail, the replacement of
// the boxes nobody decided on, and the species of the new boxes. Nothing
// when the road stored the new analysis, else why not.
std::optional<RefreshFailure> reanalyse(const SourcesContext& state, const store::RefreshFacts& held, const scan::RefreshItem& item,
               NewFrame fresh, const std::optional<std::string>& pixel_sig, Updates& updates) {
    const Geometry before =
        held.dxo_geometry ? Geometry::from_json(*held.dxo_geometry).value_or(Geometry{}) : Geometry{};
    Geometry after;
    if (fresh.rendering && fresh.rendering->geometry) {
        after = *fresh.rendering->geometry;
        after.straighten = 0;
    }

    // The user's boxes follow the frame they were drawn on into the new
    // one; they queue with the identify pipeline's writes.
    if (before != after) {
        auto permit = state.ingest_tasks->persist_permits.acquire();
        auto w = state.writer->lock();
        updates.note(reproject_preserved_boxes(*w, *state.journal_writes, item.lr_id, before, after), "moved boxes");
    }
    {
        auto w = state.writer->lock();
        if (fresh.rendering) {
            const RefreshRendering& r = *fresh.rendering;
            updates.note(store::set_dxo_frame(*w, held.id,
                                              {.frame_w = r.frame_w ? r.frame_w : r.width,
                                               .frame_h = r.frame_h ? r.frame_h : r.height,
                                               .frame_geometry = after.to_json(),
                                               .dxo_variant = r.variant,
                                               .dxo_preview_sig = r.preview_sig,
                                               .dxo_pending = r.pending}),
                         "DxO frame");
        } else {
            updates.note(store::clear_dxo_frame(*w, held.id), "file frame");
        }
    }

    std::optional<std::string> analysed_before;
    {
        auto w = state.writer->lock();
        if (auto at = store::analysed_at(*w, held.id)) analysed_before = *at;
    }
    // The road stores the new pixel signature with the boxes; the file's
    // stat is left to the end of the refresh.
    IngestIdentity identity;
    identity.path = item.path;
    identity.rel_dir = item.rel_dir;
    identity.pixel_sig = pixel_sig;
    const std::uint32_t min_size =
        fresh.rendering && fresh.rendering->provisional ? kFileMinSizeProvisionalDxo : kFileMinSize;
    const IngestEnd end = ingest_frame(state, held.catalog, held.session_id, item.lr_id, std::move(fresh.frame),
                                       std::move(identity), min_size, item.rel_dir, 0, std::nullopt);
    if (end == IngestEnd::not_stored) return RefreshFailure::not_stored;
    if (end == IngestEnd::no_detector) return RefreshFailure::detector_not_loaded;
    if (end == IngestEnd::detector_failed) return RefreshFailure::detector_failed;
    if (end == IngestEnd::gated) return RefreshFailure::gated;

    auto w = state.writer->lock();
    const auto analysed_now = store::analysed_at(*w, held.id);
    if (analysed_now && *analysed_now && *analysed_now != analysed_before) return std::nullopt;
    return RefreshFailure::not_analysed;
}

}  // namespace

DxoLookupFn dxo_lookup_of(const SourcesContext& state) {
    return [state](std::string_view path, bool decode) -> DxoAnswer {
        auto found = dxo_lookup(ImagesContext(state), path, decode);
        if (std::holds_alternative<DxoNoEdit>(found)) return {DxoAnswer::Kind::NoDop, std::nullopt};
        if (std::holds_alternative<DxoNoRendering>(found)) return {DxoAnswer::Kind::NoRendering, std::nullopt};
        auto& d = std::get<DxoRendering>(found);
        RefreshRendering r;
        r.rgba = std::move(d.pixels);
        r.width = d.width;
        r.height = d.height;
        r.variant = std::move(d.variant);
        r.preview_sig = std::move(d.preview_sig);
        r.geometry = quillo_core::vantor_link::Geometry{d.crop[0], d.crop[1], d.crop[2], d.crop[3],
                                                       static_cast<int>(d.rotation), 0.0f};
        r.frame_w = d.width;
        r.frame_h = d.height;
        r.pending = d.pending;
        r.provisional = d.from_thumbnails;
        return {DxoAnswer::Kind::Rendering, std::move(r)};
    };
}

std::optional<bool> refresh_known_photo_with(const SourcesContext& state, const scan::RefreshItem& item, bool force) {
    return refresh_known_photo_with(state, item, force, dxo_lookup_of(state));
}

std::optional<bool> refresh_known_photo_with(const SourcesContext& state, const scan::RefreshItem& item, bool force,
                                             const DxoLookupFn& dxo) {
    auto done = refresh_known_photo_outcome(state, item, force, dxo);
    if (!done) return std::nullopt;
    return *done;
}

std::expected<bool, RefreshFailure> refresh_known_photo_outcome(const SourcesContext& state,
                                                                const scan::RefreshItem& item, bool force,
                                                                const DxoLookupFn& dxo) {
    // 1. What was stored of the photo.
    std::optional<store::RefreshFacts> held;
    {
        auto w = state.writer->lock();
        auto row = store::find_refresh_facts(*w, item.lr_id);
        if (!row || !*row) return std::unexpected(RefreshFailure::unknown_photo);
        held = std::move(**row);
    }
    const std::string file = quillo_core::path_text::path_bytes(item.path);
    const std::filesystem::path sidecar = xmp::sidecar_path(file);

    // 2. Pixels. A re-acquisition reads the file as if it had changed.
    std::vector<std::uint8_t> bytes;
    std::optional<is::PhotoMeta> exif;
    std::optional<std::string> pixel_sig = held->pixel_sig;
    bool want = false;
    if (item.file_changed || force) {
        auto read = quillo_core::raw_read::read_for_analysis(file);
        if (!read) {
            fmt::print(stderr, "[quillo] refresh read {}: {}\n", item.path, read.error().to_string());
            return std::unexpected(RefreshFailure::undecodable);
        }
        bytes = std::move(read->bytes);
        pixel_sig = quillo_core::pixel_sig::pixel_sig(bytes);
        exif = is::metadata_from_bytes(bytes, item.path);
        want = force || !held->pixel_sig || !pixel_sig || *pixel_sig != *held->pixel_sig;
    }

    // 3. DxO: the rendering, when the photo has one, is what is analysed.
    DxoDecision dxo_check;
    if (force || item.file_changed || item.dop_changed) {
        dxo_check = dxo_decision(dxo(item.path, false), *held, force);
        if (dxo_check.reanalyse) want = *dxo_check.reanalyse;
    }

    // 4-5. The point and whether the place changed.
    const auto point = point_of(sidecar, exif);
    const bool stored_point = held->lat && held->lon;
    bool place_changed = false;
    Updates updates{item.lr_id};
    if (point) {
        bool released = false;
        {
            auto w = state.writer->lock();
            auto r = release_trip_for_gps(*w, held->id, static_cast<float>(point->first),
                                          static_cast<float>(point->second));
            updates.note(r, "trip release");
            released = r && *r;
        }
        if (released) {
            place_changed = true;
        } else if (held->location_manual) {
            place_changed = false;
        } else if (stored_point) {
            place_changed = std::abs(point->first - *held->lat) >= kSamePoint ||
                            std::abs(point->second - *held->lon) >= kSamePoint;
        } else {
            place_changed = true;
        }
    } else if (stored_point && !held->location_manual) {
        // The file itself changed and no longer carries GPS.
        place_changed = item.file_changed;
    }

    // 6. The sidecar's cull signals.
    const auto cull = xmp::read_rating_label_reject(sidecar);
    const auto label = xmp::color_label_of(cull.label);

    // 7. The metadata, each statement on its own.
    {
        auto w = state.writer->lock();
        if (place_changed && point) {
            auto [country, code] = country_at(state, point->first, point->second);
            updates.note(store::set_read_point(*w, held->id, point->first, point->second, country, code), "point");
        } else if (place_changed) {
            updates.note(store::clear_read_point(*w, held->id), "lost point");
        }
        if (place_changed) updates.note(store::clear_geo_verdicts(*w, held->id), "geographic verdicts");
        if (cull.rating) updates.note(store::set_rating(*w, held->id, *cull.rating), "rating");
        if (label) updates.note(store::set_color_label(*w, held->id, *label), "colour label");
    }

    // 8. The geographic verdicts of the new place.
    if (place_changed) refresh_geo_verdicts_for_photo(state, item.lr_id);

    // 9. A new analysis.
    bool reanalysed = false;
    if (want) {
        auto fresh = new_frame(item, file, dxo_check.from_rendering, dxo, bytes);
        if (!fresh) return std::unexpected(fresh.error());
        std::vector<std::uint8_t>().swap(bytes);
        if (auto failed = reanalyse(state, *held, item, std::move(*fresh), pixel_sig, updates))
            return std::unexpected(updates.ok ? *failed : RefreshFailure::not_stored);
        reanalysed = true;
    }

    // 10. The file facts, last: while any update above is missing, the stored
    // stat still differs from the file's and the next scan tries again.
    if (!updates.ok) return std::unexpected(RefreshFailure::not_stored);
    {
        auto gate = state.gates->removal_gate.write();
        auto w = state.writer->lock();
        Updates last{item.lr_id};
        last.note(store::store_read_stat(*w, held->id,
                                         {.path = item.path,
                                          .rel_dir = item.rel_dir,
                                          .mtime = static_cast<std::int64_t>(item.mtime),
                                          .size = static_cast<std::int64_t>(item.size),
                                          .ino = static_cast<std::int64_t>(item.ino),
                                          .sidecar_sig = item.sidecar_sig,
                                          .pixel_sig = pixel_sig}),
                  "file facts");
        if (dxo_check.ran) {
            std::optional<std::string> dop_sig;
            if (!item.dop_sig.empty()) dop_sig = item.dop_sig;
            last.note(store::store_dop_state(*w, held->id, dop_sig, dxo_check.pending), "DxO state");
        }
        if (!last.ok) return std::unexpected(RefreshFailure::not_stored);
    }

    // 11. The interface hears of it.
    if (reanalysed)
        state.events->send(UIEvent{UIEvent::ImageUpdated{item.lr_id}});
    else
        state.events->send(UIEvent{UIEvent::SpeciesIdentified{item.lr_id}});
    return reanalysed;
}

}  // namespace quillo_tauri::server
