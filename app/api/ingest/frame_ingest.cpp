#include "app/api/ingest/frame_ingest.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "app/api/api_error.h"
#include "app/api/api_state.h"
#include "app/api/declared_sources.h"
#include "app/api/ingest/analysis_runs.h"
#include "app/api/ingest/frame_looks.h"
#include "app/api/ingest/frame_source.h"
#include "app/api/photo_links.h"
#include "app/models/detector_slot.h"
#include "app/runtime/journal.h"
#include "core/db/gate.h"
#include "core/decode/decode_caps.h"
#include "core/decode/image_source.h"
#include "core/inference/detector.h"
#include "core/store/api_runs.h"
#include "core/store/catalogs.h"
#include "core/store/frame_facts.h"
#include "core/store/sessions.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::v1_ingest {

using nlohmann::json;
namespace errors = v1::errors;
namespace store = quillo_core::store;
namespace vl = quillo_core::vantor_link;

namespace {

// In the order the refusal lists them.
constexpr std::array<std::string_view, 5> kBases{"host_preview", "vantor_thumbnail", "embedded_preview",
                                                 "c1_hq_preview", "master"};

void log_failure(std::string_view what, std::string_view photo_id, const quillo_core::Error& e) {
    quillo_core::applog::durable(fmt::format("frame of {}: {}: {}", photo_id, what, e.to_string()));
}

std::optional<std::uint64_t> parse_hash(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t v = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, v, 16);
    if (ec != std::errc() || p != end) return std::nullopt;
    return v;
}

std::int64_t rev_of(quillo_core::db::Connection& conn, std::string_view photo_id) {
    auto rev = store::photo_rev(conn, photo_id);
    return rev && *rev ? **rev : 0;
}

json reply_body(std::string_view photo_id, bool created, bool analysed, vl::FrameVerdict verdict, std::int64_t rev,
                const std::optional<std::string>& catalog) {
    json out{{"analysed", analysed}, {"control", "run"},       {"created", created},
             {"photoId", photo_id},  {"rev", rev}, {"verdict", vl::to_string(verdict)}};
    if (catalog) out["catalog"] = *catalog;
    return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The decoded frame and the pixels it holds in the shared budget.
struct HeldFrame {
    quillo_core::sync::PixelBudget::Lease lease;
    quillo_core::inference::RgbaImage image;
};

// Decodes within the shared budget: a frame whose header declares more
// pixels than any decoder accepts is refused by the decoder before it
// allocates, and is never queued for the budget.
quillo_core::Result<HeldFrame> decode_held(v1::ApiState& api, const std::string& image) {
    HeldFrame held;
    const auto dims = quillo_core::image_source::jpeg_frame_dims(bytes_of(image), 0);
    std::vector<std::uint8_t> spare;
    if (dims && quillo_core::decode_caps::within_caps(dims->first, dims->second)) {
        held.lease = api.frame_pixels.acquire(std::uint64_t{dims->first} * dims->second);
        spare = api.frame_buffers.take(std::size_t{dims->first} * dims->second * 4);
    }
    held.image = TRY(quillo_core::inference::decode_jpeg_bytes(bytes_of(image), std::move(spare)));
    return held;
}

// Hands a frame's pixels back to the shelf when the request ends without
// passing them on to the analysis.
struct ShelvedPixels {
    quillo_core::sync::ByteShelf& shelf;
    std::optional<HeldFrame>& held;
    ~ShelvedPixels() {
        if (held && !held->image.rgba.empty()) shelf.give(std::move(held->image.rgba));
    }
};

}  // namespace

vl::Geometry frame_geometry_of(const FrameMeta& meta) {
    if (meta.edited && meta.geometry) return *meta.geometry;
    return vl::Geometry{};
}

std::string master_name_of(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

namespace {

store::FrameFacts facts_of(const FrameMeta& meta, std::uint32_t frame_w, std::uint32_t frame_h,
                           std::uint64_t frame_hash) {
    store::FrameFacts f;
    f.basis = meta.basis;
    f.edited = meta.edited;
    f.width = frame_w;
    f.height = frame_h;
    f.geometry = frame_geometry_of(meta).to_json().value_or(vl::Geometry{}.to_json().value_or("{}"));
    f.phash = fmt::format("{:016x}", frame_hash);
    f.master_w = meta.master.width;
    f.master_h = meta.master.height;
    if (meta.master.path) f.master_name = master_name_of(*meta.master.path);
    return f;
}

// The photo's facts already written with the raised revision, as a new
// photo's row is created with them: its revision and catalog.
struct FactsInRow {
    std::int64_t rev = 0;
    std::optional<std::string> catalog;
};

// The bookkeeping of an analysed frame of a stored photo (its stamp,
// reference and facts, the run's count, the journal entry), inside the
// caller's transaction; the photo's revision it leaves. The facts and the
// revision the journal entry carries are one update of the photo's row,
// unless `in_row` says the row already holds them.
quillo_core::Result<std::int64_t> write_analysed_rows(quillo_core::db::Connection& w,
                                                      quillo_core::sync::Signal& journal_writes,
                                                      std::string_view photo_id, const FrameMeta& meta,
                                                      std::uint32_t frame_w, std::uint32_t frame_h,
                                                      std::uint64_t frame_hash,
                                                      const std::optional<FactsInRow>& in_row = std::nullopt) {
    if (meta.render_sig_kind && meta.render_sig)
        TRY(store::replace_render_sig(w, photo_id, *meta.render_sig_kind, *meta.render_sig));
    if (meta.vantor_ref && !meta.vantor_ref->empty())
        TRY(store::replace_external_ref(w, photo_id, "vantor", *meta.vantor_ref));
    std::optional<store::RaisedRev> raised;
    if (in_row)
        raised = store::RaisedRev{std::string(photo_id), in_row->rev, in_row->catalog};
    else
        raised = TRY(store::set_frame_facts_raising_rev(w, photo_id, facts_of(meta, frame_w, frame_h, frame_hash)));
    if (!raised) return quillo_core::fail("analysis_done not journalled: no photo {}", photo_id);
    TRY(count_run_frame(w, meta.run_id));
    const journal::NewChange entry{std::string(photo_id), raised->catalog, journal::ChangeKind::analysis_done,
                                   raised->rev};
    if (!journal::insert_rows(w, journal_writes, std::span(&entry, 1)))
        return quillo_core::fail("analysis_done not journalled");
    return raised->rev;
}

// The same bookkeeping of a photo the caller found stored under the same
// writer hold, in one commit rather than one commit each. Should any
// statement fail, nothing of it stays: the caller then writes each on its
// own, passing over the failures.
quillo_core::Result<> record_analysed_at_once(quillo_core::db::Connection& w, quillo_core::sync::Signal& journal_writes,
                                              std::string_view photo_id, const FrameMeta& meta, std::uint32_t frame_w,
                                              std::uint32_t frame_h, std::uint64_t frame_hash) {
    auto tx = TRY(quillo_core::db::Transaction::begin(w));
    (void)TRY(write_analysed_rows(w, journal_writes, photo_id, meta, frame_w, frame_h, frame_hash));
    TRY(tx.commit());
    return quillo_core::ok();
}

// What a frame's verdict was judged from.
struct Judged {
    std::optional<store::KnownFrame> known;
    std::optional<std::string> stored_sig;
    vl::FrameVerdict verdict = vl::FrameVerdict::analyse;
};

// Whether the frame's render stamp is the one stored (or it brings none).
bool stamp_stored(const FrameMeta& meta, const std::optional<std::string>& stored_sig) {
    return !meta.render_sig_kind || !meta.render_sig || stored_sig == meta.render_sig;
}

// Whether the frame's vantor reference is the one stored (or it brings none).
bool ref_stored(quillo_core::db::Connection& conn, std::string_view photo_id, const FrameMeta& meta) {
    if (!meta.vantor_ref || meta.vantor_ref->empty()) return true;
    auto held = store::external_ref_held(conn, photo_id, "vantor", *meta.vantor_ref);
    return held && *held;
}

}  // namespace

void record_frame_facts(quillo_core::db::Connection& writer, std::string_view photo_id, const FrameMeta& meta,
                        std::uint32_t frame_w, std::uint32_t frame_h, std::uint64_t frame_hash, bool analysed) {
    if (meta.render_sig_kind && meta.render_sig) {
        auto r = store::replace_render_sig(writer, photo_id, *meta.render_sig_kind, *meta.render_sig);
        if (!r) log_failure("render stamp", photo_id, r.error());
    }
    if (meta.vantor_ref && !meta.vantor_ref->empty()) (void)v1::set_external_ref(writer, photo_id, "vantor", *meta.vantor_ref);
    if (!analysed) return;
    auto r = store::set_frame_facts(writer, photo_id, facts_of(meta, frame_w, frame_h, frame_hash));
    if (!r) log_failure("frame facts", photo_id, r.error());
}

Response ingest_api_frame(const v1::ApiContext& ctx, const IngestServices& services, FrameMeta meta, std::string image,
                          const std::optional<std::string>& path_photo_id) {
    // 1. The path's id names the photo.
    if (path_photo_id) meta.photo_id = *path_photo_id;

    // 2. Basis.
    if (meta.basis && std::find(kBases.begin(), kBases.end(), *meta.basis) == kBases.end())
        return errors::reply(errors::unknown_basis, {{"allowed", kBases}});

    // 3. The run must take frames now.
    if (meta.run_id) {
        auto w = ctx.writer->lock();
        sweep_idle_runs(*w);
        auto row = store::read_api_run(*w, *meta.run_id);
        if (!row || !*row) return errors::reply(errors::run_not_found);
        const auto [state, control] = effective_run(ctx, (*row)->state);
        if (control != "run") return errors::reply(errors::run_not_active, {{"control", control}, {"state", state}});
    }

    // 4-6. Decode, size, hash: no lock held. Bytes decoded before are not
    // decoded again unless the frame is analysed (their size and hash are
    // remembered); the bytes are kept until then.
    std::optional<HeldFrame> held;
    const ShelvedPixels shelved{ctx.api->frame_buffers, held};
    const auto decode = [&]() -> std::optional<Response> {
        auto d = decode_held(*ctx.api, image);
        if (!d) return v1::api_error_details(422, errors::kFrameUndecodable, d.error().to_string());
        held = std::move(*d);
        image = {};
        return std::nullopt;
    };
    const auto digest = frame_digest(bytes_of(image));
    FrameLook look;
    if (auto seen = ctx.api->frame_looks.find(digest)) {
        look = *seen;
    } else {
        if (auto refused = decode()) return std::move(*refused);
        look.width = held->image.width;
        look.height = held->image.height;
        if (std::max(look.width, look.height) >= kMinLongEdge) {
            look.hash = vl::dhash(held->image.rgba, look.width, look.height);
            ctx.api->frame_looks.remember(digest, look);
        }
    }
    if (std::max(look.width, look.height) < kMinLongEdge)
        return errors::reply(errors::frame_too_small,
                             {{"height", look.height}, {"minLongEdge", kMinLongEdge}, {"width", look.width}});
    const std::uint64_t hash = look.hash;

    // 7. The source and the photo id. A source already declared as the
    // frame describes it is found on a reader; only a declaration that
    // stores something takes the writer.
    const auto paths_on_disk = v1::catalog_paths_on_disk(*ctx.read_pool);
    FrameCatalog catalog;
    std::string photo_id;
    bool found = false;
    {
        auto r = ctx.read_pool->lock();
        if (auto settled = settled_frame_catalog(*r, meta, paths_on_disk)) {
            if (auto id = frame_photo_id(*r, meta, settled->kind, settled->path)) {
                catalog = std::move(*settled);
                photo_id = std::move(*id);
                found = true;
            }
        }
    }
    if (!found) {
        auto w = ctx.writer->lock();
        auto cat = frame_catalog(*w, *ctx.journal_writes, meta, paths_on_disk);
        if (!cat) return std::move(cat.error());
        auto id = frame_photo_id(*w, meta, cat->kind, cat->path);
        if (!id) return std::move(id.error());
        catalog = std::move(*cat);
        photo_id = std::move(*id);
    }
    // From here to the last bookkeeping, one frame of this photo at a time;
    // the stripe is taken with no writer held, so it never waits on one.
    auto photo_lock = ctx.api->frame_locks.lock(photo_id);

    // 8-10. What the photo's row says of its last frame, and the verdict.
    const auto judge = [&](quillo_core::db::Connection& conn, bool log) -> std::expected<Judged, Response> {
        Judged j;
        auto known_read = store::known_frame(conn, photo_id);
        if (!known_read && log) log_failure("previous facts", photo_id, known_read.error());
        if (known_read) j.known = *known_read;
        // A photo of another catalog is not re-filed under this one. A
        // vantor host may take over only a photo of another vantor source.
        if (j.known && j.known->catalog && *j.known->catalog != catalog.name) {
            bool vantor_to_vantor = false;
            if (catalog.kind == "vantor") {
                auto other = store::catalog_row(conn, *j.known->catalog);
                vantor_to_vantor = other && *other && (*other)->kind == "vantor";
            }
            if (!vantor_to_vantor)
                return std::unexpected(errors::reply(errors::photo_in_another_catalog,
                                                     {{"catalog", *j.known->catalog}, {"photoId", photo_id}}));
        }
        if (meta.render_sig_kind) {
            auto sig = store::render_sig_of(conn, photo_id, *meta.render_sig_kind);
            if (sig) j.stored_sig = *sig;
        }
        j.verdict = vl::frame_verdict(j.known.has_value(), j.stored_sig, meta.render_sig,
                                      j.known ? parse_hash(j.known->frame_phash) : std::nullopt, hash, meta.force);
        return j;
    };

    // 11. Nothing to analyse and nothing to store (the frame's stamp and
    // reference are the stored ones): answered from a reader, so that a
    // host re-sending unchanged frames never queues on the writer.
    bool to_analyse = false;
    {
        auto r = ctx.read_pool->lock();
        auto j = judge(*r, false);
        if (j && j->verdict != vl::FrameVerdict::analyse && !meta.run_id && stamp_stored(meta, j->stored_sig) &&
            ref_stored(*r, photo_id, meta))
            return Response::json(reply_body(photo_id, false, false, j->verdict, rev_of(*r, photo_id), std::nullopt),
                                  200);
        to_analyse = j && j->verdict == vl::FrameVerdict::analyse;
    }
    // Remembered bytes of a frame to analyse are decoded before the writer
    // is taken (the writer's own verdict below decides all the same).
    if (to_analyse && !held)
        if (auto refused = decode()) return std::move(*refused);

    std::optional<quillo_core::db::WriterGuard> hold;
    std::optional<Judged> judged;
    for (;;) {
        hold.emplace(ctx.writer->lock());
        auto j = judge(**hold, true);
        if (!j) return std::move(j.error());
        if (j->verdict == vl::FrameVerdict::analyse && !held) {
            // Remembered bytes that must be analysed after all: decoded
            // now, with no writer held, and judged again on what is stored
            // then.
            hold.reset();
            if (auto refused = decode()) return std::move(*refused);
            continue;
        }
        judged = std::move(*j);
        break;
    }
    auto& w = *hold;
    const std::optional<store::KnownFrame> known = std::move(judged->known);
    const auto verdict = judged->verdict;

    // 11. Nothing to analyse: the stamp and the reference follow the frame.
    if (verdict != vl::FrameVerdict::analyse) {
        record_frame_facts(*w, photo_id, meta, look.width, look.height, hash, false);
        touch_run(*w, meta.run_id);
        return Response::json(reply_body(photo_id, false, false, verdict, rev_of(*w, photo_id), std::nullopt), 200);
    }

    // 12.1
    if (!ctx.detector_slot || !current_detector(*ctx.detector_slot)) return errors::reply(errors::models_not_ready);

    // 12.2-12.3 The boxes follow the new frame, and the geometry they were
    // moved for is stored with them, so no later frame moves them twice.
    std::int64_t session_id = 0;
    if (known) {
        const auto old_geometry =
            known->frame_geometry ? vl::Geometry::from_json(*known->frame_geometry).value_or(vl::Geometry{})
                                  : vl::Geometry{};
        const auto new_geometry = frame_geometry_of(meta);
        if (old_geometry != new_geometry) {
            auto moved = [&]() -> quillo_core::Result<> {
                auto tx = TRY(quillo_core::db::Transaction::begin(*w));
                TRY(services.reproject(*w, *ctx.journal_writes, photo_id, old_geometry, new_geometry));
                TRY(store::set_frame_geometry(*w, photo_id, new_geometry.to_json().value_or("{}")));
                TRY(tx.commit());
                return quillo_core::ok();
            }();
            if (!moved) log_failure("moving the decided boxes", photo_id, moved.error());
        }
        auto s = store::photo_session(*w, photo_id);
        session_id = s && *s ? **s : 0;
    }

    // 12.4 The frame as a source would have acquired it.
    AcquiredFrame acquired;
    acquired.meta.captured_at = meta.metadata.captured_at;
    acquired.meta.camera_make = meta.metadata.camera_make;
    acquired.meta.camera_model = meta.metadata.camera_model;
    acquired.meta.lens = meta.metadata.lens;
    if (meta.metadata.lat) acquired.meta.lat = static_cast<float>(*meta.metadata.lat);
    if (meta.metadata.lon) acquired.meta.lon = static_cast<float>(*meta.metadata.lon);
    acquired.rating = meta.metadata.rating;
    acquired.color_label = meta.metadata.color_label;
    const std::uint32_t frame_w = look.width, frame_h = look.height;
    acquired.width = frame_w;
    acquired.height = frame_h;
    acquired.rgba = std::move(held->image.rgba);

    // 12.5 Who the photo is. Only a plain absolute master path may become
    // the photo's file path; any other names the photo in skip records only.
    IngestIdentity identity;
    identity.file_size = meta.master.size;
    identity.file_mtime = meta.master.mtime;
    identity.file_ino = meta.master.ino;
    identity.seen_new = !known;
    // A photo never seen gets a session of its own, opened in the commit
    // that stores the photo rather than in one of its own.
    if (!known) identity.opens_session = "vantor";
    const bool sound_path =
        meta.master.path && !meta.master.path->empty() && sound_master_path(*meta.master.path);
    if (sound_path) {
        identity.path = *meta.master.path;
        if (catalog.kind == "folder" && catalog.path)
            identity.rel_dir = relative_folder(*meta.master.path, *catalog.path);
    }
    const std::string file_path = sound_path ? *meta.master.path : photo_id;

    // 12.6 The analysis, with no writer held. A photo stored new with its
    // species result takes the bookkeeping below into its own commit.
    w.release();
    // The revision the rows leave, from the write that commits (the last
    // one to run them), so the reply needs no read after the commit.
    std::int64_t committed_rev = 0;
    CommitWithPhoto with_photo;
    with_photo.facts = facts_of(meta, frame_w, frame_h, hash);
    with_photo.write = [&](quillo_core::db::Connection& conn) -> quillo_core::Result<> {
        std::optional<FactsInRow> in_row;
        if (with_photo.row_rev) in_row = FactsInRow{*with_photo.row_rev, catalog.name};
        committed_rev =
            TRY(write_analysed_rows(conn, *ctx.journal_writes, photo_id, meta, frame_w, frame_h, hash, in_row));
        return quillo_core::ok();
    };
    bool looked = true;
    try {
        looked = services.analyse(catalog.name, session_id, photo_id, file_path, std::move(acquired),
                                  std::move(identity), &with_photo);
    } catch (const std::exception& e) {
        quillo_core::applog::durable(fmt::format("frame of {}: analysis: {}", photo_id, e.what()));
    }
    held->lease.release();
    // The detector went away or failed under this frame: a known photo
    // must not be stamped as analysed with what it held before.
    if (!looked) return errors::reply(errors::models_not_ready);
    if (with_photo.committed) {
        if (services.data_changed) services.data_changed();
        return Response::json(reply_body(photo_id, !known, true, verdict, committed_rev, catalog.name), 202);
    }

    // 12.7-12.11 The bookkeeping of an analysed frame, in its own commit.
    auto w2 = ctx.writer->lock();
    auto stored = store::photo_exists(*w2, photo_id);
    if (!stored || !*stored) return errors::reply(errors::not_analysed);
    if (auto together = record_analysed_at_once(*w2, *ctx.journal_writes, photo_id, meta, frame_w, frame_h, hash);
        !together) {
        log_failure("bookkeeping in one commit", photo_id, together.error());
        record_frame_facts(*w2, photo_id, meta, frame_w, frame_h, hash, true);
        touch_run(*w2, meta.run_id);
        if (!journal::record_change(*w2, *ctx.journal_writes, photo_id, journal::ChangeKind::analysis_done))
            quillo_core::applog::durable(fmt::format("frame of {}: analysis_done not journalled", photo_id));
    }
    const std::int64_t rev = rev_of(*w2, photo_id);
    w2.release();
    if (services.data_changed) services.data_changed();
    return Response::json(reply_body(photo_id, !known, true, verdict, rev, catalog.name), 202);
}

Response frame_route(const v1::ApiContext& ctx, const IngestServices& services, Request& req,
                     const std::optional<std::string>& path_photo_id) {
    // The form ends where the size limit cuts it: a part cut off there did
    // not arrive.
    const bool cut = req.body.size() > kFrameFormBytes;
    if (cut) req.body.resize(kFrameFormBytes);
    auto form = MultipartReader::from(req);
    if (!form) return form.error().response();
    auto upload = read_frame_parts(*form);
    if (!upload) {
        // An image the limit cut off was sent, only too large: "required"
        // would send the host looking for a part it did send.
        if (cut && form->failed_part_name() == "image") return v1::errors::reply(v1::errors::image_too_large);
        return std::move(upload.error());
    }
    return ingest_api_frame(ctx, services, std::move(upload->meta), std::move(upload->image), path_photo_id);
}

}  // namespace quillo_tauri::server::v1_ingest
