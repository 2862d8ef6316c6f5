#include "app/photos/apple_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/analysis/skip_log.h"
#include "app/photos/photos_state.h"
#include "core/photos/apple_journal_text.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"

namespace quillo_tauri::server::apple_photos {

namespace fs = std::filesystem;
namespace text = quillo_core::apple_photos;

AppleJournal::AppleJournal(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

AppleJournal::~AppleJournal() { close(); }

void AppleJournal::write_line(std::string_view line) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    while (!line.empty()) {
        const ssize_t n = ::write(fd_, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk or a broken file: the line is lost
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AppleJournal::mark(std::string_view tag, std::string_view local_id) {
    write_line(fmt::format("{} {}\n", tag, local_id));
}

void AppleJournal::mark_end() {
    write_line("E\n");
    close();
}

void AppleJournal::close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void end_journal_at_quit(PhotosState& photos) {
    auto journal = photos.open_journal.with([](std::shared_ptr<AppleJournal>& j) { return std::exchange(j, nullptr); });
    if (journal && journal->is_open()) {
        journal->mark_end();
        quillo_core::applog::durable("quit during a Photos scan: its journal is ended, the photos in flight are "
                                     "analysed again by the next scan");
    }
}

bool AppleJournal::is_open() const {
    std::lock_guard lock(mu_);
    return fd_ >= 0;
}

namespace {

// The poison list; empty when there is none, nothing when a list is there
// but cannot be read.
std::optional<std::set<std::string>> read_poison(const fs::path& path) {
    auto bytes = quillo_core::read_file(path);
    if (!bytes) {
        if (bytes.error().code() == "not_found") return std::set<std::string>{};
        return std::nullopt;
    }
    return text::parse_poison_list(*bytes);
}

}  // namespace

std::set<std::string> apple_poison_set(const fs::path& data_dir) {
    return read_poison(data_dir / kApplePoisonFile).value_or(std::set<std::string>{});
}

AppleRecovery recover_apple_journal(const RoadReportContext& state, const fs::path& data_dir,
                                    std::string_view catalog, std::vector<AppleAsset> plan) {
    const fs::path journal_path = data_dir / kAppleJournalFile;
    const fs::path poison_path = data_dir / kApplePoisonFile;

    if (auto journal = quillo_core::read_file(journal_path)) {
        std::vector<std::string> suspects;
        if (!text::journal_ended(*journal)) suspects = text::journal_suspects(*journal);
        if (!suspects.empty()) {
            // The list only grows. It is replaced whole and atomically, so a
            // crash while it is rewritten leaves the old list, and it is not
            // rewritten at all when the old one cannot be read (the rewrite
            // would lose its entries). It is written before the journal goes:
            // a crash in between poisons the suspects on the next try
            // instead of forgetting them.
            if (auto poison = read_poison(poison_path)) {
                poison->insert(suspects.begin(), suspects.end());
                (void)quillo_core::write_file_atomic(poison_path, text::format_poison_list(*poison));
            }
        }
        std::error_code ec;
        fs::remove(journal_path, ec);
        if (!suspects.empty()) {
            std::fputs(fmt::format("[quillo] apple: {} photo(s) ecartee(s) — elles etaient en cours lors d'un "
                                   "plantage PhotoKit\n",
                                   suspects.size())
                           .c_str(),
                       stderr);
            for (const auto& id : suspects)
                record_skip_detail(state, catalog, "ap:" + id, "render_crash", "apple", id, std::nullopt);
        }
    }

    if (const auto poison = apple_poison_set(data_dir); !poison.empty()) {
        const auto before = plan.size();
        std::erase_if(plan, [&](const AppleAsset& a) { return poison.contains(a.local_id); });
        if (const auto dropped = before - plan.size(); dropped > 0)
            std::fputs(fmt::format("[quillo] apple: {} photo(s) ignoree(s) (liste noire PhotoKit, {} au total)\n",
                                   dropped, poison.size())
                           .c_str(),
                       stderr);
    }

    return AppleRecovery{std::move(plan), std::make_shared<AppleJournal>(journal_path)};
}

}  // namespace quillo_tauri::server::apple_photos
