/*
 * Binds the keyword, metadata and taxonomy functions into one `DecisionDelivery`, so that review
 * code can call them without knowing their contexts. Each callback holds its own copy of what it
 * needs and none keeps a reference to `state`. Most pass their arguments straight on; the batch
 * callback first loads the metadata settings, and the form callback translates its error.
 */
#include "app/wiring/decision_delivery.h"

#include "app/classify/rarity.h"
#include "app/keywords/delivery.h"
#include "app/keywords/detection_form.h"
#include "app/metadata/file_sync.h"
#include "app/metadata/route_metadata.h"
#include "app/wiring/form_write_back.h"
#include "core/metadata/metadata_sync/meta_settings.h"

namespace quillo_tauri::server {

DecisionDelivery decision_delivery(const ServerState& state) {
    const KeywordsContext kw(state);
    const MetadataContext meta(state);
    DecisionDelivery out;
    out.keywords = [kw](const quillo_core::keywords::KwAction& action) {
        return keywords::route_kw_action(kw, action, false, std::nullopt);
    };
    out.metadata = [meta](const std::string& lr_id) { return route_metadata_with(meta, lr_id, false, nullptr); };
    out.decision = [kw](const quillo_core::keywords::KwAction& action,
                        const std::optional<quillo_core::store::PendingMark>& listed) {
        return keywords::deliver_decision(kw, action, listed);
    };
    out.keywords_batch = [kw](const BatchKeywords& batch) {
        // Read on a pooled reader: the decisions are committed, and the
        // writer may be held by a long pass meanwhile.
        quillo_core::metadata_sync::MetaSettings settings;
        {
            // The inner block ends the use of the reader before delivery starts, so a long batch
            // does not keep a pooled connection busy.
            auto r = kw.read_pool->lock();
            settings = quillo_core::metadata_sync::MetaSettings::load_from(*r);
        }
        // The settings are read once and lent by address for the whole batch. They must outlive
        // this call, which is why they are declared outside the block above.
        auto r = keywords::deliver_validation_batch(kw, {batch.actions, batch.total, batch.as_of, &settings, batch.premarked, batch.photo_done});
        return BatchKeywordsReport{r.delivered, r.routing_ns, r.file_ns};
    };
    out.keywords_held = [kw](std::span<const std::int64_t> image_ids, bool auto_write_on, bool batch) {
        return keywords::keywords_held_photos(kw, image_ids, auto_write_on, batch);
    };
    out.file_sync = [meta](std::string_view lr_id) { return file_sync_outcome(meta, lr_id); };
    out.file_syncs = [meta](std::span<const std::string> lr_ids) { return file_sync_outcomes(meta, lr_ids); };
    // Runs on the connection the caller passes in and takes no reader or writer of its own; only
    // the shared taxonomy pointer is captured.
    out.conservation = [taxonomy = state.taxonomy](quillo_core::db::Connection& writer,
                                                   std::span<const std::int64_t> image_ids) {
        store_iucn_for_images(writer, *taxonomy, image_ids);
    };
    // `write_back` is built once, here, and kept in the callback, so each form change uses the
    // same pair of file callbacks.
    out.form = [kw, write_back = form_write_back(state)](std::int64_t detection_id,
                                                          const std::optional<std::string>& form)
        -> std::expected<nlohmann::ordered_json, DecisionRefusal> {
        // Called inside a decision that holds the photo's decision lock.
        auto done = keywords::apply_detection_form(kw, detection_id, form, write_back,
                                                   keywords::PhotoLock::held_by_caller);
        // Only the status and the message cross over to the review area, which therefore needs no
        // keyword error type.
        if (!done) return std::unexpected(DecisionRefusal{done.error().status, done.error().message});
        return std::move(*done);
    };
    return out;
}

}  // namespace quillo_tauri::server
