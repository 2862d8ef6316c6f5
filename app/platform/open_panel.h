// The open panel: asks the user for one folder, one file or several files,
// with at most one file-type filter.
//
// Linux asks through zenity's file selection when there is a display and
// zenity is on PATH (argument vector, no shell); without them the panel is
// cancelled at once. Tests script the answers with `ScriptedOpenPanel`.
// A panel answers locations: what the user chose as the panel reports it,
// which is a local path only when it is absolute (see `location_path`).
#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/save_panel.h"

namespace quillo_tauri::platform {

enum class OpenKind { Folder, File, Files };

class OpenPanel {
public:
    virtual ~OpenPanel() = default;
    // The chosen locations in the panel's order (one for Folder and File),
    // or nothing when the user cancelled. `filter` with no extensions is no
    // filter.
    virtual std::optional<std::vector<std::string>> choose(OpenKind kind, const SaveFilter& filter) = 0;
};

// zenity with a display, else a panel that is always cancelled.
std::shared_ptr<OpenPanel> make_open_panel();

// The argument vector handed to zenity (program first). Several files are
// answered one per line.
std::vector<std::string> zenity_open_command(const std::string& zenity, OpenKind kind, const SaveFilter& filter);

// A location as a local file path: an absolute path is one; anything else
// (a link, a relative text) is refused with "not a local file: <location>".
std::expected<std::filesystem::path, std::string> location_path(std::string_view location);

class ScriptedOpenPanel final : public OpenPanel {
public:
    struct Asked {
        OpenKind kind;
        std::string filter_name;
        std::vector<std::string> extensions;
        bool operator==(const Asked&) const = default;
    };
    // The next answer; past the script's end the panel is cancelled.
    void script(std::optional<std::vector<std::string>> choice);
    std::optional<std::vector<std::string>> choose(OpenKind kind, const SaveFilter& filter) override;
    std::vector<Asked> asked() const;

private:
    mutable std::mutex mu_;
    std::deque<std::optional<std::vector<std::string>>> answers_;
    std::vector<Asked> asked_;
};

}  // namespace quillo_tauri::platform
