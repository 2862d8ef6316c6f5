// Picks from Google Photos as a source: each add opens a Picker session
// the user fills in the browser; its batch waits for the pick, lists it,
// and takes each picked photo (an 800 px rendition) down the analysis road
// with the Picker's camera facts. A pick is analysed once.
//
// A pick that cannot be listed (time-out, failed listing, lost sign-in)
// ends its batch with the reason in `halted` and touches nothing stored.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/sources/sources_context.h"
#include "core/cloud/google_wire.h"

namespace quillo_tauri::server::google_source {

using quillo_core::google::PickerSession;

// POST /source/add {"kind": "google"}: opens a session and queues its pick.
// {"ok": true, "name", "pickerUri", "sessionId", "queued"}, or {"ok":
// false, "error"}: "google_reauth_required", the session call's message,
// "no pickerUri in session", "source_not_saved".
nlohmann::json add_google_source(const SourcesContext& state);

// Registers the pick as the runner of `GooglePick` batches. Called once
// while the server state is built.
void register_google_pick_runner(const SourcesContext& state);

// Starts `run_google_pick_ingest` on the blocking pool and returns at once.
void spawn_google_pick_ingest(const SourcesContext& state, std::uint64_t seq, const std::string& name,
                              const PickerSession& session);

// The whole pick of dispatched batch `seq` on the calling thread. Every
// Picker call takes its token from `google_access_token`, so a pick queued
// behind a long batch polls with a live one.
void run_google_pick_ingest(const SourcesContext& state, std::uint64_t seq, const std::string& name,
                            const PickerSession& session);

// The session as the queued work keeps it, and back.
nlohmann::json session_to_json(const PickerSession& s);

}  // namespace quillo_tauri::server::google_source
