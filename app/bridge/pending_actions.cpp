#include "app/bridge/pending_actions.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <span>

#include <fmt/format.h>

#include "app/batch/recompute.h"
#include "app/http/extract.h"
#include "app/platform/lightroom.h"
#include "app/http/multipart.h"
#include "app/lightroom/registry.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/journal.h"
#include "app/runtime/settings_mirrors.h"
#include "core/db/duckdb.h"
#include "core/store/lr_written_fields.h"
#include "core/store/pending_keywords.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::bridge {

using nlohmann::json;

namespace {

std::string log_quoted(std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string first_five(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) out += (i ? ", " : "") + items[i];
    return out;
}

// One journal entry per distinct photo, in ascending order, on the held
// writer connection.
void journal_written_on(quillo_core::db::Connection& conn, const BridgeContext& ctx,
                        const std::set<std::string>& photos) {
    const auto now = unix_now();
    for (const auto& p : photos)
        journal::record_change(conn, *ctx.journal_writes, p, journal::ChangeKind::metadata_written,
                               json{{"lightroom", {{"idGlobal", p}, {"via", "plugin"}, {"writtenAt", now}}}});
}

// The backlog rows the plug-in's answers settled leave, and the journal
// records the photos written, in one transaction: a kill between the two
// would otherwise lose the writes of rows already gone. When that
// transaction fails, the journal is written alone and the rows stay, to be
// replayed by the next flush (harmless: the plug-in's writes are
// idempotent).
void retire_and_journal(const BridgeContext& ctx, const std::set<std::string>& photos) {
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(ctx.plugin->deliveries_mu);
        ids = take_settled_rows(ctx.plugin->deliveries);
    }
    if (ids.empty() && photos.empty()) return;
    auto w = ctx.writer->lock();
    if (ids.empty()) {
        journal_written_on(*w, ctx, photos);
        return;
    }
    auto both = [&]() -> quillo_core::Result<> {
        auto tx = TRY(quillo_core::db::Transaction::begin(*w));
        TRY_CTX("retire the settled rows",
                quillo_core::store::rebuild_pending_keywords_keeping(*w, quillo_core::store::keep_all_but(ids)));
        journal_written_on(*w, ctx, photos);
        // A journal statement that failed aborted the transaction: the
        // commit fails and the rows stay.
        TRY_CTX("commit", tx.commit());
        return quillo_core::ok();
    }();
    if (!both) {
        quillo_core::applog::durable(fmt::format(
            "[keywords] {} settled backlog row(s) kept, to be replayed: {}", ids.size(), both.error().to_string()));
        journal_written_on(*w, ctx, photos);
        return;
    }
    if (auto r = quillo_core::store::prune_live_marks(*w); !r)
        quillo_core::applog::write_stderr(fmt::format("[quillo] keyword_live_marks prune: {}\n", r.error().to_string()));
    if (auto r = w->exec("CHECKPOINT"); !r)
        quillo_core::applog::write_stderr(
            fmt::format("[quillo] pending_keywords flush CHECKPOINT error: {}\n", r.error().to_string()));
}

// The per-photo writes among `actions`, by photo.
std::set<std::string> written_photos(std::span<const json> actions) {
    std::set<std::string> photos;
    for (const auto& a : actions)
        if (is_per_photo_write(a)) photos.insert(a.value("lr_id", ""));
    return photos;
}

// The catalog each photo is filed under ("" when it has none); photos
// without a row are left out.
std::map<std::string, std::string> own_catalogs(const BridgeContext& ctx, const std::set<std::string>& photos) {
    std::map<std::string, std::string> out;
    if (photos.empty()) return out;
    auto w = ctx.writer->lock();
    for (const auto& p : photos) {
        auto row = w->query_row("SELECT COALESCE(catalog, '') FROM images WHERE lr_id = ?", quillo_core::db::params(p));
        if (row && *row) out[p] = (*row)->str(0);
    }
    return out;
}

// A poll answered once, by whichever comes first: an action, or its time-out.
struct PollOnce {
    std::mutex mu;
    std::atomic<bool> done{false};  // written under `mu`
};

// Takes the answered polls out of the waiting list; their entries are
// destroyed after the lock is released.
void drop_finished_polls(PluginState& plugin) {
    std::vector<WaitingPoll> finished;
    {
        std::lock_guard lock(plugin.queue_mu);
        auto& w = plugin.waiting_polls;
        auto split = std::stable_partition(w.begin(), w.end(), [](const WaitingPoll& p) { return !p.done->load(); });
        std::move(split, w.end(), std::back_inserter(finished));
        w.erase(split, w.end());
    }
}

// Takes every queued action and builds the answer; `redeliver` goes first.
Response finish_poll(const BridgeContext& ctx, bool acked, std::vector<Delivery> redeliver) {
    std::deque<json> taken;
    {
        std::lock_guard lock(ctx.plugin->queue_mu);
        taken.swap(ctx.plugin->pending_actions);
    }
    json out = json::array();
    if (acked) {
        std::lock_guard lock(ctx.plugin->deliveries_mu);
        auto& d = ctx.plugin->deliveries;
        auto hand_out = [&](json action, std::uint8_t attempts, std::optional<std::uint64_t> first_id) {
            json obj = action;
            if (is_per_photo_write(action)) {
                const std::uint64_t id = ++d.last_ack_id;
                obj["ack_id"] = id;
                d.in_flight.push_back({id, std::move(action), attempts, first_id.value_or(id)});
            }
            out.push_back(std::move(obj));
        };
        for (auto& r : redeliver) hand_out(std::move(r.action), static_cast<std::uint8_t>(r.attempts + 1), r.first_id);
        for (auto& a : taken) hand_out(std::move(a), 1, std::nullopt);
        d.prune_confirmed_after_older();
    } else {
        std::vector<json> all(taken.begin(), taken.end());
        bool retire = false;
        {
            std::lock_guard lock(ctx.plugin->deliveries_mu);
            settle_flush(ctx.plugin->deliveries, all, FlushOutcome::Confirmed);
            retire = ctx.plugin->deliveries.flush && !ctx.plugin->deliveries.flush->settled_rows.empty();
        }
        // Without acknowledgements a hand-out is all the confirmation there
        // is; the listeners write the database, so off the answering thread.
        if (!all.empty()) ctx.blocking->spawn([plugin = ctx.plugin, all] { plugin->notify_settled(all, {}); });
        std::set<std::string> photos;
        std::size_t open_in_lr = 0;
        for (const auto& a : all) {
            if (!keyword_op_of(a).empty()) photos.insert(a.value("lr_id", ""));
            if (a.value("type", "") == "open_in_lr") ++open_in_lr;
            out.push_back(a);
        }
        // The settled rows and the journal are written off the thread that
        // answers.
        if (retire || !photos.empty())
            ctx.blocking->spawn([ctx, photos = std::move(photos)] { retire_and_journal(ctx, photos); });
        if (open_in_lr)
            quillo_core::applog::write_stderr(
                fmt::format("[quillo] /pending-actions drained {} action(s) ({} open_in_lr)\n", all.size(), open_in_lr));
    }
    Response res = Response::json(json::object());
    res.body = escape_braces_in_json_strings(json{{"actions", std::move(out)}}.dump(-1, ' ', false,
                                                                                   json::error_handler_t::replace));
    return res;
}

void begin_poll(const BridgeContext& ctx, const ParkUnconfirmed& park, std::uint64_t wait, bool acked,
                Responder res) {
    std::vector<Delivery> redeliver;
    if (acked) {
        std::vector<UnconfirmedAction> given_up;
        std::map<std::string, std::vector<ConfirmedOp>, std::less<>> confirmed;
        {
            std::lock_guard lock(ctx.plugin->deliveries_mu);
            auto& d = ctx.plugin->deliveries;
            confirmed = d.confirmed_after_older;
            for (auto& del : d.in_flight) {
                if (del.attempts < kMaxDeliveries)
                    redeliver.push_back(std::move(del));
                else
                    given_up.push_back({std::move(del.action), del.first_id});
            }
            d.in_flight.clear();
        }
        if (!redeliver.empty())
            quillo_core::applog::write_stderr(fmt::format(
                "[quillo] /pending-actions: {} keyword action(s) not confirmed by Lightroom, sent again\n",
                redeliver.size()));
        if (!given_up.empty() && park) {
            // What stays pending for the same photos orders the parked rows.
            std::vector<LiveOp> live;
            for (const auto& [photo, ops] : confirmed)
                for (const auto& op : ops) live.push_back({photo, op.op, op.first_id, op.keywords});
            for (const auto& r : redeliver) {
                const auto op = keyword_op_of(r.action);
                if (op.empty()) continue;
                live.push_back({r.action.value("lr_id", ""), std::string(op), r.first_id,
                                op == "rewrite" ? std::vector<std::string>{} : keywords_of(r.action)});
            }
            park(std::move(given_up), std::move(live));
        }
    }

    // The recalculation's next renderings join this very answer.
    if (ctx.batches) (void)feed_recalc(*ctx.batches, *ctx.plugin);

    if (wait > 0 && redeliver.empty()) {
        auto poll = std::make_shared<PollOnce>();
        std::unique_lock q(ctx.plugin->queue_mu);
        if (ctx.plugin->pending_actions.empty()) {
            // Polls that timed out leave their entry until a push; drop them here.
            std::erase_if(ctx.plugin->waiting_polls, [](const WaitingPoll& w) { return w.done->load(); });
            std::shared_ptr<const std::atomic<bool>> done(poll, &poll->done);
            ctx.plugin->waiting_polls.push_back({done, [ctx, acked, poll, res] {
                std::lock_guard lock(poll->mu);
                if (poll->done) return;
                poll->done = true;
                // A client that left takes nothing: the actions wait for the next poll.
                if (res.client_gone()) {
                    res.abandon();
                    return;
                }
                res.send(finish_poll(ctx, acked, {}));
            }});
            q.unlock();
            res.expire_after(std::chrono::seconds(wait), [ctx, acked, poll, res] {
                // The entry of a poll that timed out holds the context, the
                // plug-in state among it: left in the list it would keep that
                // state alive by itself once the plug-in stops polling.
                Response out = [&] {
                    std::lock_guard lock(poll->mu);
                    if (poll->done || res.client_gone()) {
                        poll->done = true;
                        return Response::json(json{{"actions", json::array()}});
                    }
                    poll->done = true;
                    return finish_poll(ctx, acked, {});
                }();
                drop_finished_polls(*ctx.plugin);
                return out;
            });
            return;
        }
    }
    res.send(finish_poll(ctx, acked, std::move(redeliver)));
}

// An optional list of unsigned integers.
quillo_core::Result<std::vector<std::uint64_t>> id_list(const json& body, std::string_view key) {
    auto v = TRY(extract::optional_field<json>(body, key));
    std::vector<std::uint64_t> out;
    if (!v) return out;
    if (!v->is_array())
        return quillo_core::fail("{}: invalid type: {}, expected a sequence", key, extract::detail::json_kind(*v));
    for (const auto& e : *v) out.push_back(TRY(extract::detail::from_json_value<std::uint64_t>(e, key)));
    return out;
}

quillo_core::Result<AckBody> decode_ack(const json& body) {
    AckBody b;
    b.ids = TRY(id_list(body, "ids"));
    b.missing = TRY(id_list(body, "missing"));
    b.catalog = TRY(extract::optional_field<std::string>(body, "catalog"));
    return b;
}

}  // namespace

AckCounts acknowledge(const BridgeContext& ctx, const AckBody& body) {
    const std::set<std::uint64_t> ids(body.ids.begin(), body.ids.end());
    const std::set<std::uint64_t> missing(body.missing.begin(), body.missing.end());

    std::map<std::string, std::string> catalogs;
    if (!missing.empty()) {
        std::set<std::string> photos;
        {
            std::lock_guard lock(ctx.plugin->deliveries_mu);
            for (const auto& d : ctx.plugin->deliveries.in_flight)
                if (missing.contains(d.ack_id)) photos.insert(d.action.value("lr_id", ""));
        }
        catalogs = own_catalogs(ctx, photos);
    }
    std::string open;
    if (body.catalog && !body.catalog->empty()) {
        open = *body.catalog;
    } else {
        std::lock_guard lock(ctx.plugin->heartbeat_mu);
        open = ctx.plugin->lr_catalog.value_or("");
    }

    AckCounts counts;
    std::vector<json> acked, dropped;
    std::vector<std::string> dropped_notes, parked_notes;
    {
        std::lock_guard lock(ctx.plugin->deliveries_mu);
        auto& d = ctx.plugin->deliveries;
        std::vector<Delivery> kept;
        std::vector<Delivery> confirmed;
        for (auto& del : d.in_flight) {
            if (ids.contains(del.ack_id)) {
                confirmed.push_back(std::move(del));
                continue;
            }
            if (missing.contains(del.ack_id)) {
                const std::string photo = del.action.value("lr_id", "");
                auto own = catalogs.find(photo);
                if (own != catalogs.end() && !own->second.empty() && own->second != open) {
                    // Given up by the next acknowledged poll, which parks it for its own catalog.
                    del.attempts = kMaxDeliveries;
                    parked_notes.push_back(fmt::format("{} ({})", photo, own->second));
                    ++counts.parked;
                    kept.push_back(std::move(del));
                } else {
                    dropped_notes.push_back(photo);
                    dropped.push_back(std::move(del.action));
                }
                continue;
            }
            kept.push_back(std::move(del));
        }
        d.in_flight = std::move(kept);
        settle_flush(d, dropped, FlushOutcome::Missing);

        std::map<std::string, std::uint64_t> oldest;
        for (const auto& del : d.in_flight) {
            const std::string photo = del.action.value("lr_id", "");
            auto [it, fresh] = oldest.emplace(photo, del.first_id);
            if (!fresh) it->second = std::min(it->second, del.first_id);
        }
        for (auto& c : confirmed) {
            const auto op = keyword_op_of(c.action);
            const std::string photo = c.action.value("lr_id", "");
            auto it = oldest.find(photo);
            if (!op.empty() && it != oldest.end() && it->second < c.first_id)
                d.confirmed_after_older[photo].push_back(
                    {std::string(op), op == "rewrite" ? std::vector<std::string>{} : keywords_of(c.action), c.first_id});
            acked.push_back(std::move(c.action));
        }
        d.prune_confirmed_after_older();
        settle_flush(d, acked, FlushOutcome::Confirmed);
    }
    retire_and_journal(ctx, written_photos(acked));
    counts.confirmed = acked.size();
    counts.dropped = dropped.size();
    ctx.plugin->notify_settled(acked, dropped);
    record_lr_written_fields(ctx, acked);

    if (!dropped.empty())
        quillo_core::applog::durable(fmt::format(
            "[keywords] {} keyword action(s) dropped: Lightroom's open catalog {}, the photos' own, no longer has them "
            "— {}",
            dropped.size(), log_quoted(open), first_five(dropped_notes)));
    if (counts.parked)
        quillo_core::applog::durable(
            fmt::format("[keywords] {} keyword action(s) not in the open catalog {} → parked for their own catalog — {}",
                        counts.parked, log_quoted(open), first_five(parked_notes)));
    return counts;
}

json queue_from_interface(const BridgeContext& ctx, PendingAction action) {
    const auto kind = kind_name(action);
    if (kind != "write_keywords" && kind != "open_in_lr" && kind != "request_hires" && kind != "sync_collections" &&
        kind != "sync_metadata") {
        quillo_core::applog::write_stderr("[quillo] /pending-action refusé : action réservée au serveur\n");
        return {{"error", "action_not_allowed"}, {"ok", false}};
    }
    auto* hires = std::get_if<action::RequestHires>(&action);
    if (hires) {
        if (hires->size == 0) hires->size = ctx.mirrors->thumbnail_size.get();
        hires->prio = HiresPrio::screen;
    }
    bool show = false;
    {
        std::lock_guard lock(ctx.plugin->queue_mu);
        if (const auto* open = std::get_if<action::OpenInLr>(&action)) {
            platform::open_in_lr_log(fmt::format(
                "selection queued for the plug-in (lr_id={}, {} photo(s)), {} action(s) already pending",
                open->lr_id, std::max<std::size_t>(open->lr_ids.size(), 1), ctx.plugin->pending_actions.size()));
            show = true;
        }
        if (hires)
            ctx.plugin->pending_actions.push_front(write_pending_action(action));
        else
            ctx.plugin->pending_actions.push_back(write_pending_action(action));
    }
    wake_polls(*ctx.plugin);
    if (show) ctx.plugin->bring_forward();
    return {{"ok", true}};
}

void record_lr_written_fields(const BridgeContext& ctx, std::span<const json> actions) {
    const auto now = static_cast<std::int64_t>(unix_now());
    std::optional<quillo_core::db::WriterGuard> w;
    for (const auto& raw : actions) {
        auto read = read_pending_action(raw);
        if (!read) continue;
        const auto* a = std::get_if<action::WriteFields>(&*read);
        if (!a) continue;
        std::vector<std::tuple<const char*, std::string, std::string>> fields;
        auto text = [&](const char* name, const std::optional<std::string>& v, const std::optional<std::string>& mode) {
            if (v && mode) fields.emplace_back(name, *v, *mode);
        };
        text("title", a->title, a->title_mode);
        text("caption", a->caption, a->caption_mode);
        text("headline", a->headline, a->headline_mode);
        if (a->keywords && a->keywords_mode)
            fields.emplace_back("keywords", json(*a->keywords).dump(-1, ' ', false, json::error_handler_t::replace),
                                *a->keywords_mode);
        if (fields.empty()) continue;
        if (!w) w.emplace(ctx.writer->lock());
        for (const auto& [field, value, mode] : fields)
            if (auto r = quillo_core::store::replace_lr_written_field(**w, a->lr_id, field, value, mode, now); !r)
                quillo_core::applog::durable(fmt::format("[lightroom] written {} of {} not recorded: {}", field,
                                                         a->lr_id, r.error().to_string()));
    }
}

std::optional<std::string> push_lr_action(PluginState& plugin, const json& value) {
    auto a = read_pending_action(value);
    if (!a) return "invalid action: " + a.error().to_string();
    push_action(plugin, *a);
    return std::nullopt;
}

void register_routes(Router& router, const BridgeContext& ctx, ParkUnconfirmed park) {
    router.post("/pending-action",
                extract::with_json<PendingAction>(read_pending_action,
                                                  [ctx](Request&, PendingAction action, Responder res) {
                                                      res.send(Response::json(queue_from_interface(ctx, std::move(action))));
                                                  }),
                RouteOptions().json());
    router.get("/pending-actions", [ctx, park = std::move(park)](Request& req, Responder res) {
        ctx.plugin->last_poll_at.store(unix_now());
        auto wait = extract::query_field<std::uint64_t>(req, "wait");
        if (!wait) return void(res.send(wait.error().response()));
        auto ack = extract::query_field<bool>(req, "ack");
        if (!ack) return void(res.send(ack.error().response()));
        const std::uint64_t w = std::min(wait->value_or(0), kMaxPollWaitSeconds);
        const bool acked = ack->value_or(false);
        // Parking writes the database: the first part runs on a worker, the wait on none.
        ctx.blocking->spawn(res, [ctx, park, w, acked, res] { begin_poll(ctx, park, w, acked, res); });
    });
    router.post("/pending-actions/ack",
                extract::with_json<AckBody>(decode_ack,
                                            [ctx](Request&, AckBody body, Responder res) {
                                                ctx.blocking->spawn(res, [ctx, body = std::move(body), res] {
                                                    const auto c = acknowledge(ctx, body);
                                                    res.send(Response::json({{"confirmed", c.confirmed},
                                                                             {"dropped", c.dropped},
                                                                             {"ok", true},
                                                                             {"parked", c.parked}}));
                                                });
                                            }),
                RouteOptions().json());
    router.post(
        "/heartbeat",
        [ctx](Request& req, Responder res) {
            auto reader = MultipartReader::from(req);
            if (!reader) return void(res.send(reader.error().response()));
            std::optional<std::string> catalog;
            while (true) {
                auto part = reader->next();
                if (!part || !*part) break;
                if ((*part)->name != "catalog") continue;
                catalog = std::string((*part)->data);
                break;
            }
            const std::optional<std::string> named = catalog;
            // A switch to another catalog leaves its path unknown until the
            // registry gives the one stored for that name (off this thread).
            if (note_heartbeat(*ctx.plugin, std::move(catalog), unix_now()))
                ctx.blocking->spawn([ctx, name = *named] {
                    lrcat::adopt_registered_catalog_path(*ctx.writer, *ctx.plugin, name);
                });
            res.send(Response::json({{"status", "ok"}}));
        },
        RouteOptions().multipart().on_io_thread());
}

}  // namespace quillo_tauri::server::bridge
