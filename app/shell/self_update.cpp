/*
 * Carries a self-update from the check to the restart request. A check that finds an offer asks
 * the user on a detached thread, and acceptance leads to one background task that downloads,
 * verifies, stages, installs and then raises the quit flags. The shared `installing` flag admits
 * one such task at a time, and tasks hold the context by shared pointer because they outlive their
 * callers. Errors travel as plain text, and the wording of that text decides both whether a
 * download is retried and which failure message is shown. The staging code at the end relies on
 * this by putting "os error 18" into its own error.
 */
#include "app/shell/self_update.h"

#include <sys/stat.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/save_panels.h"
#include "app/shell/ui_lang.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::shell {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::MessageKind;
using platform::UpdateOffer;
using platform::Updater;

namespace {

constexpr std::string_view kCheckTitle = "Check for Updates";
// Must not exceed the number of entries in `retry_pauses` plus one: the pause after attempt n is
// read at index n - 1, and the last attempt has none.
constexpr int kAttempts = 3;

std::string lower(std::string_view s) { return quillo_core::taxonomy::ascii_lower(s); }

// The result is a view into the caller's buffer, so it lives no longer than that text. The cast to
// unsigned char matters for UTF-8 notes, since `isspace` is undefined for negative values.
std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// `ctx` is used just to launch and is not kept by the guarded wrapper. A task that needs the
// context later has to capture its own shared pointer, as the callers here do.
void spawn_task(const UpdateContext& ctx, std::function<void()> task) {
    // A task body never lets an exception reach its thread's entry.
    auto guarded = [task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            quillo_core::applog::durable(fmt::format("update task failed: {}", e.what()));
        } catch (...) {
            quillo_core::applog::durable("update task failed");
        }
    };
    if (ctx.spawn) ctx.spawn(std::move(guarded));
    else std::thread(std::move(guarded)).detach();
}

void emit_progress(const UpdateContext& ctx, json payload) {
    if (ctx.shell != nullptr) ctx.shell->emit_event(kUpdateProgressEvent, payload);
}

// The event and the log entry go out before the dialog, so neither has to wait for the user to
// close it.
void fail_update(const UpdateContext& ctx, const std::string& error) {
    emit_progress(ctx, {{"phase", "failed"}});
    quillo_core::applog::durable(fmt::format("update failed: {}", error));
    if (ctx.dialogs) ctx.dialogs->show("Update Failed", update_failure_message(error), MessageKind::Error);
}

// One download, its progress events and the signature check; the archive,
// or the error of this attempt.
std::expected<platform::UpdateArchive, std::string> fetch_and_verify(const UpdateContext& ctx, Updater& updater,
                                                         const UpdateOffer& offer) {
    // Local to one attempt, so a retry counts again from zero.
    std::uint64_t received = 0;
    std::optional<std::uint64_t> last_pct;
    auto on_chunk = [&](std::size_t len, std::optional<std::uint64_t> total) {
        received += len;
        json total_json = total ? json(*total) : json(nullptr);
        // A missing or zero total skips the percentage, which avoids a division by zero, and each
        // chunk is then reported.
        if (total && *total != 0) {
            const std::uint64_t pct = received * 100 / *total;
            // Limits events to changes of the whole percentage. With a total of 1000, a first
            // chunk of 4 bytes reports 0%, a further 5 bytes (9 in all, still 0) report nothing,
            // and the next byte reports 1%. The skipped bytes are still counted in `received`.
            if (last_pct && *last_pct == pct) return;
            last_pct = pct;
        }
        emit_progress(ctx, {{"phase", "downloading"}, {"downloaded", received}, {"total", total_json}});
    };
    auto archive = updater.download(offer, on_chunk);
    if (!archive) return std::unexpected(archive.error());
    // Sent before the signature check, so this phase can still be followed by "failed".
    emit_progress(ctx, {{"phase", "installing"}});
    // The archive is handed back only past this check, and `download_and_install` takes its bytes
    // from nowhere else.
    if (auto ok = updater.verify(offer, *archive); !ok) return std::unexpected(ok.error());
    return archive;
}

void download_and_install(const UpdateContext& ctx, Updater& updater, const UpdateOffer& offer) {
    platform::UpdateArchive archive;
    // Has no end condition of its own: success breaks out, and an error that is not a cut
    // transfer, or any error on the third attempt, returns through `fail_update`.
    for (int attempt = 1;; ++attempt) {
        auto got = fetch_and_verify(ctx, updater, offer);
        if (got) {
            archive = std::move(*got);
            break;
        }
        if (update_transfer_was_interrupted(lower(got.error())) && attempt < kAttempts) {
            // `attempt` is still the one that failed, hence the + 1: after the first cut the
            // interface gets attempt 2 of 3, and the pause is entry 0, two seconds by default.
            emit_progress(ctx, {{"phase", "retrying"}, {"attempt", attempt + 1}, {"of", kAttempts}});
            quillo_core::applog::durable(
                fmt::format("update download cut ({}), attempt {} of {} next", got.error(), attempt + 1, kAttempts));
            std::this_thread::sleep_for(ctx.retry_pauses[static_cast<std::size_t>(attempt - 1)]);
            continue;
        }
        fail_update(ctx, got.error());
        return;
    }
    // Runs after the download, so a failed download leaves no staging folder behind, and before
    // `install`, which needs the folder in place when the volumes differ.
    auto staging = ctx.prepare_volume ? ctx.prepare_volume() : update_volume::prepare();
    if (!staging) {
        fail_update(ctx, staging.error());
        return;
    }
    auto installed = updater.install(archive.bytes());
    // Done before the install result is looked at, so the folder is cleared after a failed install
    // too. The outer expected holds an optional: empty means no staging was set up and there is
    // nothing to remove.
    if (*staging) {
        // Only an empty folder goes: anything else in it is not ours to remove.
        std::error_code ec;
        fs::remove(**staging, ec);
    }
    if (!installed) {
        fail_update(ctx, installed.error());
        return;
    }
    quillo_core::applog::durable(fmt::format("update {} installed, restarting", offer.version));
    // Both flags are stored before the restart is requested, so whatever handles the request
    // already sees them set.
    if (ctx.update_restart != nullptr) ctx.update_restart->store(true);
    if (ctx.force_quit != nullptr) ctx.force_quit->store(true);
    if (ctx.request_restart) ctx.request_restart();
}

// `stat` follows symbolic links, so the answer is the device of the link's target. Nothing is
// returned for a path that cannot be read, and `prepare_for` never takes that for a match.
std::optional<dev_t> device_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

// Indexed directly by the language number: 0 English, 1 French, 2 German, 3 Spanish, 4 Italian, 5
// Japanese. The bound in `update_failure_message_for` must change together with this list.
constexpr std::string_view kCrossDevice[] = {
    "Quillo is installed on a different disk than your startup disk, so the update can't replace it.\n\nMove "
    "Quillo to your Applications folder, or install the new version from the DMG.",
    "Quillo est installé sur un autre disque que le disque de démarrage : la mise à jour ne peut pas le "
    "remplacer.\n\nDéplacez Quillo dans le dossier Applications, ou installez la nouvelle version depuis le DMG.",
    "Quillo ist auf einem anderen Laufwerk als dem Startvolume installiert: Das Update kann es nicht "
    "ersetzen.\n\nVerschieben Sie Quillo in den Ordner „Programme“ oder installieren Sie die neue Version aus dem "
    "DMG.",
    "Quillo está instalado en un disco distinto del disco de arranque: la actualización no puede "
    "reemplazarlo.\n\nMueva Quillo a la carpeta Aplicaciones o instale la nueva versión desde el DMG.",
    "Quillo è installato su un disco diverso dal disco di avvio: l'aggiornamento non può sostituirlo.\n\nSposta "
    "Quillo nella cartella Applicazioni oppure installa la nuova versione dal DMG.",
    "Quillo は起動ディスクとは別のディスクにインストールされているため、アップデートで置き換えることができません。\n\n"
    "Quillo を「アプリケーション」フォルダに移動するか、DMG から新しいバージョンをインストールしてください。",
};

}  // namespace

void perform_update_check(const std::shared_ptr<const UpdateContext>& ctx, bool interactive) {
    auto tell_error = [&](const std::string& error) {
        if (interactive && ctx->dialogs)
            ctx->dialogs->show(kCheckTitle, fmt::format("Couldn't check for updates: {}", error), MessageKind::Error);
    };
    // An unset factory is turned into an ordinary error, so both cases share the path below.
    auto updater = ctx->updater ? ctx->updater()
                                : std::expected<std::shared_ptr<Updater>, std::string>(
                                      std::unexpected(std::string("no updater in this build")));
    if (!updater) {
        tell_error(updater.error());
        return;
    }
    auto found = (*updater)->check();
    if (!found) {
        if (interactive) tell_error(found.error());
        else quillo_core::applog::write_stderr(fmt::format("[quillo] silent update check failed: {}\n", found.error()));
        return;
    }
    // Success with an empty optional means there is no newer version; a silent check ends here
    // without a word.
    if (!*found) {
        if (interactive && ctx->dialogs)
            ctx->dialogs->show(kCheckTitle, "You're already on the latest version of Quillo.", MessageKind::Info);
        return;
    }
    UpdateOffer offer = std::move(**found);
    // `notes` points into `offer.notes`, so `message` has to be built as its own string before the
    // offer is moved into the thread.
    const std::string_view notes = trim_ws(offer.notes);
    const std::string message =
        notes.empty()
            ? fmt::format("Quillo {} is available.\n\nDownload and install now? The app will restart.", offer.version)
            : fmt::format("Quillo {} is available.\n\n{}\n\nDownload and install now? The app will restart.",
                          offer.version, notes);
    // The offer waits for its answer on its own thread, so the check (and
    // the window command awaiting it) ends as soon as it is shown.
    std::thread([ctx, updater = std::move(*updater), offer = std::move(offer), message]() mutable {
        try {
            // Without dialogs nobody can accept, so the offer is dropped rather than installed
            // unasked.
            if (!ctx->dialogs ||
                !ctx->dialogs->ask("Update Available", message, MessageKind::Info, "Install and Restart", "Later"))
                return;
            start_download_and_install(ctx, std::move(updater), std::move(offer));
        } catch (const std::exception& e) {
            quillo_core::applog::durable(fmt::format("update offer failed: {}", e.what()));
        }
    }).detach();
}

void spawn_update_check(const std::shared_ptr<const UpdateContext>& ctx, bool interactive) {
    spawn_task(*ctx, [ctx, interactive] { perform_update_check(ctx, interactive); });
}

bool start_download_and_install(const std::shared_ptr<const UpdateContext>& ctx, std::shared_ptr<Updater> updater,
                                UpdateOffer offer) {
    // `exchange` tests and sets in one step: of two simultaneous requests one reads false and goes
    // on, the other reads true and leaves. A separate load and store could let both through.
    if (ctx->installing->exchange(true)) {
        quillo_core::applog::durable("update already being installed: the second request is ignored");
        return false;
    }
    spawn_task(*ctx, [ctx, updater = std::move(updater), offer = std::move(offer)] {
        // Clears the flag on every way out of the task, including an exception, so a failed update
        // can be tried again. The reference stays valid because the task's captured `ctx` shares
        // ownership of the flag.
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false); }
        } release{*ctx->installing};
        download_and_install(*ctx, *updater, offer);
    });
    return true;
}

// Plain substring search against lower-case phrases, so the caller must lower the text first:
// "Connection reset by peer" would not match as it stands.
bool update_transfer_was_interrupted(std::string_view lowered) {
    // "os error 104" is the connection reset of this system (54 elsewhere).
    constexpr std::string_view kCut[] = {"error decoding response body", "error sending request",
                                         "unexpected end of file",       "incompletemessage",
                                         "connection reset",             "connection closed",
                                         "operation timed out",          "os error 54",
                                         "os error 104"};
    for (std::string_view w : kCut)
        if (lowered.find(w) != std::string_view::npos) return true;
    return false;
}

// The order of the tests sets the priority: different volume, then cut transfer, then low disk,
// then the general text. A cut download on a nearly full disk is thus reported as a connection
// problem. The original error is kept in each message.
std::string update_failure_message_for(std::string_view error, std::optional<std::uint64_t> free_bytes, int lang) {
    std::optional<double> free_gb;
    if (free_bytes) free_gb = static_cast<double>(*free_bytes) / static_cast<double>(1ULL << 30);
    // Any index outside the six languages falls back to English and keeps the array access below
    // in range.
    if (lang < 0 || lang > 5) lang = 0;
    const std::string low = lower(error);
    auto has = [&](std::string_view w) { return low.find(w) != std::string::npos; };
    if (has("os error 18") || has("cross-device link"))
        return fmt::format("{}\n\n({})", kCrossDevice[lang], error);
    if (update_transfer_was_interrupted(low))
        return fmt::format(
            "The update couldn't be downloaded — the connection was interrupted.\n\nNothing on your Mac was changed: "
            "the download simply stopped before the end. Try again from the Quillo menu ▸ “Check for Updates…”. If "
            "it keeps stopping, download Quillo from the website instead.\n\n({})",
            error);
    const bool disk_words = has("no space") || has("not enough space") || has("disk full") || has("os error 28");
    // Either sign is enough. 1,610,612,736 free bytes divided by 2^30 give 1.5, which is below 2
    // and counts as low whatever the error says; with the free space unknown, the words alone
    // decide.
    const bool low_disk = (free_gb && *free_gb < 2.0) || disk_words;
    if (low_disk) {
        std::string out = fmt::format(
            "The update couldn't be installed because your Mac is low on disk space.\n\nQuillo needs about {} GB free "
            "to download and unpack the new version. Free up some space (empty the Trash, remove large files), then "
            "try again from the Quillo menu ▸ “Check for Updates…”.",
            2);
        if (free_gb) out += fmt::format("\n\nFree space right now: {:.1f} GB.", *free_gb);
        out += fmt::format("\n\n({})", error);
        return out;
    }
    std::string out = fmt::format("The update couldn't be installed: {}", error);
    // Reached only with at least 2 GB free or an unknown amount, since less has returned above.
    // That is why the text can rule out disk space when the figure is known.
    if (free_gb && has("failed to unpack"))
        out += fmt::format(
            "\n\nDisk space is not the problem — {:.1f} GB free. Try downloading Quillo again from the website if this "
            "keeps happening.",
            *free_gb);
    return out;
}

std::string update_failure_message(std::string_view error) {
    std::error_code ec;
    std::optional<std::uint64_t> free;
    if (const fs::path tmp = fs::temp_directory_path(ec); !ec) free = available_disk_bytes(tmp);
    // Also covers a temporary folder that was found but whose volume gave no figure. If the
    // executable's path cannot be read either, the message is built without a free-space value.
    if (!free) {
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) free = available_disk_bytes(exe.parent_path());
    }
    return update_failure_message_for(error, free, ui_lang());
}

}  // namespace quillo_tauri::shell

namespace quillo_tauri::shell::update_volume {

// Compares the devices of the install folder's parent and the temporary folder, then tries to
// create a staging folder near the app. An empty result lets the update go on unstaged, while an
// error makes `download_and_install` give up.
std::expected<std::optional<fs::path>, std::string> prepare_for(const fs::path& install_dir, const fs::path& temp_dir) {
    if (install_dir.empty()) return std::nullopt;
    const fs::path container = install_dir.parent_path();
    // A bare relative name has an empty parent and the root is its own parent; neither gives a
    // folder to stage in.
    if (container.empty() || container == install_dir) return std::nullopt;
    const auto temp_dev = device_of(temp_dir);
    const auto app_dev = device_of(container);
    if (!temp_dev || !app_dev || *temp_dev == *app_dev) return std::nullopt;
    std::vector<fs::path> candidates{container};
    fs::path top = container;
    // Climbs to the highest folder still on the app's device. With a volume mounted at /data and
    // the app in /data/apps/Quillo, the container is /data/apps, `top` moves to /data and stops
    // there because / is another device. Both are then candidates, the container first.
    while (top.has_parent_path() && top.parent_path() != top) {
        const auto up = device_of(top.parent_path());
        if (!up || *up != *app_dev) break;
        top = top.parent_path();
    }
    if (top != container) candidates.push_back(top);
    for (const fs::path& c : candidates) {
        const fs::path dir = c / ".quillo-update-tmp";
        std::error_code ec;
        fs::create_directories(dir, ec);
        // A folder left from an earlier run is accepted, as creating an existing directory is not
        // an error. A candidate that cannot be written to just passes the turn to the next.
        if (ec || !fs::is_directory(dir, ec)) continue;
        // Checked on the folder itself, because an existing entry of that name may be a link or
        // mount leading to another device, where staging would not help.
        if (const auto dev = device_of(dir); !dev || *dev != *app_dev) continue;
        // On failure the error holds the folder already in force. The empty result then also keeps
        // the caller from removing a folder that is not in use.
        if (auto set = platform::set_update_staging_dir(dir); !set) {
            quillo_core::applog::write_stderr(fmt::format(
                "[quillo] update: tempfile dir already set to {}, cannot stage on the app's volume\n",
                set.error().string()));
            return std::nullopt;
        }
        return dir;
    }
    // The wording is functional: `update_failure_message_for` looks for "os error 18" or
    // "cross-device link" and answers with the translated advice to move the app.
    return std::unexpected(fmt::format("Cross-device link (os error 18): Quillo is in {} and the temporary folder in "
                                       "{}, on another volume, and no folder can be created on Quillo's volume",
                                       container.string(), temp_dir.string()));
}

std::expected<std::optional<fs::path>, std::string> prepare() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    // With no temporary folder there is nothing to compare volumes with, so the install is left to
    // proceed without staging.
    if (ec) return std::nullopt;
    return prepare_for(platform::update_install_dir(), tmp);
}

}  // namespace quillo_tauri::shell::update_volume
