// The memory of the report road and its way out when a report cannot be
// sent: normalised report ids, the deduplication key and the per-key slot
// that posts one report at most once, the table of report phases, and the
// texts of a report kept locally (the plain-text report, the mail link).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/report_body.h"
#include "core/diagnostics/webtocase.h"
#include "core/diagnostics/zip_bundle.h"

namespace quillo_core::diagnostics::report_fallback {

using Clock = std::chrono::steady_clock;

// How long a slot and a phase are remembered.
inline constexpr std::chrono::seconds kRetention{86'400};

// The report that the interface asks to keep locally.
struct FallbackReport {
    std::optional<std::string> kind;
    std::string title;
    std::string description;
    std::string email;
    std::string failure;
    std::optional<std::string> report_id;
    std::vector<ReportBugAttachment> attachments;
};

// The id trimmed and reduced to its ASCII letters, digits and hyphens (at
// most 80); none when nothing is left.
std::optional<std::string> phase_key(std::string_view id);

// The normalised id, ":" and the BLAKE3 digest (hex) of the trimmed kind
// ("bug" when absent), title, description and e-mail, each followed by a
// zero byte; none without a normalised id.
std::optional<std::string> dedupe_key(const std::optional<std::string>& report_id,
                                      const std::optional<std::string>& kind, std::string_view title,
                                      std::string_view description, std::string_view email);

// One report's right to be posted: its lock is held for the whole send, and
// the flag remembers a send that succeeded.
struct ReportSlot {
    std::mutex lock;
    bool sent = false;
};

// The slots by deduplication key, each kept a day after it was made.
class ReportSlots {
public:
    // The key's slot, made when absent; entries a day old or more go first.
    std::shared_ptr<ReportSlot> slot(const std::string& key, Clock::time_point now = Clock::now());

private:
    std::mutex mu_;
    std::map<std::string, std::pair<std::shared_ptr<ReportSlot>, Clock::time_point>> slots_;
};

enum class Sent { now, already };

using ReportTask = std::function<std::expected<void, WebToCaseError>()>;

// Runs `task` unless the slot's report was sent already; a second caller
// with the same slot waits for the first. Without a slot the task runs.
std::expected<Sent, WebToCaseError> send_once(const std::shared_ptr<ReportSlot>& slot, const ReportTask& task);

// Phase numbers and names.
enum Phase : std::uint8_t { collecting = 0, sending = 1, done = 2, error = 3 };
std::string_view phase_name(std::uint8_t phase);

// The phase of each report by normalised id, each kept a day.
class ReportPhases {
public:
    // Logs "[report-bug] <id or (no id)> → <phase>" and records the phase
    // when the id has a normalised form.
    void set_phase(const std::optional<std::string>& id, std::uint8_t phase, Clock::time_point now = Clock::now());
    // The phase and the time since it was set.
    std::optional<std::pair<std::uint8_t, Clock::duration>> phase_of(std::string_view id,
                                                                     Clock::time_point now = Clock::now()) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::pair<std::uint8_t, Clock::time_point>> phases_;
};

// The plain-text report of a saved or mailed report.
std::string report_text(const FallbackReport& report, std::string_view macos_version);

// CRLF line ends, then every byte but ASCII letters, digits and "-._~"
// percent-encoded (upper-case hex).
std::string mailto_encode(std::string_view text);

// The user's attachments as archive entries: data that is not strict
// base64 or decodes to nothing is left out, names are sanitised, and a name
// already in `taken` (or given to an earlier attachment) becomes
// "name (2).ext", "name (3).ext", …, so the archive never refuses the save.
std::vector<ZipEntry> attachment_entries(const std::vector<ReportBugAttachment>& attachments,
                                         std::vector<std::string> taken);

}  // namespace quillo_core::diagnostics::report_fallback
