/*
 * Builds the error object and wraps it under one `error` key; an omitted `details` goes out as
 * JSON null.
 */
#include "app/api/api_error.h"

namespace quillo_tauri::server::v1 {

using nlohmann::json;

Response api_error_details(unsigned status, std::string_view code, std::string_view message, json details) {
    // The temporary string selects the `&&` overload; passing the view itself would make this
    // function call itself without end.
    return api_error_details(status, code, std::string(message), std::move(details));
}

Response api_error_details(unsigned status, std::string_view code, std::string&& message, json details) {
    json error;
    error["code"] = std::string(code);
    error["message"] = std::move(message);
    error["details"] = std::move(details);
    return Response::json(json{{"error", std::move(error)}}, status);
}

namespace errors {

Response reply(const ApiError& e, json details) {
    return api_error_details(e.status, e.code, e.message, std::move(details));
}

}  // namespace errors

}  // namespace quillo_tauri::server::v1
