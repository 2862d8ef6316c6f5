#include "app/taxonomy/replies.h"

#include <nlohmann/json.hpp>

#include "core/support/applog.h"

namespace quillo_tauri::server {

Response error_reply(unsigned status, std::string message) {
    return Response::json(nlohmann::json{{"error", std::move(message)}}, status);
}

Response error_reply(unsigned status, const quillo_core::Error& error, std::string_view area) {
    if (status >= 500) {
        quillo_core::applog::durable(std::string(area) + ": " + error.to_string());
        return Response::internal_error();
    }
    // The outermost context is what the error says at the top; without one
    // it is the message itself.
    const auto& ctx = error.contexts();
    return error_reply(status, ctx.empty() ? error.message() : ctx.back());
}

}  // namespace quillo_tauri::server
