// What the server keeps about the Lightroom Classic plug-in: the queue of
// actions it fetches, the per-photo writes it was handed and has not yet
// confirmed, the tracker of the last backlog replay, and when it last
// reported in and with which catalog open.
//
// The queue holds each action in its written form (pending_action.h): only
// actions the reader accepted enter it, and two queued actions are the same
// exactly when their texts are.
// Each member below has its own mutex and no two are held at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime/pending_action.h"
#include "core/support/error.h"

namespace quillo_tauri::server::bridge {

// The kinds the plug-in confirms one by one, with an "ack_id".
bool is_per_photo_write(const nlohmann::json& action);
// "write", "remove" or "rewrite" for a keyword action, else empty.
std::string_view keyword_op_of(const nlohmann::json& action);
// The action's "keywords" when it is a list of texts (empty otherwise).
std::vector<std::string> keywords_of(const nlohmann::json& action);

// One per-photo write handed to the plug-in and not yet settled.
struct Delivery {
    std::uint64_t ack_id = 0;     // sent with the latest hand-out
    nlohmann::json action;
    std::uint8_t attempts = 0;    // hand-outs so far
    std::uint64_t first_id = 0;   // ack_id of the first hand-out: orders it against the photo's other writes
};

// A keyword operation confirmed while an older one of its photo was still
// unconfirmed.
struct ConfirmedOp {
    std::string op;
    std::vector<std::string> keywords;  // empty for "rewrite"
    std::uint64_t first_id = 0;
};

// The replay of one catalog's backlog, settled as the plug-in answers.
struct FlushTrack {
    std::string catalog;
    std::map<std::string, std::uint64_t, std::less<>> outstanding;  // per photo, replayed ops not yet settled
    std::uint64_t replayed = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t missing = 0;
    std::uint64_t parked = 0;
    // The backlog rows replayed for each photo: they leave the table once
    // the photo's actions are all settled, so a quit before that replays
    // them again at the next flush.
    std::map<std::string, std::vector<std::int64_t>, std::less<>> rows;
    // Rows of settled photos, waiting to leave the table.
    std::vector<std::int64_t> settled_rows;

    bool settled() const { return confirmed + missing + parked >= replayed; }
};

enum class FlushOutcome { Confirmed, Missing, Parked };

struct KeywordDeliveries {
    std::vector<Delivery> in_flight;
    std::optional<FlushTrack> flush;
    std::map<std::string, std::vector<ConfirmedOp>, std::less<>> confirmed_after_older;
    std::uint64_t last_ack_id = 0;

    // Keeps the entries of photos that still have a write in flight.
    void prune_confirmed_after_older();
};

// Settles the per-photo writes of `actions` against the tracker, by photo:
// each lowers its photo's outstanding count (while above 0) and raises the
// outcome's counter. Writes the durable line once, when the tracker settles.
void settle_flush(KeywordDeliveries& deliveries, std::span<const nlohmann::json> actions, FlushOutcome outcome);

// Takes the backlog rows whose replay is settled (see FlushTrack).
std::vector<std::int64_t> take_settled_rows(KeywordDeliveries& deliveries);

// An action handed out too often without a confirmation, with its send order.
struct UnconfirmedAction {
    nlohmann::json action;
    std::uint64_t send_order = 0;
};

// A keyword operation the plug-in took or still has to take.
struct LiveOp {
    std::string lr_id;
    std::string op;  // "write", "remove" or "rewrite"
    std::uint64_t send_order = 0;
    std::vector<std::string> names;
};

// Parks given-up actions for their photos' catalogs (keyword delivery does it).
using ParkUnconfirmed = std::function<void(std::vector<UnconfirmedAction>, std::vector<LiveOp>)>;

// The number of hand-outs after which an unconfirmed action is parked.
inline constexpr std::uint8_t kMaxDeliveries = 5;

// Told of the per-photo writes that left the plug-in's hands: those it
// carried out (confirmed, or handed out without acknowledgement) and those
// it dropped because the photo is not in its catalog.
using AckListener =
    std::function<void(std::span<const nlohmann::json> confirmed, std::span<const nlohmann::json> dropped)>;

// A poll waiting for an action; `done` once it was answered either way.
struct WaitingPoll {
    std::shared_ptr<const std::atomic<bool>> done;
    std::function<void()> wake;
};

struct PluginState {
    // The actions waiting for the plug-in, and the polls waiting for one.
    std::mutex queue_mu;
    std::deque<nlohmann::json> pending_actions;
    std::vector<WaitingPoll> waiting_polls;

    std::mutex deliveries_mu;
    KeywordDeliveries deliveries;

    // When the plug-in last reported in, and the catalog it reported open:
    // its name (each heartbeat, and each request that names it) and its
    // path (the requests that send one). Every reader of the open catalog
    // reads these, so the heartbeat's report is what they all see.
    std::mutex heartbeat_mu;
    std::optional<std::uint64_t> lr_heartbeat_at;  // Unix seconds
    std::optional<std::string> lr_catalog;
    std::optional<std::string> lr_catalog_path;

    // What the plug-in last reported reading from a photo: its keyword
    // names, and its metadata fields as sent (kept without looking inside).
    std::mutex reported_keywords_mu;
    std::map<std::string, std::vector<std::string>, std::less<>> reported_keywords;
    std::mutex reported_fields_mu;
    std::map<std::string, nlohmann::json, std::less<>> reported_fields;

    // Unix seconds of the last GET /pending-actions.
    std::atomic<std::uint64_t> last_poll_at{0};

    // Brings Lightroom Classic to the front once the interface queued a
    // photo to show (set by the composition root; none in bare states).
    void set_bring_forward(std::function<void()> fn);
    void bring_forward();

    void set_ack_listener(AckListener fn);
    // Calls the listener (when one is set and either list has an action)
    // with no lock of this state held.
    void notify_settled(std::span<const nlohmann::json> confirmed, std::span<const nlohmann::json> dropped);

private:
    std::mutex listener_mu_;
    AckListener on_settled_;
    std::function<void()> bring_forward_;
};

// Appends at the back of the queue, then wakes every waiting poll (after
// the queue's lock is released).
void push_action(PluginState& plugin, const PendingAction& action);
// An action given as JSON goes through the reader first: one it refuses is
// not queued, and the reader's error is returned (and logged durably, since
// the producer meant the plug-in to act on it).
quillo_core::Result<void> push_action(PluginState& plugin, const nlohmann::json& action);
// The same for several actions, in order, under one hold of the queue.
void push_actions(PluginState& plugin, std::vector<nlohmann::json> actions);
// Inserts at the front of the queue (a rendering the user waits to see).
void push_action_front(PluginState& plugin, const PendingAction& action);
// Wakes every poll waiting for an action.
void wake_polls(PluginState& plugin);

// Whether a heartbeat arrived less than 30 seconds before `now`.
bool lr_is_connected(PluginState& plugin, std::uint64_t now);

// Copies of the open catalog's name and path as the plug-in last reported
// them (the empty text included); none without a plug-in state.
std::optional<std::string> reported_lr_catalog(PluginState* plugin);
std::optional<std::string> reported_lr_catalog_path(PluginState* plugin);
// Makes `name` the open catalog and, when given, `path` its path. A report
// without a path keeps the known one for the same catalog; for another
// catalog the path becomes unknown, since the previous catalog's file is
// not this one's: true then, so that the caller can give it the path
// registered for that name (`adopt_reported_lr_catalog_path`).
bool set_reported_lr_catalog(PluginState& plugin, std::string name, std::optional<std::string> path);
// Records a heartbeat now, with the catalog it names (when it names one),
// by the rule above: true when the path became unknown.
bool note_heartbeat(PluginState& plugin, std::optional<std::string> catalog, std::uint64_t now);
// Gives the open catalog its path, only while `name` is still the open
// catalog and its path is still unknown (a report that came in between
// wins).
void adopt_reported_lr_catalog_path(PluginState& plugin, const std::string& name, std::string path);

// Unix seconds now (0 before 1970).
std::uint64_t unix_now();

}  // namespace quillo_tauri::server::bridge
