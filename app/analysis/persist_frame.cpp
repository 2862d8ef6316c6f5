#include "app/analysis/persist_frame.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/analysis/persist.h"
#include "app/analysis/skip_log.h"
#include "app/analysis/stage_clock.h"
#include "app/images/thumb_cache.h"
#include "core/db/gate.h"
#include "app/runtime/perf.h"
#include "app/analysis/analysis_context.h"
#include "core/store/images.h"
#include "core/store/sessions.h"
#include "core/support/best_effort.h"

namespace quillo_tauri::server {

using quillo_core::Result;

namespace {

// The file facts of the photo, one UPDATE. The signatures go together, so
// a file that lost one forgets it; the DxO facts are written only for a
// photo with a .dop sidecar, and its rendering's preview and frame only when
// the frame is that rendering.
quillo_core::store::FileFacts file_facts(const IngestIdentity& id) {
    quillo_core::store::FileFacts f{.content_hash = id.content_hash,
                                    .file_mtime = id.file_mtime,
                                    .file_size = id.file_size,
                                    .rel_dir = id.rel_dir,
                                    .file_ino = id.file_ino,
                                    .thumb_version = images::unix_now_secs(),
                                    .develop_sig = id.develop_sig};
    if (id.sidecar_sig || id.pixel_sig) f.signatures = {id.sidecar_sig, id.pixel_sig};
    if (id.dop_sig) {
        const bool variant = id.dxo_variant.has_value();
        f.dxo = {*id.dop_sig, id.dxo_pending && variant, id.dxo_variant,
                 variant ? id.dxo_preview_sig : std::nullopt};
        if (variant) {
            std::optional<std::string> geometry;
            if (id.frame_geometry) geometry = id.frame_geometry->to_json();
            f.dxo_frame = {id.frame_w, id.frame_h, std::move(geometry)};
        }
    }
    return f;
}

// The session the photo's rows name: its own, opened here and counting it,
// when it opens one (inside the caller's transaction, so a write that rolls
// back leaves no session); else the road's.
Result<std::int64_t> session_of(quillo_core::db::Connection& conn, const StoreInput& in) {
    if (in.identity.opens_session.empty()) return in.session_id;
    return TRY_CTX("open session", quillo_core::store::open_session(conn, in.catalog, in.identity.opens_session, 1));
}

// Whether the caller's rows go with a write of the photo found new: only
// with its species result.
bool carries_rows(const StoreInput& in) {
    return in.with_photo && in.with_photo->write && !in.with_photo->left_out && in.names;
}

// The revision of a new row created with the caller's frame facts: one
// above the first, as their own update would have raised it.
constexpr std::int64_t kRevWithFrameFacts = 2;

// Whether the photo's new row is created with the caller's frame facts.
// (A DxO rendering writes frame facts of its own.)
bool row_takes_frame_facts(const StoreInput& in) {
    return carries_rows(in) && in.with_photo->facts && !in.identity.dop_sig;
}

// The row of a photo found new.
NewPhoto new_photo_of(const StoreInput& in) {
    std::optional<float> lat, lon;
    if (in.point) lat = in.point->first, lon = in.point->second;
    const bool framed = row_takes_frame_facts(in);
    return NewPhoto{.session_id = in.session_id,
                    .catalog = in.catalog,
                    .lr_id = in.lr_id,
                    .lat = lat,
                    .lon = lon,
                    .country = in.country.name,
                    .country_code = in.country.code,
                    .rating = in.rating,
                    .color_label = in.color_label,
                    .lr_path = in.identity.path,
                    .captured_at = in.captured_at,
                    .gear = in.gear,
                    .thumbnail_path = in.thumbnail_path,
                    .file = file_facts(in.identity),
                    .rev = framed ? kRevWithFrameFacts : 1,
                    .frame = framed ? &*in.with_photo->facts : nullptr};
}

std::span<const std::optional<quillo_core::store::BoxNaming>> namings_of(const StoreInput& in) {
    if (!in.names) return {};
    return in.names->namings;
}

Result<> apply_iptc_place_of(quillo_core::db::Connection& conn, const StoreInput& in) {
    if (!in.identity.apply_iptc_place) return {};
    return apply_iptc_place(conn, in.lr_id, in.identity.iptc_location, in.identity.iptc_city,
                            in.identity.iptc_state, in.identity.country_code);
}

// The caller's rows that go with a photo written new with its species
// result; whether they were written.
Result<bool> write_with_photo(quillo_core::db::Connection& conn, const StoreInput& in) {
    if (!carries_rows(in)) return false;
    in.with_photo->tried = true;
    in.with_photo->row_rev.reset();
    if (row_takes_frame_facts(in)) in.with_photo->row_rev = kRevWithFrameFacts;
    TRY_CTX("the caller's rows", in.with_photo->write(conn));
    return true;
}

// Everything of the photo, inside the transaction of its commit group on
// the writer. Any failed statement aborts that transaction in DuckDB, so
// every step's failure ends the write and the group rolls it back.
// `seen_new`: no row held the identifier a moment ago, so none is looked up
// (a row written since makes the insert fail, and the caller writes the
// photo again with the lookup).
Result<StoredFrame> write_photo(quillo_core::db::Connection& conn, quillo_core::sync::Signal& journal_writes,
                                const StoreInput& in, bool seen_new) {
    StoredFrame out;
    std::optional<float> lat, lon;
    if (in.point) lat = in.point->first, lon = in.point->second;
    const std::int64_t session_id = TRY(session_of(conn, in));
    // A failed lookup would abort the transaction, so it is an error rather
    // than "no row".
    std::optional<quillo_core::store::StoredImage> stored;
    if (!seen_new) stored = TRY_CTX("look up photo", quillo_core::store::find_stored_image(conn, in.lr_id));
    if (!stored) {
        // Most photos of a scan are new: their row is written whole, its
        // boxes with their species result when it came along.
        NewPhoto row = new_photo_of(in);
        row.session_id = session_id;
        const auto photo =
            TRY_CTX("persist", persist_new_photo(conn, journal_writes, row, in.boxes, in.scores, namings_of(in)));
        if (in.names) {
            out.emptied_independent =
                TRY_CTX("store species", write_fresh_names(conn, in.catalog, in.lr_id, *in.names, photo.box_ids));
            out.named = true;
            out.with_photo = TRY(write_with_photo(conn, in));
        }
    } else {
        TRY_CTX("persist",
                persist_identify_txn_scored(conn, journal_writes, session_id, in.catalog, in.lr_id, lat, lon,
                                            in.country.name, in.country.code, in.rating, in.color_label,
                                            std::nullopt, in.identity.path, in.captured_at, in.gear,
                                            in.boxes, in.thumbnail_path, in.scores));
        // A frame without usable coordinates keeps the ones the photo has:
        // they may come from a catalog, a backfill or the user.
        if (in.point)
            TRY_CTX("store coordinates", quillo_core::store::set_coordinates_unless_manual(
                                             conn, in.lr_id, in.point->first, in.point->second));
        TRY_CTX("store file facts", quillo_core::store::update_file_facts(conn, in.lr_id, file_facts(in.identity)));
    }
    TRY(apply_iptc_place_of(conn, in));
    // The session's count is raised by the commit group, once for its photos.
    return out;
}

// What a batched unit writes: its photo, and where its write is counted and
// its result goes.
struct PhotoRef {
    const StoreInput* in = nullptr;
    int* writes = nullptr;
    StoredFrame* stored = nullptr;
};

// The photos of a group trusted to be new, each stored as `write_photo`
// stores a new one, with one statement per table for all of them.
Result<> write_new_photos(quillo_core::db::Connection& conn, quillo_core::sync::Signal& journal_writes,
                          std::span<const quillo_core::db::GroupedWrite* const> units) {
    std::vector<PhotoRef> refs;
    refs.reserve(units.size());
    for (const auto* unit : units) refs.push_back(std::any_cast<PhotoRef>(unit->batch_item));
    for (const auto& r : refs) ++*r.writes;
    std::vector<NewPhoto> rows;
    rows.reserve(refs.size());
    for (const auto& r : refs) {
        rows.push_back(new_photo_of(*r.in));
        rows.back().session_id = TRY(session_of(conn, *r.in));
    }
    std::vector<NewPhotoWrite> photos;
    for (std::size_t i = 0; i < refs.size(); ++i)
        photos.push_back({&rows[i], &refs[i].in->boxes, &refs[i].in->scores, namings_of(*refs[i].in)});
    const auto stored = TRY_CTX("persist", persist_new_photos(conn, journal_writes, photos));

    std::vector<FreshNamesWrite> named;
    std::vector<std::size_t> named_at;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const StoreInput& in = *refs[i].in;
        if (!in.names) continue;
        named.push_back({in.catalog, in.lr_id, &*in.names, stored[i].box_ids});
        named_at.push_back(i);
    }
    const auto emptied = TRY_CTX("store species", write_fresh_names_of(conn, named));
    std::vector<bool> with_photo(refs.size(), false);
    for (const std::size_t i : named_at) with_photo[i] = TRY(write_with_photo(conn, *refs[i].in));
    for (const auto& r : refs) TRY(apply_iptc_place_of(conn, *r.in));

    for (const auto& r : refs) *r.stored = StoredFrame{};
    for (std::size_t k = 0; k < named_at.size(); ++k)
        *refs[named_at[k]].stored = StoredFrame{
            .named = true, .emptied_independent = emptied[k], .with_photo = with_photo[named_at[k]]};
    return {};
}

// The photo's unit of its commit group. `writes` counts its writes: the
// first trusts the reader's word that the photo is new, any later one (alone
// after a failed group, or once more by the caller) looks the row up, unless
// `always_trust`. `stored` receives the last write's result, the one that
// commits.
quillo_core::db::GroupedWrite photo_unit(const AnalysisContext& state, const StoreInput& in,
                                         ThumbnailWrite& thumbnail, int& writes, StoredFrame& stored,
                                         bool always_trust) {
    // Its first write in a group may go with the other photos' of the group.
    const bool trusted = in.identity.seen_new && (always_trust || writes == 0);
    decltype(quillo_core::db::GroupedWrite::batch_write) batch;
    if (trusted)
        batch = [&state](quillo_core::db::Connection& conn,
                         std::span<const quillo_core::db::GroupedWrite* const> units) {
            return write_new_photos(conn, *state.journal_writes, units);
        };
    return quillo_core::db::GroupedWrite{
        .write =
            [&state, &in, &writes, &stored, always_trust](quillo_core::db::Connection& conn) -> Result<> {
                const bool seen_new = in.identity.seen_new && (always_trust || writes++ == 0);
                stored = TRY(write_photo(conn, *state.journal_writes, in, seen_new));
                return {};
            },
        // Still under the writer lock, so two passes over one photo
        // publish their thumbnails in the order of their commits.
        .committed = [&in, &thumbnail] { thumbnail.publish(in.lr_id); },
        // The photos of one session stored together count in one
        // statement; a photo opening its own session is counted as it
        // opens it.
        .tally_key = in.identity.opens_session.empty() ? fmt::format("session {}", in.session_id) : std::string(),
        .tally = [session = in.session_id](quillo_core::db::Connection& conn, std::int64_t photos) {
            return quillo_core::store::count_session_images(conn, session, photos);
        },
        // The photos a group writes trusting they are new go in together.
        .batch_key = trusted ? "new photos" : "",
        .batch_write = std::move(batch),
        .batch_item = PhotoRef{&in, &writes, &stored}};
}

void log_persisted(const AnalysisContext& state, std::string_view lr_id, const quillo_core::db::GroupedOutcome& o) {
    perf_log(*state.perf, fmt::format("stage=persist db_wait_ms={:.1f} ms={:.1f} lr_id={} group={}", o.wait_ms,
                                      o.held_ms, lr_id, o.group_size));
    perf_mark_photo_done(*state.perf);
}

}  // namespace

std::optional<StoredFrame> persist_frame(const AnalysisContext& state, const StoreInput& in,
                                         ThumbnailWrite& thumbnail, std::string_view skip_path) {
    // The photo is committed with those the other workers store meanwhile;
    // this returns once its own commit is known.
    int writes = 0;
    StoredFrame stored;
    auto outcome = state.writer->commit_grouped(photo_unit(state, in, thumbnail, writes, stored, false));
    // Written alone and failed while trusting the reader: the row may have
    // been created since.
    if (!outcome.result && in.identity.seen_new && writes == 1)
        outcome = state.writer->commit_grouped(photo_unit(state, in, thumbnail, writes, stored, false));
    // Failed with the caller's rows: the photo goes without them, and the
    // caller writes them on its own.
    if (!outcome.result && in.with_photo && in.with_photo->tried && !in.with_photo->left_out) {
        fmt::print(stderr, "[quillo] source persist {}: {} (written again alone)\n", in.lr_id,
                   outcome.result.error().to_string());
        in.with_photo->left_out = true;
        outcome = state.writer->commit_grouped(photo_unit(state, in, thumbnail, writes, stored, false));
    }
    if (!outcome.result) {
        thumbnail.discard();
        auto why = outcome.result.error().to_string();
        fmt::print(stderr, "[quillo] source persist {}: {}\n", in.lr_id, why);
        record_skip_detail(state, in.catalog, in.lr_id, "persist_error", kSourceSkipLabel, skip_path, why);
        return std::nullopt;
    }
    log_persisted(state, in.lr_id, outcome);
    if (in.with_photo) in.with_photo->committed = stored.with_photo;
    return stored;
}

// ------------------------------------------------------------ PersistLane

// The photo in the lane, where its queued unit points.
struct PersistLane::Held {
    StoreInput in;
    ThumbnailWrite thumbnail;
    Finish finish;
    Redo redo;
    int writes = 0;
    StoredFrame stored;
    std::optional<quillo_core::db::QueuedWrite> queued;
};

PersistLane::PersistLane(AnalysisContext state) : state_(std::move(state)) {}

PersistLane::~PersistLane() {
    try {
        settle();
    } catch (...) {
        quillo_core::log_caught("persist lane: settling on the way out");
    }
}

void PersistLane::hold(StoreInput in, ThumbnailWrite thumbnail, Finish finish, Redo redo) {
    settle();
    auto held = std::make_unique<Held>();
    held->in = std::move(in);
    held->thumbnail = std::move(thumbnail);
    held->finish = std::move(finish);
    held->redo = std::move(redo);
    // Every write of the unit trusts the reader: one that finds the row made
    // since fails, and the photo is ingested again with the lookup, which
    // stores its species the usual way.
    held->queued.emplace(photo_unit(state_, held->in, held->thumbnail, held->writes, held->stored, true));
    state_.writer->enqueue_grouped(*held->queued);
    held_ = std::move(held);
}

void PersistLane::settle() {
    if (!held_) return;
    auto held = std::move(held_);
    const auto outcome = state_.writer->settle_grouped(*held->queued);
    if (!outcome.result) {
        held->thumbnail.discard();
        const auto why = outcome.result.error().to_string();
        if (held->redo) {
            fmt::print(stderr, "[quillo] source persist {}: {} (ingested again)\n", held->in.lr_id, why);
            redo_.push_back(std::move(held->redo));
        } else {
            // Nothing can ingest it again: the photo is a skip, as when it is
            // stored before the road returns.
            fmt::print(stderr, "[quillo] source persist {}: {}\n", held->in.lr_id, why);
            const std::string path = held->in.identity.path.value_or(held->in.lr_id);
            record_skip_detail(state_, held->in.catalog, held->in.lr_id, "persist_error", kSourceSkipLabel, path,
                               why);
        }
        return;
    }
    log_persisted(state_, held->in.lr_id, outcome);
    if (held->finish) held->finish(state_, held->stored);
}

void PersistLane::settle_and_redo() {
    settle();
    redo_failed();
}

void PersistLane::redo_failed() {
    auto redo = std::move(redo_);
    redo_.clear();
    for (auto& r : redo) r(state_);
}

}  // namespace quillo_tauri::server
