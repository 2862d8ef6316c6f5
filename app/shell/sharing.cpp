/*
 * Hands files, links and documents to the desktop and steers the reference window. The handlers
 * registered at the end share one constant context, turn JSON arguments into typed calls and give
 * back JSON or an error text. Sharing runs in a fixed order: find a private folder, write the
 * bytes there, then pass the paths to the main thread for the share sheet. Web links, guides and
 * bundled pages are checked before the launcher is called. The state that changes here, the last
 * reference address and the process's temporary folder, sits behind a mutex each.
 */
#include "app/shell/sharing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/platform/launcher.h"
#include "app/platform/window_shell.h"
#include "app/shell/app_menu.h"
#include "app/shell/save_panels.h"
#include "core/support/applog.h"
#include "core/text/text.h"
#include "core/text/url_http.h"

namespace quillo_tauri::shell {

namespace fs = std::filesystem;
namespace tx = quillo_core::taxonomy;
using nlohmann::json;

void LastRefUrl::set(std::string url) {
    std::lock_guard lk(mu_);
    url_ = std::move(url);
}

// Returns a copy made under the lock, so a later set cannot change the text a caller is holding.
// Empty until the first set.
std::optional<std::string> LastRefUrl::get() const {
    std::lock_guard lk(mu_);
    return url_;
}

namespace {

// A folder that only this user can enter: a real folder (no link), ours,
// with no permission for the group or others.
bool private_folder(const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test below. A
    // missing entry also answers false.
    if (::lstat(p.c_str(), &st) != 0) return false;
    // The mask keeps the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
    // refused.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::expected<fs::path, std::string> process_temp_folder() {
    static std::mutex mu;
    static std::optional<fs::path> made;
    // Held through creation, so two threads asking at once get the same folder instead of making
    // one each.
    std::lock_guard lk(mu);
    // The remembered folder is checked again on every call. If it was removed or its permissions
    // were widened, a fresh one is made and remembered instead.
    if (made && private_folder(*made)) return *made;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp overwrites the six X in this buffer with the name it chose and creates the folder
    // with mode 0700, so the string has to be writable and is read again afterwards.
    std::string pattern = (base / "quillo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    made = fs::path(pattern);
    return *made;
}

// Makes the folder 0700 unless it exists as a private folder of ours.
std::expected<void, std::string> make_private(const fs::path& p) {
    // Creating first and looking afterwards leaves no gap between a test and the mkdir. An entry
    // that already exists is no error yet; the check below decides whether it may be used. One
    // level is made, so the parent has to exist.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    if (!private_folder(p)) return std::unexpected(fmt::format("{}: not a private folder", p.string()));
    return {};
}

std::expected<fs::path, std::string> folder_of(const SharingContext& ctx) {
    // An unset function falls back to the default folder; a set one is trusted to name a folder
    // that exists, since callers write straight into it.
    return ctx.share_folder ? ctx.share_folder() : private_share_folder();
}

Outcome failed(std::string text) { return std::unexpected(std::move(text)); }

// Compares character by character over the view's full length, so a NUL in chars is searched for
// like any other character.
bool holds_any(std::string_view text, std::string_view chars) {
    for (char c : chars)
        if (text.find(c) != std::string_view::npos) return true;
    return false;
}

fs::path docs_dir(const SharingContext& ctx) {
    return (ctx.resources_dir ? ctx.resources_dir() : fs::path("share/quillo")) / "docs";
}

bool exists_at(const fs::path& p) {
    // The error_code form does not throw; a path that cannot be examined counts as missing.
    std::error_code ec;
    return fs::exists(p, ec);
}

std::int64_t now_ms() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which is raised to 0 so the folder name
    // built from it has no minus sign.
    return ms < 0 ? 0 : ms;
}

// The scheme of an absolute URL, lower-cased; the parser's complaint
// otherwise.
std::expected<std::string, std::string> url_scheme(std::string_view url) {
    const std::string_view trimmed = tx::trim_ascii(url);
    const auto colon = trimmed.find(':');
    // Besides refusing text such as "page.html" or ":x", this guarantees a non-empty scheme, which
    // scheme[0] below relies on.
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string("relative URL without a base"));
    const std::string_view scheme = trimmed.substr(0, colon);
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(scheme[0])) return std::unexpected(std::string("relative URL without a base"));
    for (char c : scheme)
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::unexpected(std::string("relative URL without a base"));
    return tx::ascii_lower(scheme);
}

}  // namespace

std::expected<fs::path, std::string> private_share_folder_in(const std::optional<fs::path>& runtime) {
    // A relative runtime folder is ignored, as it would depend on the working directory. When the
    // quillo folder inside cannot be made or is not private, its error is dropped and the process
    // folder is used, so a failure is reported just when that one fails too.
    if (runtime && runtime->is_absolute()) {
        const fs::path own = *runtime / "quillo";
        if (make_private(own)) return own;
    }
    return process_temp_folder();
}

std::expected<fs::path, std::string> private_share_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset.
    if (runtime != nullptr && *runtime != '\0') return private_share_folder_in(fs::path(runtime));
    return private_share_folder_in(std::nullopt);
}

// Reduces any given name to one plain file name with a known extension, so the result cannot lead
// out of the folder it is joined to. "a/b/Photo.PNG" gives "Photo.PNG", "chart.gif" gives
// "chart.gif.png" and ".." gives "quillo-share.png".
std::string share_temp_name(std::string_view name) {
    std::string_view trimmed = name;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    // filename() is empty for a path ending in a slash, which is why trailing slashes were cut
    // first: "out/x.png/" still yields "x.png".
    std::string last = fs::path(std::string(trimmed)).filename().string();
    if (last.empty() || last == "." || last == ".." || last == "/" || !tx::valid_utf8(last)) last = "quillo-share";
    // Lower-cased for the comparison alone; the returned name keeps its own case.
    const std::string low = tx::unicode_lower(last);
    for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webm", ".mp4", ".html"})
        if (low.ends_with(ext)) return last;
    return last + ".png";
}

// Anchors arrive with y counted from the top. In a view that is not flipped, y runs from the
// bottom edge, so it is mirrored: with a height of 600, y 20 and h 30 become 600 - 20 - 30 = 550.
platform::Rect share_anchor_rect(const Anchor& anchor, const platform::Rect& bounds, bool flipped) {
    // Used when there is no anchor or an unusable one: a single point in the middle of the top
    // edge.
    platform::Rect r{bounds.width / 2, 0, 1, 1};
    if (anchor) {
        const auto [x, y, w, h] = *anchor;
        // NaN, infinities and negative sizes are refused as a whole, not repaired one by one. Zero
        // sizes pass and are raised to 1 below, so the rectangle is never empty.
        const bool ok = std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && w >= 0 &&
                        (h == 0 || (std::isfinite(h) && h > 0));
        if (ok) r = {x, y, std::max(w, 1.0), std::max(h, 1.0)};
    }
    if (!flipped) r.y = bounds.height - r.y - r.height;
    return r;
}

// Success means that the main thread took the task, not that the sheet appeared: without windows
// or paths the task returns quietly.
Outcome present_share_sheet(const SharingContext& ctx, std::vector<fs::path> paths, const Anchor& anchor) {
    // The task keeps its own shared pointer, paths and anchor, so it does not depend on the
    // context or the caller's arguments staying alive.
    auto windows = ctx.windows;
    const bool handed = ctx.shell != nullptr && ctx.shell->run_on_main_thread([windows, paths = std::move(paths), anchor] {
        if (!windows || paths.empty()) return;
        const platform::Rect rect = share_anchor_rect(anchor, windows->main_view_bounds(), windows->main_view_flipped());
        windows->present_share_sheet(paths, rect);
    });
    if (!handed) return failed("the share sheet could not be handed to the main thread");
    return {};
}

// Writes every file before the sheet is asked for, so a failed write ends the call with no sheet
// shown; files written up to then stay. Returns the folder, not the single paths.
std::expected<std::string, std::string> share_files(const SharingContext& ctx,
                                                    const std::vector<std::pair<std::string, std::string>>& files,
                                                    const Anchor& anchor) {
    if (files.empty()) return std::unexpected(std::string("nothing to share"));
    auto root = folder_of(ctx);
    if (!root) return std::unexpected(std::move(root.error()));
    // The millisecond stamp sets one share apart from earlier ones, so files of the same name from
    // an earlier share are not overwritten.
    const fs::path folder = *root / fmt::format("quillo-share-{}", now_ms());
    if (auto made = make_private(folder); !made) return std::unexpected(std::move(made.error()));
    std::vector<fs::path> written;
    for (const auto& [name, bytes] : files) {
        const fs::path target = folder / share_temp_name(name);
        if (auto w = write_replacing(target, bytes); !w) return std::unexpected(std::move(w.error()));
        written.push_back(target);
    }
    if (auto shown = present_share_sheet(ctx, std::move(written), anchor); !shown) return std::unexpected(shown.error());
    // The path goes back as JSON text, and nlohmann's dump throws on invalid UTF-8, which a Linux
    // path may contain.
    return tx::utf8_lossy(folder.string());
}

// Unlike share_files, writes straight into the private folder without a stamped subfolder, so a
// second image of the same name lands on the same path. Returns the path of the file itself.
std::expected<std::string, std::string> share_image(const SharingContext& ctx, std::string_view filename,
                                                    std::string_view data, const Anchor& anchor) {
    auto root = folder_of(ctx);
    if (!root) return std::unexpected(std::move(root.error()));
    const fs::path target = *root / share_temp_name(filename);
    if (auto w = write_replacing(target, data); !w) return std::unexpected(std::move(w.error()));
    if (auto shown = present_share_sheet(ctx, {target}, anchor); !shown) return std::unexpected(shown.error());
    return tx::utf8_lossy(target.string());
}

Outcome reveal_in_finder(platform::Launcher& launcher, std::string_view path) {
    const fs::path p{std::string(path)};
    // The explicit length 4 keeps the leading NUL in the set; built from the bare literal, the
    // view would end there and match nothing. Folders pass this check as well as files.
    if (path.empty() || holds_any(path, std::string_view("\0\n\r\"", 4)) || !p.is_absolute() || !exists_at(p))
        return failed("reveal_in_finder: not an existing absolute path");
    if (!launcher.reveal(p)) return failed("the file manager could not be started");
    return {};
}

// Tries the target as a web address first and as a local path second. The two launcher calls here
// answer an error text on failure and nothing on success, so a set value is the failing case.
Outcome open_local_target(platform::Launcher& launcher, std::string_view target) {
    if (quillo_core::url_http::url_http_valide(target)) {
        if (auto e = platform::ouvrir_url_http(launcher, target)) return failed(std::move(*e));
        return {};
    }
    const fs::path p{std::string(target)};
    const auto ext = file_extension(target);
    // Lower-cased so that "Guide.PDF" passes; no extension gives an empty string, which fails the
    // test below.
    const std::string low = ext ? tx::ascii_lower(*ext) : std::string();
    std::error_code ec;
    // The length 10 again covers the leading NUL. is_regular_file follows links, so a link to a
    // PDF passes, while a folder named "x.html" does not.
    const bool ok = !holds_any(target, std::string_view("\0\n\r\"&|^%<>", 10)) && (low == "pdf" || low == "html") &&
                    p.is_absolute() && fs::is_regular_file(p, ec);
    if (!ok) return failed("open_local_target: not an http(s) URL or an existing PDF/HTML file");
    if (auto e = launcher.open_path(p)) return failed(std::move(*e));
    return {};
}

Outcome open_bundled_page(const SharingContext& ctx, std::string_view page) {
    // The page name selects from fixed file names and never becomes part of the path itself.
    std::string_view file;
    if (page == "references") file = "References.html";
    else if (page == "licences") file = "Acknowledgements.html";
    else return failed(fmt::format("unknown page {}", page));
    const fs::path p = docs_dir(ctx) / std::string(file);
    if (!exists_at(p)) return failed(fmt::format("{} not bundled", file));
    return open_local_target(*ctx.launcher, p.string());
}

Outcome open_documentation(const SharingContext& ctx, const std::optional<std::string>& lang) {
    std::string code = tx::unicode_lower(lang.value_or("en"));
    // Keeps the language and drops the region: "fr_CA" and "fr-CA" both become "fr". Codes without
    // a guide of their own, such as "pt", stay with the English default.
    if (auto cut = code.find_first_of("_-"); cut != std::string::npos) code.resize(cut);
    std::string_view file = "Quillo-Guide-EN.pdf";
    if (code == "fr") file = "Quillo-Guide-FR.pdf";
    else if (code == "de") file = "Quillo-Guide-DE.pdf";
    else if (code == "es") file = "Quillo-Guide-ES.pdf";
    else if (code == "it") file = "Quillo-Guide-IT.pdf";
    else if (code == "ja") file = "Quillo-Guide-JA.pdf";
    const fs::path docs = docs_dir(ctx);
    fs::path guide = docs / std::string(file);
    // A translated guide that is not installed gives way to the English one; the error comes when
    // that is missing too.
    if (!exists_at(guide)) guide = docs / "Quillo-Guide-EN.pdf";
    if (!exists_at(guide)) return failed("Documentation PDF not bundled");
    return open_local_target(*ctx.launcher, guide.string());
}

Outcome open_html_external(const SharingContext& ctx, std::string_view html) {
    auto root = folder_of(ctx);
    if (!root) return failed(std::move(root.error()));
    // One fixed name for every page, inside the private folder, so each call writes to the same
    // path.
    const fs::path target = *root / "quillo-web-journal.html";
    if (auto w = write_replacing(target, html); !w) return failed(std::move(w.error()));
    if (auto e = ctx.launcher->open_path(target)) return failed(std::move(*e));
    return {};
}

// Checks the address, remembers it, then either creates the window or navigates the one already
// there. The title matters on creation alone; the hide setting is applied on both paths.
Outcome open_ref_window(const SharingContext& ctx, std::string_view url, const std::optional<std::string>& title,
                        std::optional<bool> only_if_open, std::optional<bool> hide_on_deactivate) {
    auto scheme = url_scheme(url);
    if (!scheme) return failed(std::move(scheme.error()));
    if (*scheme != "http" && *scheme != "https") return failed("only http(s) URLs allowed");
    if (!quillo_core::url_http::url_http_valide(url)) return failed("empty host");
    // Stored before the window is looked at, so the address is remembered even when only_if_open
    // ends the call without a window.
    if (ctx.last_ref_url) ctx.last_ref_url->set(std::string(url));
    const bool only_open = only_if_open.value_or(false);
    const bool hide = hide_on_deactivate.value_or(true);
    constexpr std::string_view kLabel = "reference";
    auto windows = ctx.windows;
    if (!windows->has_window(kLabel)) {
        // A missing window is no failure here: the caller asked for an update of an open window,
        // and there is none.
        if (only_open) return {};
        platform::WebWindowSpec spec{std::string(kLabel), std::string(url), title.value_or("Reference"), 480, 780, 360, 480};
        if (auto e = windows->create_window(spec)) return failed(std::move(*e));
        // By now the window exists, so a failed conversion to a panel is logged and the call still
        // succeeds. The lambda holds the windows by shared pointer and hide by value.
        auto to_panel = [windows, hide] {
            if (auto e = windows->make_panel("reference", hide))
                quillo_core::applog::write_stderr(fmt::format("[quillo] reference window: panel conversion failed: {}\n", *e));
        };
        if (ctx.shell == nullptr || !ctx.shell->run_on_main_thread(to_panel))
            quillo_core::applog::write_stderr("[quillo] reference window: panel conversion failed: no main thread\n");
        return {};
    }
    if (auto e = windows->navigate(kLabel, url)) return failed(std::move(*e));
    windows->set_hide_on_deactivate(kLabel, hide);
    // With only_if_open the window changes its page without being raised or taking the focus.
    if (!only_open) windows->show_and_focus(kLabel);
    return {};
}

void set_ref_source(const SharingContext& ctx, std::string_view source) {
    // Remembered before the menu is touched, so the source is kept even when there is no menu to
    // relabel.
    app_menu::remember_ref_source(source);
    const std::string label = app_menu::get_info_again_text(app_menu::current_lang(), std::string(source));
    if (ctx.windows && ctx.windows->has_menu()) ctx.windows->relabel_items("ref_again", label);
}

bool open_privacy_settings(const std::optional<std::string>&) { return false; }

Outcome set_window_subtitle(const SharingContext& ctx, std::string_view subtitle) {
    auto windows = ctx.windows;
    // The view is copied into a string, since the text it points to belongs to the caller.
    const bool handed = ctx.shell != nullptr && ctx.shell->run_on_main_thread([windows, s = std::string(subtitle)] {
        if (windows) windows->set_main_subtitle(s);
    });
    if (!handed) return failed("the subtitle could not be handed to the main thread");
    return {};
}

namespace {

// Expects four numbers when the key is present, which anchor_problem checks; indexing a shorter
// constant array would be undefined behaviour.
Anchor anchor_of(const json& args) {
    auto it = args.find("anchor");
    if (it == args.end()) return std::nullopt;
    return std::array<double, 4>{(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>(),
                                 (*it)[3].get<double>()};
}

// Absence is the one form of "not given" handled here; a JSON null would make get throw.
// read_arguments leaves null keys out for this reason to hold.
std::optional<std::string> opt_text(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> opt_bool(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return it->get<bool>();
}

// For required keys: at throws when the key is missing.
std::string text(const json& args, const char* key) { return args.at(key).get<std::string>(); }

platform::WindowCommandResult null_or(Outcome o) {
    if (!o) return std::unexpected(std::move(o.error()));
    return json(nullptr);
}

platform::WindowCommandResult text_or(std::expected<std::string, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return json(std::move(*r));
}

}  // namespace

// Command names and argument keys have to match the rows of the command table in window_args.cpp.
// The context's shell is a plain pointer that is not owned, so it must outlive the handlers;
// launcher and windows have to be set for the commands that open things.
void register_sharing_commands(platform::WindowCommands& commands, SharingContext ctx) {
    // Each handler that needs the context holds this pointer, so it lives as long as the last of
    // them.
    auto c = std::make_shared<const SharingContext>(std::move(ctx));
    commands.add_sync("share_image", [c](const json& a) {
        return text_or(share_image(*c, text(a, "filename"), bytes_of(a.at("data")), anchor_of(a)));
    });
    commands.add_sync("share_files", [c](const json& a) {
        std::vector<std::pair<std::string, std::string>> files;
        // Reads the object form of a file; read_files has already turned the pair form into it.
        for (const auto& f : a.at("files")) files.emplace_back(f.at("filename").get<std::string>(), bytes_of(f.at("data")));
        return text_or(share_files(*c, files, anchor_of(a)));
    });
    commands.add_sync("reveal_in_finder", [c](const json& a) { return null_or(reveal_in_finder(*c->launcher, text(a, "path"))); });
    commands.add_sync("open_documentation", [c](const json& a) { return null_or(open_documentation(*c, opt_text(a, "lang"))); });
    commands.add_sync("open_bundled_page", [c](const json& a) { return null_or(open_bundled_page(*c, text(a, "page"))); });
    commands.add_sync("open_html_external", [c](const json& a) { return null_or(open_html_external(*c, text(a, "html"))); });
    commands.add_sync("open_ref_window", [c](const json& a) {
        return null_or(open_ref_window(*c, text(a, "url"), opt_text(a, "title"), opt_bool(a, "onlyIfOpen"),
                                       opt_bool(a, "hideOnDeactivate")));
    });
    commands.add_sync("set_ref_source", [c](const json& a) -> platform::WindowCommandResult {
        set_ref_source(*c, text(a, "source"));
        return json(nullptr);
    });
    commands.add_sync("open_privacy_settings", [](const json& a) -> platform::WindowCommandResult {
        return json(open_privacy_settings(opt_text(a, "pane")));
    });
    commands.add_sync("set_window_subtitle", [c](const json& a) { return null_or(set_window_subtitle(*c, text(a, "subtitle"))); });
}

}  // namespace quillo_tauri::shell
