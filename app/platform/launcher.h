// Starting other programs for the user: showing a file in the desktop's file
// manager, opening a web link in the browser, and opening a file or link in
// an application named by its identifier.
//
// Linux stands in for the system's launcher with `xdg-open` and, for an
// application identifier, the desktop entry "<id>.desktop" of the XDG
// application folders started through `gio launch`. Commands are started
// from an argument vector (never a shell) with the program's absolute path.
// Tests use `RecordingLauncher`, which only remembers what it was asked.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::platform {

class Launcher {
public:
    virtual ~Launcher() = default;
    // Reveals the file (or folder); false when the command could not start.
    virtual bool reveal(const std::filesystem::path& target) = 0;
    // Opens a link in the default handler of its scheme, without waiting;
    // the error text when the command could not start.
    virtual std::optional<std::string> open_url(std::string_view url) = 0;
    // Opens `argument` (an absolute path or a link) in the application
    // `app_id` and waits for the launch; true when the launch succeeded,
    // false when no such application exists or it could not be started.
    virtual bool open_with_app(std::string_view app_id, std::string_view argument) = 0;
    // Starts the application called `name` (its desktop entry on Linux)
    // without waiting; false when nothing could be started.
    virtual bool open_app(std::string_view name) = 0;
    // Opens a local document (an absolute path) in its default application,
    // without waiting; the error text when the command could not start.
    virtual std::optional<std::string> open_path(const std::filesystem::path& path) {
        return "cannot open " + path.string() + " here";
    }
};

class XdgLauncher final : public Launcher {
public:
    bool reveal(const std::filesystem::path& target) override;
    std::optional<std::string> open_url(std::string_view url) override;
    bool open_with_app(std::string_view app_id, std::string_view argument) override;
    bool open_app(std::string_view name) override;
    std::optional<std::string> open_path(const std::filesystem::path& path) override;
};

class RecordingLauncher final : public Launcher {
public:
    struct AppOpen {
        std::string app_id;
        std::string argument;
        bool operator==(const AppOpen&) const = default;
    };

    bool reveal(const std::filesystem::path& target) override;
    std::optional<std::string> open_url(std::string_view url) override;
    bool open_with_app(std::string_view app_id, std::string_view argument) override;
    // Records the name; true when it was installed.
    bool open_app(std::string_view name) override;
    std::optional<std::string> open_path(const std::filesystem::path& path) override;

    // Applications that answer open_with_app with success; none by default.
    void install(std::string app_id);
    // The error open_url answers from now on (none: success).
    void fail_urls(std::optional<std::string> error);

    std::vector<std::filesystem::path> revealed() const;
    std::vector<std::string> urls() const;
    std::vector<AppOpen> app_opens() const;
    std::vector<std::string> apps_opened() const;
    std::vector<std::filesystem::path> paths_opened() const;
    // reveal answers false from now on (or true again).
    void fail_reveals(bool fail);

private:
    mutable std::mutex mu_;
    std::vector<std::filesystem::path> revealed_;
    std::vector<std::string> urls_;
    std::vector<AppOpen> app_opens_;
    std::vector<std::string> apps_opened_;
    std::vector<std::filesystem::path> paths_opened_;
    bool reveal_fails_ = false;
    std::set<std::string, std::less<>> installed_;
    std::optional<std::string> url_error_;
};

// The argument vector XdgLauncher starts for a target: "xdg-open" and the
// absolute folder to open (absolute, so it can never read as an option).
std::vector<std::string> reveal_command(const std::filesystem::path& target);

// The desktop entry of an application identifier: "<id>.desktop" in
// $XDG_DATA_HOME/applications (default ~/.local/share), then in each of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share); none when no folder
// holds one, or the identifier could name a path.
std::optional<std::filesystem::path> desktop_entry_for(std::string_view app_id);

// Opens a web link in the browser: the link must pass url_http_valide
// (else the error "only http(s) URLs allowed"), and its normalised text is
// handed over. The error of starting the browser, or none.
std::optional<std::string> ouvrir_url_http(Launcher& launcher, std::string_view url);

// Opens a "vantor://" reveal link in the sibling application: its desktop
// entries io.brel.Vantor, then io.brel.VantorMAS, then the handler of the
// link's scheme (xdg-open). False for any other link or when nothing opened.
bool open_in_vantor(Launcher& launcher, std::string_view url);

// The absolute path of a program found on PATH; none when it is not there.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace quillo_tauri::platform
