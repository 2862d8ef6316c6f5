// The program's side of the self-update: when a check runs and what it
// shows, the download with its progress events and up to three attempts
// when the transfer is cut, staging on the install folder's volume, the
// restart, and the failure message in the user's language.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/message_dialog.h"
#include "app/platform/updater.h"
#include "app/platform/window_shell.h"

namespace quillo_tauri::shell {

// The event the interface follows the download with; payload {"phase", …}.
inline constexpr std::string_view kUpdateProgressEvent = "update://progress";

struct UpdateContext {
    // The self-updater, or the reason there is none (no endpoint or key).
    std::function<std::expected<std::shared_ptr<platform::Updater>, std::string>()> updater;
    std::shared_ptr<platform::MessageDialogs> dialogs;
    // Where the progress events go.
    platform::WindowShell* shell = nullptr;
    // Set before the restart (sequentially consistent stores).
    std::atomic<bool>* force_quit = nullptr;
    std::atomic<bool>* update_restart = nullptr;
    std::function<void()> request_restart;
    // Staging on the install folder's volume; unset: `update_volume::prepare`.
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>()> prepare_volume;
    // The pauses after a cut first and second attempt.
    std::array<std::chrono::milliseconds, 2> retry_pauses{std::chrono::seconds(2), std::chrono::seconds(5)};
    // Runs a task off the caller's thread; unset: a detached thread.
    std::function<void(std::function<void()>)> spawn;
    // Set while a download-and-install runs: a second one is ignored, so
    // the menu and the window command cannot install twice at once.
    std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
};

// One check with the dialogs of its mode (silent: only an offer is shown,
// a failure is one line on standard error). Returns once the check's own
// dialogs are closed; an offer's answer is awaited on a thread of its own.
void perform_update_check(const std::shared_ptr<const UpdateContext>& ctx, bool interactive);

// The same check on a task of its own (the menu item's road): the caller
// is not held while the check's dialogs are shown.
void spawn_update_check(const std::shared_ptr<const UpdateContext>& ctx, bool interactive);

// Starts the download-and-install task for an accepted offer; false (and
// nothing started) while another one runs.
bool start_download_and_install(const std::shared_ptr<const UpdateContext>& ctx,
                                std::shared_ptr<platform::Updater> updater, platform::UpdateOffer offer);

// Whether a lower-cased error text tells a cut transfer.
bool update_transfer_was_interrupted(std::string_view lowered);

// The failure message for an error text, with the free space of the
// temporary folder (else the executable's) and the system language.
std::string update_failure_message(std::string_view error);
// The same with its inputs given: free bytes (none: unknown) and the
// language index of `ui_lang`.
std::string update_failure_message_for(std::string_view error, std::optional<std::uint64_t> free_bytes, int lang);

}  // namespace quillo_tauri::shell

namespace quillo_tauri::shell::update_volume {

// Makes ".quillo-update-tmp" on the install folder's volume the installer's
// staging folder when the temporary folder lies on another volume. Nothing
// when no staging is needed (or the staging folder is already set to
// another folder); an error text when no folder can be made on that volume.
std::expected<std::optional<std::filesystem::path>, std::string> prepare();
// The same for a given install folder and temporary folder.
std::expected<std::optional<std::filesystem::path>, std::string> prepare_for(const std::filesystem::path& install_dir,
                                                                             const std::filesystem::path& temp_dir);

}  // namespace quillo_tauri::shell::update_volume
