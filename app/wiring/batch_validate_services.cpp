#include "app/wiring/batch_validate_services.h"

#include "app/batch/batch_state.h"
#include "app/classify/rarity.h"
#include "app/keywords/delivery.h"
#include "app/metadata/file_sync.h"

namespace quillo_tauri::server {

BatchValidateServices batch_validate_services(const ServerState& state) {
    BatchValidateServices s;
    s.deliver = [ctx = KeywordsContext(state)](std::vector<quillo_core::keywords::KwAction> actions,
                                               std::uint64_t total, std::uint64_t as_of,
                                               const quillo_core::metadata_sync::MetaSettings& settings) {
        keywords::BatchDelivery batch{std::move(actions), total, as_of, &settings};
        const auto report = keywords::deliver_validation_batch(ctx, batch);
        return BatchValidateServices::Delivered{report.routing_ns, report.file_ns};
    };
    s.held_photos = [ctx = KeywordsContext(state)](std::span<const std::int64_t> ids, bool auto_write) {
        return keywords::keywords_held_photos(ctx, ids, auto_write, true);
    };
    s.file_sync = [ctx = MetadataContext(state)](const std::string& lr_id) { return file_sync_outcome(ctx, lr_id); };
    s.iucn = [taxonomy = state.taxonomy](quillo_core::db::Connection& w, std::span<const std::int64_t> ids) {
        store_iucn_for_images(w, *taxonomy, ids);
    };
    // The batch slice holds the one record; the alias keeps the slice alive.
    s.progress = std::shared_ptr<quillo_core::Guarded<ValidateProgress>>(state.batches,
                                                                         &state.batches->validate_progress);
    return s;
}

}  // namespace quillo_tauri::server
