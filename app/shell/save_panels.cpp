/*
 * Saves reports, images and shared files, either where a save panel says or straight into a given
 * folder. The bytes first go to a temporary file beside the target and are flushed, and only then
 * does a rename give them their final name, so a failed write leaves an existing file as it was.
 * Names the user confirmed are replaced; names made up here take the next free number instead. In
 * the panel commands an empty text means cancelled and an error carries its message.
 */
#include "app/shell/save_panels.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/http/local_auth.h"
#include "app/platform/save_panel.h"
#include "app/platform/window_shell.h"
#include "core/support/applog.h"
#include "core/text/text.h"

namespace quillo_tauri::shell {

namespace fs = std::filesystem;
namespace tx = quillo_core::taxonomy;
using nlohmann::json;
using quillo_core::applog::durable;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::string path_text(const fs::path& p) { return tx::utf8_lossy(p.string()); }

// A fresh file beside `target` holding `bytes`, flushed to disk; its path.
std::expected<fs::path, std::string> write_temp_sibling(const fs::path& target, std::string_view bytes) {
    // Shared by all threads of the process, so two saves at once get different numbers; the
    // process id in the name separates processes.
    static std::atomic<unsigned> counter{0};
    // The temporary file must be on the target's file system, since rename cannot cross to
    // another. A bare "a.csv" has an empty parent, which becomes the current folder.
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A part of the name only, so a long name still leaves room for the
        // suffix within the file system's name limit.
        const std::string name = target.filename().string().substr(0, 64);
        // For "report.csv" in process 41 with the counter at 0 this is ".report.csv.tmp-41-0".
        const fs::path tmp = dir / fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter++);
        // O_EXCL makes the call fail if the name exists, so no other file is overwritten and no
        // link is followed. The mode 0666 is narrowed by the user's umask, as for an ordinary new
        // file.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            // A leftover with this name: the counter has already moved on, so the next attempt
            // uses another one.
            if (errno == EEXIST) continue;
            return std::unexpected(errno_text(errno));
        }
        std::size_t done = 0;
        int failed = 0;
        while (done < bytes.size()) {
            // A write may accept only part of the data, so the loop resumes at `done`.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // Flushed before the caller renames it; otherwise a crash could leave the final name on a
        // file whose content never reached the disk.
        if (failed == 0 && ::fsync(fd) != 0) failed = errno;
        // Closing can report a late write error, so its result counts too, but an earlier error is
        // the one kept.
        if (::close(fd) != 0 && failed == 0) failed = errno;
        if (failed != 0) {
            ::unlink(tmp.c_str());
            return std::unexpected(errno_text(failed));
        }
        return tmp;
    }
    return std::unexpected(std::string("no free temporary name"));
}

// Gives `tmp` the name `target` only while nothing has it: 0, or the error
// number (EEXIST when the name is taken).
int rename_no_replace(const fs::path& tmp, const fs::path& target) {
    // The check and the rename are one atomic step, so a file created by another program in
    // between is not replaced.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link claims the name just as
    // atomically.
    if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(tmp.c_str());
    // After the link the file has two names, and the temporary one has just been removed. A
    // failure to remove it is ignored because the target already holds the content.
    return 0;
}

// The panel's answer as a local path.
std::expected<fs::path, std::string> chosen_path(const fs::path& chosen) {
    // A path such as "/tmp/" is absolute but has no file name, so it is refused here instead of
    // failing later in the write.
    if (chosen.empty() || !chosen.is_absolute() || !chosen.has_filename())
        return std::unexpected("not a file path: " + path_text(chosen));
    return chosen;
}

// Runs the panel, an abnormal end of it reported as its error text.
std::expected<std::optional<fs::path>, std::string> run_panel(const SavePanelsContext& ctx, std::string_view suggested,
                                                              const platform::SaveFilter& filter) {
    // Without a panel the answer is the same as a cancel. The outer layer of the result carries
    // failure, the inner optional the user's choice.
    if (!ctx.panel) return std::optional<fs::path>{};
    try {
        return ctx.panel->choose(suggested, filter);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("the save panel failed"));
    }
}

// Called by curl for each chunk of the body. Returning a count other than the one received would
// make curl abort the transfer.
std::size_t collect(char* ptr, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(ptr, size * n);
    return size * n;
}

// Separates a server that gave no answer from one that answered badly or broke off;
// save_report_csv logs only the first kind.
enum class PostFailure { Unreachable, Status };
struct PostError {
    PostFailure kind;
    std::string text;
};

// POST of a JSON body to the local server; the answer's body.
std::expected<std::string, PostError> post_json(const std::string& url, const std::string& token, const std::string& body) {
    static std::once_flag once;
    // curl's global set-up must come before the first handle, and call_once keeps simultaneous
    // first saves from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* c = curl_easy_init();
    if (c == nullptr) return std::unexpected(PostError{PostFailure::Unreachable, "could not start an HTTP request"});
    std::string answer;
    // curl does not copy this list, so it is freed only after the transfer.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string auth = fmt::format("{}: {}", server::local_auth::kTokenHeader, token);
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // curl keeps only the pointer, so `body` must stay alive until the transfer ends. The size is
    // given separately, so curl does not look for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(c);
    // Stays 0 when no response line arrived, which is how the error branch below tells the two
    // kinds apart.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
        // Nothing came back at all, or the body broke off part way.
        const PostFailure kind = status == 0 ? PostFailure::Unreachable : PostFailure::Status;
        return std::unexpected(PostError{kind, fmt::format("error sending request for url ({}): {}", url, curl_easy_strerror(rc))});
    }
    // curl counts an HTTP error as a completed transfer, so the status needs its own test;
    // otherwise the error page would be saved as the report.
    if (status >= 400)
        return std::unexpected(PostError{PostFailure::Status, fmt::format("HTTP status {} for url ({})", status, url)});
    return answer;
}

std::string lower_ascii(std::string_view s) { return tx::ascii_lower(s); }

}  // namespace

// The extension without its dot, in its own case: "a.JPG" gives "JPG". Nothing for "notes" or
// ".profile", but an empty text for "a.", so callers must handle both.
std::optional<std::string> file_extension(std::string_view name) {
    const fs::path file = fs::path(std::string(name)).filename();
    const std::string e = file.extension().string();
    if (e.empty()) return std::nullopt;
    return e.substr(1);
}

// Turns an array of numbers from the page into raw bytes, keeping the low eight bits of each.
// Anything but an array gives no bytes, and a text element makes get() throw.
std::string bytes_of(const json& array) {
    std::string out;
    if (!array.is_array()) return out;
    out.reserve(array.size());
    for (const auto& b : array) out.push_back(static_cast<char>(static_cast<unsigned char>(b.get<std::uint64_t>())));
    return out;
}

// Puts the bytes in place of whatever has the target's name. Readers see either the old file or
// the complete new one, because rename swaps them in one step.
std::expected<void, std::string> write_replacing(const fs::path& target, std::string_view bytes) {
    auto tmp = write_temp_sibling(target, bytes);
    if (!tmp) return std::unexpected(std::move(tmp.error()));
    if (::rename(tmp->c_str(), target.c_str()) != 0) {
        // Saved before unlink, which may change errno.
        const int e = errno;
        ::unlink(tmp->c_str());
        return std::unexpected(errno_text(e));
    }
    return {};
}

// Never replaces a file: with "bird.png" and "bird-2.png" taken, the result is "bird-3.png". The
// path returned is the name really used, so callers must report that one.
std::expected<fs::path, std::string> write_new_file(const fs::path& dir, std::string_view stem, std::string_view ext,
                                                    std::string_view bytes) {
    const fs::path first = dir / fmt::format("{}.{}", stem, ext);
    // Written once and then offered to each candidate name, so a collision costs a rename attempt
    // and not another write.
    auto tmp = write_temp_sibling(first, bytes);
    if (!tmp) return std::unexpected(std::move(tmp.error()));
    for (std::uint64_t k = 1;; ++k) {
        const fs::path candidate = k == 1 ? first : dir / fmt::format("{}-{}.{}", stem, k, ext);
        const int e = rename_no_replace(*tmp, candidate);
        if (e == 0) return candidate;
        // Only a taken name leads to the next number. Another error, such as a refused permission,
        // would repeat for every name, so it ends the loop and removes the temporary file.
        if (e != EEXIST) {
            ::unlink(tmp->c_str());
            return std::unexpected(errno_text(e));
        }
    }
}

// Splits a suggested name into a stem and one of two extensions: "IMG_1.JPEG" gives "IMG_1" and
// "jpg", "scan.tiff" gives "scan" and "png". Folders in the name are dropped. Only the name is
// decided here; the bytes are not converted.
ExportImageName export_image_name(std::string_view filename) {
    ExportImageName out;
    const auto ext = file_extension(filename);
    const std::string low = ext && tx::valid_utf8(*ext) ? lower_ascii(*ext) : std::string();
    out.ext = low == "jpg" || low == "jpeg" ? "jpg" : "png";
    const std::string stem = fs::path(std::string(filename)).filename().stem().string();
    out.stem = tx::valid_utf8(stem) ? std::string(tx::trim_unicode(stem)) : std::string();
    // Covers an empty name, one of blanks only, and one that is not valid UTF-8.
    if (out.stem.empty()) out.stem = "photo";
    return out;
}

std::optional<std::uint64_t> available_disk_bytes(const fs::path& path) {
    const std::string& text = path.native();
    // The C call would stop at an embedded NUL and measure a different path.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs st {};
    if (::statvfs(text.c_str(), &st) != 0) return std::nullopt;
    // Blocks open to ordinary users times the fragment size: 1000 blocks of 4096 bytes give
    // 4096000. Both are widened first so the product is computed in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// Asks for the place first, then fetches the report, then writes it. A cancel therefore costs no
// request, and a failed request leaves the chosen file untouched.
SaveResult save_report_csv(const SavePanelsContext& ctx, std::string_view filename, const json& body) {
    durable(fmt::format("[share] save_report_csv demandé: {}", filename));
    auto panel = run_panel(ctx, filename, {"csv file", {"csv"}});
    if (!panel) {
        durable(fmt::format("[share] panneau d'enregistrement interrompu: {}", panel.error()));
        return std::unexpected(std::move(panel.error()));
    }
    // The outer result succeeded but holds no path: the user cancelled.
    if (!*panel) {
        durable("[share] export du rapport annulé par l'utilisateur");
        return std::string();
    }
    auto path = chosen_path(**panel);
    if (!path) return std::unexpected(std::move(path.error()));
    // The address is asked for at each save, after the panel has closed, so the current one is
    // used.
    const std::string url = (ctx.base_url ? ctx.base_url() : std::string()) + "/source/report.csv";
    // The route takes the installation's token like every route that reads
    // the user's data.
    auto answer = post_json(url, ctx.token ? ctx.token() : std::string(), body.dump());
    if (!answer) {
        if (answer.error().kind == PostFailure::Unreachable)
            durable(fmt::format("[share] rapport CSV injoignable: {}", answer.error().text));
        return std::unexpected(std::move(answer.error().text));
    }
    const std::string shown = path_text(*path);
    if (auto w = write_replacing(*path, *answer); !w) {
        durable(fmt::format("[share] ÉCHEC d'écriture {} ({} octets): {}", shown, answer->size(), w.error()));
        return std::unexpected(std::move(w.error()));
    }
    durable(fmt::format("[share] rapport écrit {} ({} octets)", shown, answer->size()));
    return shown;
}

SaveResult save_share_png(const SavePanelsContext& ctx, std::string_view filename, std::string_view data) {
    std::string suggested(filename);
    // "chart" is offered as "chart.png", while "chart.PNG" stays as it is.
    if (!lower_ascii(suggested).ends_with(".png")) suggested += ".png";
    auto panel = run_panel(ctx, suggested, {"PNG Image", {"png"}});
    if (!panel) return std::unexpected(std::move(panel.error()));
    if (!*panel) return std::string();
    auto path = chosen_path(**panel);
    if (!path) return std::unexpected(std::move(path.error()));
    const auto ext = file_extension(path->filename().string());
    // The user can still type another extension in the panel, so the chosen name is tested again.
    if (ext && tx::valid_utf8(*ext) && lower_ascii(*ext) == "png") {
        // The panel asked the user about this very name.
        if (auto w = write_replacing(*path, data); !w) return std::unexpected(std::move(w.error()));
        return path_text(*path);
    }
    // The extension is forced: the new name was never shown to the user, so
    // an existing file of that name is kept and the next free name taken.
    fs::path forced = *path;
    // Turns "/x/chart.jpg" into "/x/chart.png", or "/x/chart-2.png" if the first is taken. The
    // returned path tells the page which one it was.
    forced.replace_extension(".png");
    auto written = write_new_file(forced.parent_path(), forced.stem().string(), "png", data);
    if (!written) return std::unexpected(std::move(written.error()));
    return path_text(*written);
}

SaveResult save_share_file(const SavePanelsContext& ctx, std::string_view filename, std::string_view data) {
    auto ext = file_extension(filename);
    // An extension that is not valid UTF-8 is treated as absent and so never reaches the filter.
    if (ext && !tx::valid_utf8(*ext)) ext.reset();
    durable(fmt::format("[share] save_share_file demandé: {} ({} octets)", filename, data.size()));
    platform::SaveFilter filter;
    // Without a usable extension the panel gets a default-constructed filter.
    if (ext && !ext->empty()) filter = {fmt::format("{} file", *ext), {*ext}};
    auto panel = run_panel(ctx, filename, filter);
    if (!panel) {
        durable(fmt::format("[share] panneau d'enregistrement interrompu: {}", panel.error()));
        return std::unexpected(std::move(panel.error()));
    }
    if (!*panel) {
        durable("[share] enregistrement annulé par l'utilisateur");
        return std::string();
    }
    auto path = chosen_path(**panel);
    if (!path) {
        durable(fmt::format("[share] chemin choisi illisible: {}", path.error()));
        return std::unexpected(std::move(path.error()));
    }
    const std::string shown = path_text(*path);
    // Writes to the name exactly as chosen; unlike save_share_png, no extension is forced.
    if (auto w = write_replacing(*path, data); !w) {
        durable(fmt::format("[share] ÉCHEC d'écriture {} ({} octets): {}", shown, data.size(), w.error()));
        return std::unexpected(std::move(w.error()));
    }
    durable(fmt::format("[share] écrit {} ({} octets)", shown, data.size()));
    return shown;
}

// Saves without a panel. Since nobody confirmed the name, an existing file is kept and a numbered
// name is taken.
SaveResult write_png(const fs::path& dir, std::string_view filename, std::string_view data) {
    const ExportImageName name = export_image_name(filename);
    auto written = write_new_file(dir, name.stem, name.ext, data);
    if (!written) return std::unexpected(std::move(written.error()));
    return path_text(*written);
}

void register_save_commands(platform::WindowCommands& commands, SavePanelsContext ctx) {
    // The handlers copy this pointer, so the context outlives this call for as long as a command
    // is registered.
    auto shared = std::make_shared<const SavePanelsContext>(std::move(ctx));
    // A missing key or a value that is not text throws here, before a panel opens or a file is
    // written.
    auto text = [](const json& args, const char* key) { return args.at(key).get<std::string>(); };
    auto answer = [](SaveResult r) -> platform::WindowCommandResult {
        if (!r) return std::unexpected(std::move(r.error()));
        return json(std::move(*r));
    };
    commands.add_async("save_report_csv", [=](const json& args) {
        return answer(save_report_csv(*shared, text(args, "filename"), args.at("body")));
    });
    commands.add_async("save_share_png", [=](const json& args) {
        return answer(save_share_png(*shared, text(args, "filename"), bytes_of(args.at("data"))));
    });
    commands.add_async("save_share_file", [=](const json& args) {
        return answer(save_share_file(*shared, text(args, "filename"), bytes_of(args.at("data"))));
    });
    // The folder comes from the command's arguments, so this is the one command here that does not
    // use the shared context.
    commands.add_async("write_png", [=](const json& args) {
        return answer(write_png(fs::path(text(args, "dir")), text(args, "filename"), bytes_of(args.at("data"))));
    });
}

}  // namespace quillo_tauri::shell
