// The hand-off from the ingest road to species identification.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillo_tauri::server {

struct ServerState;

// Whether a species engine is loaded.
bool species_engine_loaded(const ServerState& state);

// Names every stored box of the photo from this frame, records the change
// and refreshes the photo's geographic verdicts.
void identify_ingested_photo(const ServerState& state, std::string_view lr_id, std::span<const std::uint8_t> rgba,
                             std::uint32_t width, std::uint32_t height, std::string_view acquisition_tag);

}  // namespace quillo_tauri::server
