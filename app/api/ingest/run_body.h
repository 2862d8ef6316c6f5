// The body that opens an analysis run, read from the raw request bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_tauri::server::v1_ingest {

// The body that opens a run; every member optional.
struct OpenRunBody {
    std::optional<std::string> client;
    std::optional<std::string> catalog;
    std::optional<std::int64_t> total;
    bool operator==(const OpenRunBody&) const = default;
};

// A raw body as an OpenRunBody: blank (spaces, tabs, line feeds, form feeds,
// carriage returns) reads as no members; anything else must be one JSON
// object, a member given twice refused. The refusal's text is `bad_json`'s.
quillo_core::Result<OpenRunBody> parse_open_run_body(std::string_view raw);

// The body of a source sync. The ids are checked but not used: a sync
// always covers the whole source.
struct SyncBody {
    std::optional<std::vector<std::string>> photo_ids;
    bool operator==(const SyncBody&) const = default;
};
// Read as an OpenRunBody is.
quillo_core::Result<SyncBody> parse_sync_body(std::string_view raw);

}  // namespace quillo_tauri::server::v1_ingest
