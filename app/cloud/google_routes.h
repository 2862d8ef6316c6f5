// The Google account's routes: connect (the browser sign-in and the code
// exchange), disconnect, status, and the reveal of a picked photo's page.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/http/router.h"
#include "app/sources/sources_context.h"
#include "core/support/error.h"

namespace quillo_tauri::server::google_source {

struct ConnectOptions {
    // How long the sign-in waits for the browser, in seconds.
    int wait_seconds = 300;
};

// POST /google/connect. Blocks for as long as the browser takes: run it on
// a thread of its own.
nlohmann::json handle_google_connect(const SourcesContext& state, const ConnectOptions& options = {});
// POST /google/disconnect: forgets the refresh token (both entries) and the
// access token; photos and catalogs stay.
nlohmann::json handle_google_disconnect(const SourcesContext& state);
// GET /google/status: from memory, else the setting, else the secret store.
nlohmann::json handle_google_status(const SourcesContext& state);

// POST /source/google/reveal.
struct RevealBody {
    std::string lr_id;
};
quillo_core::Result<RevealBody> decode_reveal_body(const nlohmann::json& body);
nlohmann::json handle_google_reveal(const SourcesContext& state, const RevealBody& body);

void register_routes(Router& router, const SourcesContext& state);

}  // namespace quillo_tauri::server::google_source
