/*
 * Reports the application's readiness and serves the change feed, a cursor walk over the journal
 * with an optional long poll. A request is parsed and bounded, then a pool job does the first read
 * and either answers or leaves the poll waiting for the next journal write. Each wake-up queues a
 * fresh read, which goes through the same decision again, until there is something to answer or
 * the time is up. The pieces of a poll share one reference-counted state, whose mutex guards what
 * the wake-up, the re-read and the expiry may touch at the same time.
 */
#include "app/api/feed.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/api/api_error.h"
#include "app/api/install_id.h"
#include "app/models/detector_slot.h"
#include "app/models/species_slot.h"
#include "app/runtime/blocking_pool.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "core/sync/signal.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMaxLimit = 1000;
// In seconds; a client that wants to wait longer asks again with the same cursor.
constexpr std::int64_t kMaxWait = 25;

// A long poll between its reads: what it read last, until when it may wait,
// and its wait for the next journal write.
struct Poll {
    // Held by value, since the poll outlives the call that made it.
    ApiContext ctx;
    ChangesQuery query;
    Responder res;
    std::string install_id;
    // Written with `install_id` by the first pool job before any wait is armed and only read
    // afterwards, so neither needs the mutex.
    Clock::time_point deadline;

    // Guards the receiver, the wait, the last read and `done` once the poll is under way.
    std::mutex mu;
    quillo_core::sync::Signal::Receiver receiver;
    quillo_core::sync::Signal::AsyncWait waiting;
    FeedRead last;
    // Once true, no new wait is armed and a re-read already queued returns without touching the
    // journal.
    bool done = false;

    Poll(ApiContext c, ChangesQuery q, Responder r)
        : ctx(std::move(c)), query(q), res(std::move(r)), receiver(ctx.journal_writes->subscribe()) {}
};

void reread(const std::shared_ptr<Poll>& poll);

// Ends the poll with `reply` (the first answer wins) and drops its wait.
void finish(const std::shared_ptr<Poll>& poll, Response reply) {
    // Declared outside the locked block so that the wait is destroyed after the mutex is released.
    // Its callback holds a reference to the poll, so taking it out of the poll also keeps the two
    // from holding each other alive.
    quillo_core::sync::Signal::AsyncWait dropped;
    {
        std::lock_guard lock(poll->mu);
        poll->done = true;
        dropped = std::move(poll->waiting);
    }
    poll->res.send(std::move(reply));
}

// Waits for the next write. The wake-up runs on the writing thread, so it
// only queues the re-read.
void arm(const std::shared_ptr<Poll>& poll) {
    // The check and the new wait share one lock hold: a poll finished in between would otherwise
    // be left with a wait nobody drops. The callback itself does not take this mutex; only the
    // queued re-read does.
    std::lock_guard lock(poll->mu);
    if (poll->done) return;
    poll->waiting = poll->receiver.async_wait([poll] {
        BlockingPool& pool = *poll->ctx.blocking;
        pool.spawn(poll->res, [poll] { reread(poll); });
    });
}

// Answers when the read found changes, refused the cursor or came at the
// deadline; otherwise waits again.
void settle(const std::shared_ptr<Poll>& poll, FeedRead read) {
    if (read.refused) return finish(poll, std::move(*read.refused));
    // With `wait` 0 the deadline is the end of the first read, so this is already true and an
    // empty page goes out at once.
    if (!read.changes.empty() || Clock::now() >= poll->deadline)
        return finish(poll, Response::json(changes_page(poll->install_id, poll->query.since, read)));
    {
        std::lock_guard lock(poll->mu);
        // Only an empty read gets here, so what the expiry later needs from it is the head.
        poll->last = std::move(read);
    }
    arm(poll);
}

void reread(const std::shared_ptr<Poll>& poll) {
    {
        std::lock_guard lock(poll->mu);
        if (poll->done) return;
        // Seen before the read: a write landing after it wakes the next wait.
        poll->receiver.mark_seen();
    }
    settle(poll, read_feed(poll->ctx, poll->query));
}

}  // namespace

json health(const ApiContext& ctx) {
    bool model_ready = false;
    if (ctx.detector_slot) {
        std::lock_guard lock(ctx.detector_slot->mu);
        model_ready = ctx.detector_slot->session != nullptr;
    }
    bool bioclip_ready = false;
    if (ctx.species) {
        std::lock_guard lock(ctx.species->mu);
        bioclip_ready = ctx.species->engine != nullptr;
    }
    json taxonomy_version = nullptr;
    if (ctx.taxonomy) {
        TaxonomySlot& slot = *ctx.taxonomy;
        std::optional<std::string> fingerprint;
        {
            // Released before `slot.mu` is taken below, so the two are only ever nested as `mu`,
            // then `fingerprint_mu`. Nesting them the other way here could deadlock with the block
            // that follows.
            std::lock_guard lock(slot.fingerprint_mu);
            fingerprint = slot.fingerprint;
        }
        // A handle placed without its fingerprint: read it once.
        if (!fingerprint) {
            std::lock_guard lock(slot.mu);
            if (slot.db) fingerprint = slot.db->fingerprint();
            if (fingerprint) {
                std::lock_guard fp(slot.fingerprint_mu);
                slot.fingerprint = fingerprint;
            }
        }
        // Stays null when there is no taxonomy slot, no open database or no fingerprint to be had.
        if (fingerprint) taxonomy_version = *fingerprint;
    }
    std::int64_t journal_head = 0;
    {
        auto r = ctx.read_pool->lock();
        journal_head = journal::head(*r);
    }
    json out;
    out["apiVersion"] = "1";
    out["appVersion"] = QUILLO_VERSION;
    out["installId"] = install_id_of(ctx);
    out["modelReady"] = model_ready;
    out["bioclipReady"] = bioclip_ready;
    out["taxonomyVersion"] = std::move(taxonomy_version);
    out["platform"] = "linux";
    out["journalHead"] = journal_head;
    out["detectionMinConfidence"] =
        ctx.mirrors ? static_cast<double>(ctx.mirrors->rtdetr_min_confidence.get()) : 0.5;
    return out;
}

// The first field that fails to parse, in the order since, limit, wait, decides the error. `since`
// is not bounded here; `read_feed` judges it against the journal.
extract::Extracted<ChangesQuery> changes_query(const Request& req) {
    ChangesQuery q;
    auto since = extract::query_field<std::int64_t>(req, "since");
    if (!since) return std::unexpected(since.error());
    auto limit = extract::query_field<std::uint64_t>(req, "limit");
    if (!limit) return std::unexpected(limit.error());
    auto wait = extract::query_field<std::uint64_t>(req, "wait");
    if (!wait) return std::unexpected(wait.error());
    q.since = since->value_or(0);
    // Clamped while still unsigned, so a huge value ends at the bound instead of turning negative
    // in the cast: limit 0 gives 1, 5000 gives 1000, and a wait of 60 gives 25.
    q.limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit->value_or(500), 1, kMaxLimit));
    q.wait = static_cast<std::int64_t>(std::min<std::uint64_t>(wait->value_or(0), kMaxWait));
    return q;
}

FeedRead read_feed(const ApiContext& ctx, const ChangesQuery& q) {
    FeedRead out;
    auto r = ctx.read_pool->lock();
    const std::int64_t purged = journal::purged_upto(*r);
    out.head = journal::head(*r);
    // A cursor equal to the watermark is still good, as it asks only for what comes after it. With
    // 40 purged and the head at 100, 39 is refused as expired, 40 to 100 are read, and 101 is
    // refused as ahead.
    if (q.since < purged) {
        out.refused = errors::reply(errors::cursor_expired, json{{"purgedUpTo", purged}, {"head", out.head}});
    } else if (q.since > out.head) {
        out.refused = errors::reply(errors::cursor_ahead, json{{"head", out.head}});
    } else {
        out.changes = journal::read_since(*r, q.since, q.limit);
    }
    return out;
}

json changes_page(const std::string& install_id, std::int64_t since, const FeedRead& read) {
    json changes = json::array();
    for (const auto& c : read.changes) changes.push_back(c.to_json());
    // The cursor for the client's next request. An empty page hands `since` back, so the client
    // keeps its place; changes 11 to 13 with the head at 20 give next 13 and more true.
    const std::int64_t next = read.changes.empty() ? since : read.changes.back().seq;
    json out;
    out["installId"] = install_id;
    out["head"] = read.head;
    out["next"] = next;
    out["more"] = next < read.head;
    out["changes"] = std::move(changes);
    return out;
}

void changes(const ApiContext& ctx, Request& req, Responder res) {
    auto q = changes_query(req);
    if (!q) {
        res.send(q.error().response());
        return;
    }
    // Subscribed before the first read, so that no write after it is missed.
    auto poll = std::make_shared<Poll>(ctx, *q, res);
    // The journal is read on the blocking pool, so the calling thread is not held by the database.
    ctx.blocking->spawn(res, [poll] {
        poll->install_id = install_id_of(poll->ctx);
        FeedRead first = read_feed(poll->ctx, poll->query);
        // The wait is counted from the end of the first read.
        poll->deadline = Clock::now() + std::chrono::seconds(poll->query.wait);
        // These cases are answered at once by `settle`, so no expiry is set for them.
        if (first.refused || !first.changes.empty() || poll->query.wait == 0) {
            settle(poll, std::move(first));
            return;
        }
        settle(poll, std::move(first));
        // Answers a poll that no write has woken to any result. It makes no read of its own: the
        // page is empty, with `next` equal to `since` and the head of the last read.
        poll->res.expire_after(poll->deadline - Clock::now(), [poll] {
            quillo_core::sync::Signal::AsyncWait dropped;
            FeedRead last;
            {
                std::lock_guard lock(poll->mu);
                // Set under the lock, so a re-read that starts later stops at its first check.
                poll->done = true;
                dropped = std::move(poll->waiting);
                last.head = poll->last.head;
            }
            return Response::json(changes_page(poll->install_id, poll->query.since, last));
        });
    });
}

}  // namespace quillo_tauri::server::v1
