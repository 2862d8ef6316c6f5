/*
 * Builds the taxonomy routes' error objects, and logs a failure's full cause before answering with
 * an internal error that leaves it out.
 */
#include "app/taxonomy/taxonomy_replies.h"

#include <nlohmann/json.hpp>

#include "core/support/applog.h"

namespace quillo_tauri::server {

Response taxonomy_error(unsigned status, std::string message) {
    return Response::json(nlohmann::json{{"error", std::move(message)}}, status);
}

Response taxonomy_failure(std::string_view what, const quillo_core::Error& error) {
    quillo_core::applog::durable(std::string(what) + ": " + error.to_string());
    return Response::internal_error();
}

}  // namespace quillo_tauri::server
