/*
 * Imports the photos a user picks in Google's Photos Picker. add_google_source opens a picker
 * session and queues it as a batch; the registered runner later reads the session back and starts
 * the run on the blocking pool. The run polls until the pick is made, lists the items, then
 * downloads, decodes and ingests them in order. The batch's sequence number runs through all of
 * it: once another batch has taken over, the number no longer matches and the old run must leave
 * the batch state alone. Runs that still own their batch settle it through finish before
 * dispatching the next.
 */
#include "app/cloud/google_pick.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app/analysis/identify_session.h"
#include "app/analysis/ingest_frame.h"
#include "app/analysis/skip_log.h"
#include "app/batch/batch_state.h"
#include "app/batch/dispatch.h"
#include "app/batch/plugin_link.h"
#include "app/cloud/google_picker.h"
#include "app/cloud/google_token.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/events.h"
#include "app/sources/catalog_names.h"
#include "app/sources/detector_wait.h"
#include "app/sources/scan_runner.h"
#include "core/db/duckdb.h"
#include "core/decode/image_source.h"
#include "core/sources/scan_log.h"
#include "core/store/sessions.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::google_source {

namespace db = quillo_core::db;
namespace gw = quillo_core::google;
namespace picker = google_picker;
namespace image_source = quillo_core::image_source;
using quillo_core::applog::durable;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCatalogName = "Google Photos";
constexpr std::uint32_t kMinSide = 800;
constexpr unsigned kDownloadSize = 800;
constexpr std::string_view kWaitLabel = "Waiting for you to pick photos in the browser…";

Json refusal(std::string_view code) { return Json{{"ok", false}, {"error", code}}; }

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// A skip of the source kind "google" shown by the photo's file name. The
// table's label column shows what the road was given as the photo's path; a
// picked photo has no path, so its file name (a label only, never opened)
// stands there.
void skip(const SourcesContext& state, const std::string& name, const std::string& lr_id, std::string_view reason,
          const std::string& file_name, const std::string& why) {
    record_skip_detail(state, name, lr_id, reason, "google", file_name, why);
}

// The first 'google' row by name, else a new one. One transaction: a failed
// look-up must never make a second row beside the first.
quillo_core::Result<std::string> google_catalog(db::Connection& conn) {
    auto tx = TRY(db::Transaction::begin(conn));
    // A catalog row without a kind counts as a Lightroom one, so it is not mistaken for the Google
    // source.
    auto existing = TRY(conn.query_str(
        "SELECT name FROM catalogs WHERE COALESCE(kind,'lightroom') = 'google' ORDER BY name LIMIT 1"));
    if (existing) {
        TRY(tx.commit());
        return *existing;
    }
    // The name is made unique inside the same transaction as the insert, so the check and the new
    // row belong together.
    std::string name = dedupe_catalog_name(conn, std::string(kCatalogName));
    TRY(conn.execute("INSERT INTO catalogs (name, path, kind, provider_ref) VALUES (?, '', 'google', ?)",
                     db::params(name, std::string("default"))));
    TRY(tx.commit());
    return name;
}

template <class F>
void with_own_batch(const SourcesContext& state, std::uint64_t seq, F&& f) {
    // The number is compared under the same lock as the change, so a batch that started in the
    // meantime is not modified.
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq == seq) f(b);
    });
}

void set_progress(const SourcesContext& state, std::uint64_t done, std::uint64_t total,
                  std::optional<std::string> label) {
    const std::uint64_t now = unix_secs_now();
    // A null label removes the previous one; that is how the waiting text disappears once the
    // items are being worked through.
    state.identify->processing_progress.with([&](ProcessingProgress& p) {
        p.max_index = done;
        p.total = total;
        p.label = std::move(label);
        p.updated_at = now;
        p.rerun_active = true;
    });
}

// Checkpoint, progress cleared and the batch settled, only while it is
// still this run's. `halted` names why a pick ended without its photos.
void finish(const SourcesContext& state, std::uint64_t seq, std::string_view halted = {}) {
    // Spares a superseded run the checkpoint. The test is repeated under the batch lock below,
    // because a new batch can start between the two.
    if (!batch_is_current(state, seq)) return;
    {
        auto w = state.writer->lock();
        if (auto r = w->exec("CHECKPOINT"); !r) durable("google pick: CHECKPOINT failed: " + r.error().to_string());
    }
    set_server_run_active(state, false);
    state.batches->batch.with([&](BatchState& b) {
        if (b.seq != seq) return;
        const bool cancelled = b.control == BatchControl::cancel;
        b.status = cancelled ? BatchStatus::cancelled : BatchStatus::done;
        // Only a normal end fills the count up. A run halted after 3 of 10 items stays at 3/10
        // with status done and its reason in halted, and an empty pick stays at 0/0.
        if (!cancelled && halted.empty() && b.total > 0) b.done = b.total;
        if (!halted.empty()) b.halted = std::string(halted);
        // A cancel that has been carried out is reset, so it does not linger in the batch's
        // control.
        b.control = BatchControl::run;
        durable(fmt::format("BATCH DONE (google) — {} {}/{}{}", cancelled ? "cancelled" : "done", b.done, b.total,
                            halted.empty() ? std::string() : fmt::format(" ({})", halted)));
    });
}

void data_changed(const SourcesContext& state) { state.events->send(UIEvent{UIEvent::DataChanged{}}); }

enum class Control { run, cancel, stale };

// The wait for the pick looks only at cancel: a pause does not hold it.
Control control_of(const SourcesContext& state, std::uint64_t seq) {
    return state.batches->batch.with([&](const BatchState& b) {
        // Compared first, because with another number the control value belongs to a different
        // batch.
        if (b.seq != seq) return Control::stale;
        return b.control == BatchControl::cancel ? Control::cancel : Control::run;
    });
}

// Sleeps `seconds`, waking early on a cancel or a new batch.
Control sleep_watching(const SourcesContext& state, std::uint64_t seq, std::int64_t seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        if (auto c = control_of(state, seq); c != Control::run) return c;
        // Slices of 100 ms bound how late a cancel is noticed; the last slice is cut to the time
        // that remains. Five seconds make about fifty looks at the batch.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
    }
    return control_of(state, seq);
}

enum class Waited { picked, cancelled, stale, timed_out, reauth };

// Polls until the pick is made, the limit passes or the run loses its batch or its sign-in. The
// control is checked before each poll and during each pause, and failed polls use up the time
// limit like any other.
Waited wait_for_pick(const SourcesContext& state, std::uint64_t seq, const PickerSession& session) {
    const std::int64_t interval = gw::poll_interval_seconds(session.polling_config);
    const std::int64_t limit = gw::timeout_seconds(session.polling_config);
    const auto started = Clock::now();
    for (;;) {
        switch (control_of(state, seq)) {
            case Control::run: break;
            case Control::cancel: return Waited::cancelled;
            case Control::stale: return Waited::stale;
        }
        // A renewal that got no answer is a failed poll like any other: the
        // wait goes on and the next interval tries again.
        auto token = google_access_token(state);
        // Only a refusal that a retry cannot cure ends the wait here. The retryable failure falls
        // through to the next branch and is merely logged.
        if (!token && !token_retryable(token.error())) return Waited::reauth;
        if (!token) {
            say("[quillo] google poll error: " + outermost(token.error()));
        } else if (auto polled = picker::get_session(*token, session.id); !polled) {
            say("[quillo] google poll error: " + outermost(polled.error()));
        } else if (polled->media_items_set) {
            return Waited::picked;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
        // Checked after the poll, so a pick found in the last round still counts. With an interval
        // of 5 and a limit of 12 seconds, and requests taking no time, the polls fall at 0, 5, 10
        // and 15, and the wait ends at 15.
        if (elapsed >= limit) {
            // Deleting the session needs a live token; without one it is left as it is.
            if (token) picker::delete_session(*token, session.id);
            return Waited::timed_out;
        }
        switch (sleep_watching(state, seq, interval)) {
            case Control::run: break;
            case Control::cancel: return Waited::cancelled;
            case Control::stale: return Waited::stale;
        }
        // Only the time stamp moves, which shows that the wait is alive while label and counts
        // stay as they were.
        state.identify->processing_progress.with([](ProcessingProgress& p) { p.updated_at = unix_secs_now(); });
    }
}

bool known(const SourcesContext& state, const std::string& lr_id) {
    auto w = state.writer->lock();
    auto r = w->query_i64("SELECT 1 FROM images WHERE lr_id = ?", db::params(lr_id));
    // A failed query also answers false, so the photo is then fetched like a new one.
    return r && r->has_value();
}

// A view without a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes one downloaded photo and takes it down the analysis road; a
// photo that does not decode is a skip.
void decode_and_ingest(const SourcesContext& state, const std::string& name, const std::string& file_name,
                       const std::string& bytes, const std::string& lr_id, image_source::PhotoMeta meta,
                       std::int64_t session_id, std::uint64_t acquire_ms) {
    auto decoded = image_source::decode_image_bytes(bytes_of(bytes), file_name);
    if (!decoded) {
        const std::string why = decoded.error().message();
        say(fmt::format("[quillo] google decode {}: {}", file_name, why));
        skip(state, name, lr_id, "decode_error", file_name, why);
        return;
    }
    AcquiredFrame frame;
    frame.meta = std::move(meta);
    frame.rgba = std::move(decoded->rgba);
    frame.width = decoded->width;
    frame.height = decoded->height;
    IngestIdentity identity;
    // The size of the bytes downloaded, which were requested at kDownloadSize, and not that of the
    // photo in the user's library.
    identity.file_size = static_cast<std::int64_t>(bytes.size());
    (void)ingest_frame(state, name, session_id, lr_id, std::move(frame), std::move(identity), kMinSide, file_name,
                       acquire_ms, std::nullopt);
}

}  // namespace

// Writes the form that picker_session_from_json reads back when the queued batch is started, so
// the key names on both sides must agree. Absent optional fields are left out and not written as
// null.
Json session_to_json(const PickerSession& s) {
    Json j{{"id", s.id}, {"mediaItemsSet", s.media_items_set}};
    if (s.picker_uri) j["pickerUri"] = *s.picker_uri;
    if (s.expire_time) j["expireTime"] = *s.expire_time;
    if (s.polling_config) {
        Json p = Json::object();
        if (s.polling_config->poll_interval) p["pollInterval"] = *s.polling_config->poll_interval;
        if (s.polling_config->timeout_in) p["timeoutIn"] = *s.polling_config->timeout_in;
        j["pollingConfig"] = std::move(p);
    }
    return j;
}

// Prepares everything that can fail before the batch is queued: token, picker session, picker
// address and catalog row. A refusal therefore leaves no batch behind.
Json add_google_source(const SourcesContext& state) {
    if (!state.google) return refusal("google_reauth_required");
    auto token = google_access_token(state);
    if (!token) return refusal("google_reauth_required");
    auto session = picker::create_session(*token);
    if (!session) return refusal(outermost(session.error()));
    if (!session->picker_uri) return refusal("no pickerUri in session");

    // Declared outside the block so that the writer lock is released before the logging and
    // queueing that follow.
    quillo_core::Result<std::string> name = std::string();
    {
        auto w = state.writer->lock();
        name = google_catalog(w.conn());
    }
    if (!name) {
        durable(fmt::format("google source add: not registered ({})", name.error().to_string()));
        return refusal("source_not_saved");
    }
    // The token is not queued: the run takes a live one at each call.
    const std::uint64_t id =
        enqueue_batch_in_chain(state, "google", *name, GooglePick{*name, session_to_json(*session), ""}, std::nullopt);
    // Dispatched before the answer is built, so "queued" tells whether the pick is still waiting
    // after that attempt or has already left the queue.
    try_dispatch_next(state);
    return Json{{"ok", true},
                {"name", *name},
                {"pickerUri", *session->picker_uri},
                {"sessionId", session->id},
                {"queued", is_queued(state, id)}};
}

// Takes one queued pick from the wait to the settled batch. Each exit that still owns the batch
// calls finish and then dispatches the next one; without that dispatch, the queued work would not
// be moved on from here. A stale exit does neither, since the batch is no longer this run's.
void run_google_pick_ingest(const SourcesContext& state, std::uint64_t dispatched_seq, const std::string& name,
                            const PickerSession& session) {
    clear_source_skips(state, name);
    RunnerBatch init;
    init.kind = "google";
    const auto fresh = begin_runner_batch(state, dispatched_seq, init);
    if (!fresh) {
        // The batch could not be begun for this run; it is closed only if the dispatched number is
        // still the current one.
        if (batch_is_current(state, dispatched_seq)) end_runner_batch(state, dispatched_seq);
        return;
    }
    // From here on the run goes by the new number and no longer by the one it was dispatched with.
    const std::uint64_t seq = *fresh;
    set_progress(state, 0, 0, std::string(kWaitLabel));

    switch (wait_for_pick(state, seq, session)) {
        case Waited::picked: break;
        case Waited::stale: return;
        case Waited::cancelled:
            // The session stays open: the user may still be picking.
            finish(state, seq);
            try_dispatch_next(state);
            return;
        case Waited::timed_out:
            finish(state, seq, "google_pick_timeout");
            try_dispatch_next(state);
            return;
        case Waited::reauth:
            finish(state, seq, "google_reauth_required");
            try_dispatch_next(state);
            return;
    }

    // Asked for again because the wait may have outlasted the token used for polling. A retryable
    // failure is passed on as the listing's error below, while a refusal asks for a new sign-in.
    auto token = google_access_token(state);
    if (!token && !token_retryable(token.error())) {
        finish(state, seq, "google_reauth_required");
        try_dispatch_next(state);
        return;
    }
    auto listed = token ? picker::list_media_items(*token, session.id)
                        : quillo_core::Result<std::vector<gw::MediaItem>>(std::unexpected(token.error()));
    if (!listed) {
        say("[quillo] google list error: " + outermost(listed.error()));
        finish(state, seq, "google_list_error");
        try_dispatch_next(state);
        return;
    }
    std::vector<gw::MediaItem> items;
    for (auto& it : *listed) {
        // Without a base address there is nothing to download. An item with no type at all is
        // kept; only those marked VIDEO are dropped.
        if (!it.media_file || !it.media_file->base_url) continue;
        if (it.type && *it.type == "VIDEO") continue;
        items.push_back(std::move(it));
    }
    // The token is present here, since a listing without one has already returned. The session has
    // served its purpose once the list is in hand.
    picker::delete_session(*token, session.id);
    // Nothing usable was picked, for instance only videos: the batch ends normally with a total of
    // 0 and no ingest session is opened.
    if (items.empty()) {
        finish(state, seq);
        data_changed(state);
        try_dispatch_next(state);
        return;
    }

    // A pick started right after launch would otherwise store its photos
    // without boxes, and a pick is never analysed again.
    if (!wait_for_detector(state, seq)) {
        finish(state, seq);
        try_dispatch_next(state);
        return;
    }

    quillo_core::Result<std::int64_t> opened = 0;
    {
        // The lock ends with this block because finish takes the writer lock itself for its
        // checkpoint.
        auto w = state.writer->lock();
        opened = quillo_core::store::open_session(w.conn(), name, "google_pick");
    }
    if (!opened) {
        // Photos filed under a session that does not exist would be lost
        // to every session-based view and removal.
        finish(state, seq, fmt::format("session_unavailable: {}", opened.error().to_string()));
        try_dispatch_next(state);
        return;
    }
    const std::int64_t session_id = *opened;
    const std::uint64_t total = items.size();
    set_progress(state, 0, total, std::nullopt);
    with_own_batch(state, seq, [&](BatchState& b) { b.total = total; });

    std::uint64_t processed = 0;
    // Counts items dealt with, not photos stored: with 10 picked, 3 already known and 1 failed
    // download, it still reaches 10.
    auto count = [&] {
        ++processed;
        set_progress(state, processed, total, std::nullopt);
        with_own_batch(state, seq, [&](BatchState& b) { b.done = processed; });
    };
    // The picked items are the plan: one worker takes them in order.
    enum class Ended { listed, stale, cancelled, reauth };
    Ended ended = Ended::listed;
    const auto take_items = [&] {
        for (const auto& item : items) {
            // Looked at before each item, so a cancel takes effect between photos and what is
            // already stored stays.
            switch (runner_checkpoint(state, seq)) {
                case RunnerStep::run: break;
                case RunnerStep::stale: ended = Ended::stale; return;
                case RunnerStep::cancel: ended = Ended::cancelled; return;
            }
            // The prefix keeps these ids apart from other sources in the images table: item "abc"
            // is stored and looked up as "gp:abc", which is how a photo picked twice is recognised
            // before it is downloaded.
            const std::string lr_id = "gp:" + item.id;
            if (known(state, lr_id)) {
                count();
                continue;
            }
            const std::string file_name = item.media_file->filename.value_or(item.id + ".jpg");
            auto meta = picker::media_item_to_photo_meta(item);
            const auto started = Clock::now();
            // Requested for each item, since a long pick can outlast one access token.
            auto item_token = google_access_token(state);
            // A renewal that could not be asked (the network, the endpoint
            // down) costs this item a skip; only a refusal ends the pick.
            if (!item_token && !token_retryable(item_token.error())) {
                ended = Ended::reauth;
                return;
            }
            // A missing token takes the same road as a failed download: the item becomes a skip
            // with the renewal's error as its reason.
            auto bytes = item_token ? picker::download_media(*item_token, *item.media_file->base_url, kDownloadSize)
                                    : quillo_core::Result<std::string>(std::unexpected(item_token.error()));
            if (!bytes) {
                const std::string why = outermost(bytes.error());
                say(fmt::format("[quillo] google download {}: {}", file_name, why));
                skip(state, name, lr_id, "download_error", file_name, why);
                count();
                continue;
            }
            // Covers the token and the download, but not the decoding.
            const auto acquire_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
            // An exception from one photo is logged and the photo still counted, so the remaining
            // items are processed; uncaught, it would leave the loop.
            try {
                decode_and_ingest(state, name, file_name, *bytes, lr_id, std::move(meta), session_id, acquire_ms);
            } catch (const std::exception& e) {
                durable(fmt::format("google pick: {} failed: {}", file_name, e.what()));
            }
            count();
        }
    };
    ScanThreads threads;
    threads.log_name = fmt::format("google pick {}", quillo_core::debug_quoted(name));
    threads.thread_prefix = "gpick";
    threads.worker = [&](std::size_t) { take_items(); };
    // A pick cannot be resumed (its session is gone): a failure ends the
    // batch with the reason, and what is stored stays.
    std::string failed;
    threads.halt = [&failed](const std::string& reason) { failed = reason; };
    (void)run_scan_threads(threads);
    // A halt reason outranks the way the loop ended, so the batch is settled with that reason even
    // if a refused token had been noted before.
    if (!failed.empty()) ended = Ended::listed;
    switch (ended) {
        // Photos may have been stored before the batch was lost, so the views are told, but the
        // batch is neither settled nor followed by a dispatch here.
        case Ended::stale: data_changed(state); return;
        case Ended::cancelled:
        // The reason is empty after a complete or cancelled run, and finish then sets no halt; it
        // tells the two apart by the batch's control.
        case Ended::listed: finish(state, seq, failed); break;
        case Ended::reauth: finish(state, seq, "google_reauth_required"); break;
    }
    data_changed(state);
    if (ended == Ended::listed && failed.empty())
        quillo_core::scan_log(fmt::format("google pick {} complete: {}/{} ingested", name, processed, total));
    try_dispatch_next(state);
}

void spawn_google_pick_ingest(const SourcesContext& state, std::uint64_t seq, const std::string& name,
                              const PickerSession& session) {
    // Everything is captured by value, because the caller's references may be gone by the time the
    // pool runs the task.
    state.blocking->spawn([state, seq, name, session] { run_google_pick_ingest(state, seq, name, session); });
}

void register_google_pick_runner(const SourcesContext& state) {
    SourcesContext rest = state;
    // The runner keeps no pointer to the batch state and takes it from the context of each call.
    // If that state owns its runners, a pointer held here would form a cycle that is never freed.
    rest.batches.reset();
    register_batch_runner<GooglePick>(state, [rest](const BatchContext& batch, const QueuedWork& work,
                                                   std::uint64_t seq) {
        SourcesContext st = rest;
        st.batches = batch.batches;
        const auto& w = std::get<GooglePick>(work);
        auto session = gw::picker_session_from_json(w.session);
        // A session that cannot be read back ends the batch with the reason, so the queue does not
        // hang on a run that never starts.
        if (!session) {
            end_batch_unrun(st, seq, "google_session_unreadable: " + session.error().to_string());
            return;
        }
        spawn_google_pick_ingest(st, seq, w.source, *session);
    });
}

}  // namespace quillo_tauri::server::google_source
