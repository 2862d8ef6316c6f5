#include "app/api/photo_links.h"

#include <fmt/format.h>

#include "core/store/frame_facts.h"
#include "core/support/applog.h"

namespace quillo_tauri::server::v1 {

bool set_external_ref(quillo_core::db::Connection& writer, std::string_view lr_id, std::string_view app,
                      std::string_view ref) {
    auto exists = quillo_core::store::photo_exists(writer, lr_id);
    if (!exists || !*exists) return false;
    auto stored = quillo_core::store::replace_external_ref(writer, lr_id, app, ref);
    if (!stored) {
        quillo_core::applog::durable(fmt::format("external ref of {}: {}", lr_id, stored.error().to_string()));
        return false;
    }
    return true;
}

}  // namespace quillo_tauri::server::v1
