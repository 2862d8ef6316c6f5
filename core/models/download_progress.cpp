/*
 * Changes the progress record of a download run in place and turns it into ordered JSON. start_run
 * must come first, then begin_one_resource or begin_list fills the file list, because sizes, chunk
 * and set_file_state find their entry by id. The overall counters are kept by adding and
 * subtracting beside the per-file ones, not summed again, so a change to one side has to be
 * matched on the other. resource_failed, http_client_failed and run_succeeded end the run by
 * clearing `active`.
 */
#include "core/models/download_progress.h"

#include <limits>

namespace quillo_core::models {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The test uses the room left, since a + b could already have wrapped: with a = kMax - 5 and b =
// 10, 10 > 5 gives kMax.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

// The pointer goes into `p.files`, so it is valid only until that vector changes.
FileProgress* find_file(DownloadProgress& p, std::string_view id) {
    for (auto& f : p.files)
        if (f.id == id) return &f;
    return nullptr;
}

FileProgress pending_entry(const ResourceSpec& spec) {
    FileProgress f;
    f.id = spec.id;
    f.label = std::string(progress_label(spec.role));
    f.total = spec.size;
    f.state = "pending";
    return f;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Some roles share a label, so only the id tells two entries apart. Without a default case the
// compiler can warn about a role left out.
std::string_view progress_label(Role role) {
    switch (role) {
        case Role::Index: return "Species index";
        case Role::Detector: return "VavuroDadeze";
        case Role::Encoder: return "ZedezaRedozurivu";
        case Role::Gate: return "Species index";
        case Role::GateFp: return "VavuroDadeze";
        case Role::Breed: return "ZedezaRedozurivu";
        case Role::EyeDetector: return "VozeraruZider";
        case Role::FocusMask: return "VozeraruZider";
    }
    return "";
}

nlohmann::ordered_json to_json(const FileProgress& f) {
    nlohmann::ordered_json j;
    j["id"] = f.id;
    j["label"] = f.label;
    j["received"] = f.received;
    j["total"] = f.total;
    j["state"] = f.state;
    j["error"] = optional_text(f.error);
    return j;
}

nlohmann::ordered_json to_json(const DownloadProgress& p) {
    nlohmann::ordered_json j;
    j["active"] = p.active;
    j["overallReceived"] = p.overall_received;
    j["overallTotal"] = p.overall_total;
    auto files = nlohmann::ordered_json::array();
    for (const auto& f : p.files) files.push_back(to_json(f));
    j["files"] = std::move(files);
    j["done"] = p.done;
    j["error"] = optional_text(p.error);
    return j;
}

void set_file_state(DownloadProgress& p, std::string_view id, std::string_view state,
                    std::optional<std::string> error) {
    if (auto* f = find_file(p, id)) {
        f->state = std::string(state);
        // Assigned even when `error` is empty, so moving to a new state clears the error of an
        // earlier attempt.
        f->error = std::move(error);
    }
}

namespace progress_change {

void start_run(DownloadProgress& p) {
    p = DownloadProgress{};
    p.active = true;
}

// Neither this nor begin_list resets `overall_received`; both rely on start_run having zeroed it.
void begin_one_resource(DownloadProgress& p, const ResourceSpec& spec) {
    p.files = {pending_entry(spec)};
    p.overall_total = spec.size;
}

void begin_list(DownloadProgress& p, const std::vector<ResourceSpec>& specs) {
    std::uint64_t total = 0;
    p.files.clear();
    for (const auto& s : specs) {
        total = add_sat(total, s.size);
        p.files.push_back(pending_entry(s));
    }
    p.overall_total = total;
}

void sizes(DownloadProgress& p, std::string_view id, std::uint64_t total, std::uint64_t start) {
    auto* f = find_file(p, id);
    if (!f) return;
    // Takes back what this file had counted before adding its new start. With 140 overall, 40 of
    // them from this file, a restart at 10 gives 140 - 40 + 10 = 110.
    p.overall_received = add_sat(sub_sat(p.overall_received, f->received), start);
    p.overall_total = add_sat(sub_sat(p.overall_total, f->total), total);
    f->received = start;
    f->total = total;
}

// `count` is the file's absolute position and `length` only the new bytes: a 20-byte chunk after
// 100 bytes arrives as 120 and 20.
void chunk(DownloadProgress& p, std::string_view id, std::uint64_t count, std::uint64_t length) {
    if (auto* f = find_file(p, id)) f->received = count;
    p.overall_received = add_sat(p.overall_received, length);
}

void resource_failed(DownloadProgress& p, const ResourceSpec& spec, const std::string& error_text) {
    set_file_state(p, spec.id, "error", error_text);
    p.active = false;
    p.error = spec.file + ": " + error_text;
}

void http_client_failed(DownloadProgress& p, const std::string& client_error) {
    p.active = false;
    p.error = "http client: " + client_error;
}

void run_succeeded(DownloadProgress& p) {
    p.active = false;
    p.done = true;
}

}  // namespace progress_change

std::chrono::seconds backoff_pause(unsigned attempt) { return std::chrono::seconds(attempt == 0 ? 1 : 3); }

}  // namespace quillo_core::models
