// The ZIP of a report kept locally: its text, the logs and the live
// diagnostics of the running program, and the user's files.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/http/request_journal.h"
#include "app/runtime/blocking_pool.h"
#include "core/diagnostics/report_fallback.h"
#include "core/diagnostics/zip_bundle.h"
#include "core/support/error.h"

namespace quillo_tauri::server {

struct FallbackCollectionContext {
    BlockingPool* pool = nullptr;
    std::shared_ptr<const request_journal::RequestJournal> journal;
    // The program's own server ("http://127.0.0.1:<port>") and its local
    // token: the diagnostics route takes it like every route.
    std::string base_url;
    std::string token;
    std::chrono::milliseconds logs_timeout{5'000};
    std::chrono::milliseconds fetch_timeout{4'000};
    std::chrono::milliseconds os_version_timeout{5'000};
};

struct FallbackCollection {
    std::vector<quillo_core::diagnostics::ZipEntry> logs;
    // The body of GET /debug/diagnostics as answered (2xx only).
    std::optional<std::string> diagnostics;
};

// The report's logs (bounded) and, beside them, the live diagnostics
// document fetched from the program's own route (bounded); whatever is
// late or fails is left out.
FallbackCollection fallback_collection(const FallbackCollectionContext& ctx);

// "quillo-report.txt", then (except for a suggestion) the collection's logs
// and "quillo-diagnostics.json", then the user's decodable files under
// names that never clash with those before them; zipped.
quillo_core::Result<std::string> build_archive(const quillo_core::diagnostics::report_fallback::FallbackReport& report,
                                               const FallbackCollectionContext& ctx);

}  // namespace quillo_tauri::server
