// The progress record of a model download run, which the interface polls,
// and the changes the runner makes to it.
//
// The record holds only values; the runner keeps the one record of the
// process behind a lock and applies these changes under it (app/models/
// model_downloads.h). Byte sums saturate instead of wrapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models/manifest.h"

namespace quillo_core::models {

// One resource of the current run.
struct FileProgress {
    std::string id;
    std::string label;
    std::uint64_t received = 0;  // on disk, bytes kept from an earlier attempt included
    std::uint64_t total = 0;
    std::string state;  // "pending", "downloading", "installing", "done", "error"
    std::optional<std::string> error;

    bool operator==(const FileProgress&) const = default;
};

// The whole run. It keeps the outcome of the last run until the next starts.
struct DownloadProgress {
    bool active = false;
    std::uint64_t overall_received = 0;
    std::uint64_t overall_total = 0;
    std::vector<FileProgress> files;  // in download order
    bool done = false;                // the last run finished successfully
    std::optional<std::string> error;

    bool operator==(const DownloadProgress&) const = default;
};

// The display label of a resource by its role.
std::string_view progress_label(Role role);

// {"id", "label", "received", "total", "state", "error"} and {"active",
// "overallReceived", "overallTotal", "files", "done", "error"}, in that order;
// an absent error is null.
nlohmann::ordered_json to_json(const FileProgress& f);
nlohmann::ordered_json to_json(const DownloadProgress& p);

// Sets state and error of the first file with `id`; nothing when none has it.
void set_file_state(DownloadProgress& p, std::string_view id, std::string_view state,
                    std::optional<std::string> error = std::nullopt);

// The changes a run makes, each applied under the record's lock.
namespace progress_change {
// A fresh running record: no files, active, not done, no error.
void start_run(DownloadProgress& p);
// The run is one resource, "pending".
void begin_one_resource(DownloadProgress& p, const ResourceSpec& spec);
// The run is this list, each "pending"; the overall total is their sizes' sum.
void begin_list(DownloadProgress& p, const std::vector<ResourceSpec>& specs);
// The response of an attempt fixed the file's total and where it starts.
void sizes(DownloadProgress& p, std::string_view id, std::uint64_t total, std::uint64_t start);
// A chunk was written: the file has `count` bytes on disk.
void chunk(DownloadProgress& p, std::string_view id, std::uint64_t count, std::uint64_t length);
// `error_text` is the failure with its chain of causes.
void resource_failed(DownloadProgress& p, const ResourceSpec& spec, const std::string& error_text);
void http_client_failed(DownloadProgress& p, const std::string& client_error);
void run_succeeded(DownloadProgress& p);
}  // namespace progress_change

// The pause after the failed attempt number `attempt` (zero-based): 1 s
// after the first, 3 s after any later one.
std::chrono::seconds backoff_pause(unsigned attempt);

}  // namespace quillo_core::models
