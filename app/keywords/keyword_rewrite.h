// The keyword rewrite job: after the user changes how keywords are named
// (root keyword, language, detail, leaf format), the keywords already
// written keep their old form until this job brings every photo to the
// current one, wherever they were written: in Lightroom Classic catalogs
// through the plug-in (live when the catalog is open, parked otherwise), in
// the photos' own XMP, and in the species albums of the Photos library.
// Only the system's own keywords are replaced; the photographer's stay.
//
// The interface previews the work per source, starts the job, polls its
// status and may cancel it. The job runs photo by photo on a thread of its
// own; its progress lives in memory only, while each photo's effects (file
// written, row parked, boxes marked written, albums moved) stay.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime/plugin_state.h"
#include "app/http/router.h"
#include "app/keywords/keywords_context.h"
#include "core/keywords/photo_shapes.h"
#include "core/store/rewrite_photos.h"

namespace quillo_tauri::server {
struct KeywordDeliveryState;
}

namespace quillo_tauri::server::keyword_rewrite {

using Photo = quillo_core::store::RewritePhoto;
using quillo_core::keyword_rewrite::CommonNames;
using quillo_core::keyword_rewrite::Names;
using quillo_core::keyword_rewrite::QuilloShapes;

inline constexpr std::string_view kRewriteAction = "rewrite_keywords";
// Photos per batch: bounds the names looked up at once and the actions
// waiting for the plug-in at any time.
inline constexpr std::size_t kBatchSize = 100;

// The job's counters; the JSON form keeps this field order.
struct RewriteStatus {
    bool running = false;
    std::optional<std::string> catalog;  // the catalog the job is limited to
    bool include_unsent = false;
    std::uint64_t total = 0;
    std::uint64_t done = 0;  // written + pending + skipped + failed
    std::uint64_t written = 0;
    std::uint64_t pending = 0;  // waits for a catalog to open or a file to come back
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    bool cancelled = false;
    bool finished = false;

    nlohmann::ordered_json to_json() const;
    bool operator==(const RewriteStatus&) const = default;
};

// One per server: shared by the routes, the job thread and the plug-in
// hooks. The two mutexes are never held together.
class RewriteState {
public:
    RewriteStatus status() const;
    // Runs `fn` on the status under its lock.
    template <class Fn>
    decltype(auto) with_status(Fn&& fn) {
        std::lock_guard lock(status_mu_);
        return fn(status_);
    }

    // The photos whose rewrite was handed to the plug-in and is not settled.
    void add_waiting(std::string lr_id);
    // True when the photo was waiting (and is no longer).
    bool take_if_waiting(std::string_view lr_id);
    std::set<std::string, std::less<>> waiting() const;
    bool nothing_waiting() const;
    void clear_waiting();

    std::atomic<bool> cancel{false};

private:
    mutable std::mutex status_mu_;
    RewriteStatus status_;
    mutable std::mutex waiting_mu_;
    std::set<std::string, std::less<>> waiting_;
};

// How a photo's rewrite reaches it; the numbers are the preview's order.
enum class Delivery : std::uint8_t { LightroomOpen = 0, LightroomClosed = 1, Files = 2, AppleAlbums = 3, None = 4 };
std::string_view delivery_name(Delivery d);

// By source kind: Photos library photos while species albums are on;
// folder, sibling-application and independent files through their XMP;
// Lightroom Classic photos live when their catalog is the one a connected
// plug-in (heard from in the last 30 s) has open, or when they have no
// catalog name at all, parked otherwise; the other sources not at all.
Delivery delivery_of(const KeywordsContext& ctx, std::string_view catalog, std::string_view kind);

// What one photo is to receive.
struct RewritePlan {
    std::vector<Names> keywords;  // lineages under the root, then thesaurus paths
    Names roots;                  // roots whose trees are the system's
    QuilloShapes shapes;
    std::vector<std::int64_t> unsent_ids;  // decided boxes never written (only with unsent photos)
};

// Photos selected for a job: with a decided box whose keywords were
// written (or any decided box with `include_unsent`), of `catalog` when one
// is given, and only those some road can reach. A failed read selects none.
std::vector<Photo> photos_to_rewrite(const KeywordsContext& ctx, const std::optional<std::string>& catalog,
                                     bool include_unsent);

// The photo's keywords in the current form; none when it has no lineage and
// no thesaurus path, or its boxes cannot be read (the photo then keeps what
// it has). `common` holds the common names of its species.
std::optional<RewritePlan> plan_photo(const KeywordsContext& ctx, const Photo& photo, const CommonNames& common,
                                      bool include_unsent);

// The common names of the species of these photos, looked up once.
CommonNames common_names_of(const KeywordsContext& ctx, std::span<const std::int64_t> image_ids);

// The "rewrite_keywords" action of a plan.
nlohmann::json rewrite_action(std::string_view lr_id, const RewritePlan& plan);

// Rebuilds a parked rewrite from the photo's present state before the
// banner flush sends it; none when the photo is gone or has nothing to
// write.
std::optional<nlohmann::json> replan_for_flush(const KeywordsContext& ctx, std::string_view lr_id,
                                               std::string_view catalog, bool include_unsent);

// Marks the keywords of these boxes written (those still decided).
void mark_written(const KeywordsContext& ctx, std::span<const std::int64_t> ids);

// The rewrite actions of waiting photos, taken out of the plug-in's queue
// and out of its list of handed-out, unconfirmed writes; each list in the
// order it had. Everything else is left where it was.
std::pair<std::vector<nlohmann::json>, std::vector<nlohmann::json>> take_waiting(const KeywordsContext& ctx);

// The plug-in's answers: each rewrite action of a waiting photo counts it
// written, failed or pending. A confirmation also marks the action's boxes
// written, even for a photo no longer waiting.
void on_confirmed(const KeywordsContext& ctx, std::span<const nlohmann::json> actions);
void on_dropped(RewriteState& state, std::span<const nlohmann::json> actions);
void on_parked(RewriteState& state, std::span<const nlohmann::json> actions);

// Registers the three hooks with the plug-in's acknowledgements and the
// parking of unconfirmed actions.
void register_hooks(const KeywordsContext& ctx);

// Runs one job to its end on the calling thread.
void run_job(const KeywordsContext& ctx, std::vector<Photo> photos, bool include_unsent);

// The routes' bodies, without HTTP.
nlohmann::json rewrite_preview(const KeywordsContext& ctx);
struct StartBody {
    std::optional<std::string> catalog;
    bool include_unsent = false;
};
// {status, body}: 200 {"ok", "total"} once the job thread is started, or a
// 409 refusal.
std::pair<unsigned, nlohmann::ordered_json> start_rewrite(const KeywordsContext& ctx, const StartBody& body);

void register_routes(Router& router, const KeywordsContext& ctx);

}  // namespace quillo_tauri::server::keyword_rewrite
