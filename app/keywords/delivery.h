// Keyword delivery: carries a planned keyword action to where the photo's
// keywords live, chosen by the kind of the photo's source.
//
//   Lightroom Classic   the plug-in's queue while the plug-in heartbeats on
//                       the photo's catalog, else the catalog's backlog
//                       (pending_keywords); the photo's files too when
//                       lr_write_xmp_sidecar is on
//   folder, vantor,     the photo's own files
//   independent
//   Photos              species albums, and keyword removals on the Photos
//                       keyword queue (additions come from the templates)
//   Google, LR cloud    nothing
//
// Delivery never fails toward its caller: what cannot be delivered is
// logged durably. It takes the writer only around its own statements, never
// across a file write, a plug-in push or a Photos call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/keywords/keywords_context.h"
#include "core/keywords/kw_action.h"
#include "core/metadata/metadata_sync/meta_settings.h"
#include "core/store/file_sync_pending.h"

namespace quillo_tauri::server::keywords {

// The plug-in heartbeats on its catalog when it was heard less than 30 s
// before now, or before the reference time: now, or the earlier of now and
// `as_of` (a batch judged as of its acceptance keeps going live while the
// heartbeat ages). A heartbeat newer than the reference counts as fresh.
bool plugin_connected(std::optional<std::uint64_t> heartbeat_at, std::uint64_t now,
                      std::optional<std::uint64_t> as_of);

enum class Channel { Lightroom, Files, Photos, Nothing };

// Where one list of names goes, by the source kind (compared exactly):
// additions go nowhere with hierarchical keywords off, except in Photos.
Channel delivery_channel(std::string_view kind, bool remove, bool hierarchical);

// Whether photos of `kind` take the user's thesaurus paths.
bool honours_thesaurus_paths(std::string_view kind);

// Removal paths grouped by root (their first name), roots in first-seen
// order, each with its distinct leaves (last names) in first-seen order.
struct RootedLeaves {
    std::string root;
    std::vector<std::string> leaves;
    bool operator==(const RootedLeaves&) const = default;
};
std::vector<RootedLeaves> group_remove_paths(std::span<const quillo_core::keywords::ThesaurusPath> paths);

// Queues an action for the plug-in; the Lightroom Classic controller is
// handed it too (on this system it only records what Lightroom would get).
void push_plugin_action(const KeywordsContext& ctx, nlohmann::json action);
// The same for several actions, in order.
void push_plugin_actions(const KeywordsContext& ctx, std::vector<nlohmann::json> actions);

// Carries out one action: removals first, additions last. `as_of` (Unix
// seconds) judges the plug-in's connection as of a batch's acceptance.
// True when every write it made succeeded.
bool route_kw_action(const KeywordsContext& ctx, const quillo_core::keywords::KwAction& action, bool force,
                     std::optional<std::uint64_t> as_of);

// One decision's keyword action and the photo's metadata, as a single
// validation hands them on: the photo's source and facts read once, its
// JPEG keyword edits folded into the metadata rewrite (one file write
// where the two would make two), and the database work of the writes
// committed once. `listed` is the owed-write marking the decision made
// (see KwAction::owed_write_listed): it comes off in that commit when every
// write succeeded. True when every write succeeded and was recorded.
bool deliver_decision(const KeywordsContext& ctx, const quillo_core::keywords::KwAction& action,
                      const std::optional<quillo_core::store::PendingMark>& listed);

// Delivers one list of names for one photo. Without `explicit_root` the
// names are a lineage without its root and the configured root goes in
// front; with one (possibly empty) the names are complete under that root.
// A photo that cannot be looked up gets nothing.
void route_keywords_impl(const KeywordsContext& ctx, std::string_view lr_id, bool remove,
                         std::vector<std::string> names, bool force, std::optional<std::uint64_t> as_of,
                         std::optional<std::string> explicit_root);

// The delivery of a batch validation: the actions its decisions produced,
// in batch order, delivered on at most four threads, each photo on one
// thread with its JPEG keyword edits folded into one rewrite per action.
inline constexpr std::size_t kBatchWorkers = 4;
struct BatchDelivery {
    std::vector<quillo_core::keywords::KwAction> actions;
    std::uint64_t total = 0;  // decisions of the batch, with or without an action
    std::uint64_t as_of = 0;  // Unix seconds the batch was accepted
    // The write-back settings the batch loaded once (loaded per photo when null).
    const quillo_core::metadata_sync::MetaSettings* settings = nullptr;
    // Photos the caller listed as owing a write in the transaction that
    // stored the decisions (so a crash before delivery leaves them for the
    // replay); they leave the list like the batch's own once written.
    std::vector<quillo_core::store::NewPendingMark> premarked;
    // Told each photo whose actions have all been carried out (written or
    // not), from the worker that carried them; may be empty.
    std::function<void(const std::string& lr_id)> photo_done;
};
struct BatchDeliveryReport {
    std::uint64_t delivered = 0;   // decisions done, those without an action included
    std::uint64_t routing_ns = 0;  // time spent delivering the actions
    std::uint64_t file_ns = 0;     // time spent writing the photos' files
};
// Raises the batch validation's progress record from one half towards the
// whole as actions are delivered.
BatchDeliveryReport deliver_validation_batch(const KeywordsContext& ctx, const BatchDelivery& batch);

// How many of the validated images had keywords held back because
// automatic writing is off (photos written through files or Photos), with
// a durable line: every batch, but only the first single validation of a run.
std::uint64_t keywords_held_photos(const KeywordsContext& ctx, std::span<const std::int64_t> image_ids,
                                   bool auto_write_on, bool batch);

// Records that detection `id`'s keywords were written on request; a failure
// is logged.
void mark_detection_keywords_written(const KeywordsContext& ctx, std::int64_t id);

}  // namespace quillo_tauri::server::keywords
