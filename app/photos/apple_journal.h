// Crash safety of the Photos scan. Rendering some assets crashes the
// Photos framework and with it the process that asked; so while a scan
// renders, it journals the photos in flight, and the next scan puts the
// photos a dead scan was rendering on a poison list that every later scan
// leaves alone. Without this one bad asset would crash every rescan at the
// same place.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/analysis/road_report_context.h"
#include "app/photos/apple_library.h"

namespace quillo_tauri::server::apple_photos {

// Both files live directly in the data folder.
inline constexpr std::string_view kAppleJournalFile = "apple_inflight.log";
inline constexpr std::string_view kApplePoisonFile = "apple_poison.txt";

// The in-flight journal of one scan, shared by all its workers. Lines are
// written whole under one mutex with plain writes (no flush to disk): they
// survive a crash of the process, which is what the journal is for.
class AppleJournal {
public:
    // A journal without a file: every line is dropped.
    AppleJournal() = default;
    // Creates or truncates `path` (mode 0666 less the umask); when it cannot
    // be opened the journal holds no file.
    explicit AppleJournal(const std::filesystem::path& path);
    ~AppleJournal();
    AppleJournal(const AppleJournal&) = delete;
    AppleJournal& operator=(const AppleJournal&) = delete;

    // Writes "{tag} {local_id}\n"; a write error is ignored.
    void mark(std::string_view tag, std::string_view local_id);
    // Writes the closing "E\n" (every worker has ended) and closes the file.
    void mark_end();
    // Closes the file without the closing line (a scan that had nothing to
    // render).
    void close();
    bool is_open() const;

private:
    void write_line(std::string_view line);

    mutable std::mutex mu_;
    int fd_ = -1;
};

// The poison list of the data folder; a missing or unreadable file gives the
// empty set.
std::set<std::string> apple_poison_set(const std::filesystem::path& data_dir);

struct AppleRecovery {
    std::vector<AppleAsset> plan;           // the plan without poisoned photos
    std::shared_ptr<AppleJournal> journal;  // this scan's fresh journal
};

// Runs once per scan, on the scan's thread before any worker starts. Reads
// the journal the last scan left: when it did not end normally, the photos
// it was rendering join the poison list and are recorded as skipped
// ("render_crash") for `catalog`. Then drops the planned photos on the
// poison list and opens this scan's journal.
AppleRecovery recover_apple_journal(const RoadReportContext& state, const std::filesystem::path& data_dir,
                                    std::string_view catalog, std::vector<AppleAsset> plan);

}  // namespace quillo_tauri::server::apple_photos
