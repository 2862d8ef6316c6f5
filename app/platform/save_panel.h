// The save panel: asks the user where to save a file, with a suggested
// name and one file-type filter.
//
// Linux asks through zenity's save dialog when there is a display and
// zenity is on PATH (argument vector, no shell); it asks before replacing
// an existing file. Without them the panel is cancelled at once. Tests
// script the answers with `ScriptedSavePanel`.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::platform {

struct SaveFilter {
    std::string name;                     // "Zip"
    std::vector<std::string> extensions;  // without the dot: "zip"
};

class SavePanel {
public:
    virtual ~SavePanel() = default;
    // The chosen path, or nothing when the user cancelled.
    virtual std::optional<std::filesystem::path> choose(std::string_view suggested_name, const SaveFilter& filter) = 0;
};

// zenity with a display, else a panel that is always cancelled.
std::shared_ptr<SavePanel> make_save_panel();

// The argument vector handed to zenity (program first).
std::vector<std::string> zenity_save_command(const std::string& zenity, std::string_view suggested_name,
                                             const SaveFilter& filter);

class ScriptedSavePanel final : public SavePanel {
public:
    struct Asked {
        std::string suggested_name;
        std::string filter_name;
        std::vector<std::string> extensions;
        bool operator==(const Asked&) const = default;
    };
    // The next answer; past the script's end the panel is cancelled.
    void script(std::optional<std::filesystem::path> choice);
    std::optional<std::filesystem::path> choose(std::string_view suggested_name, const SaveFilter& filter) override;
    std::vector<Asked> asked() const;

private:
    mutable std::mutex mu_;
    std::deque<std::optional<std::filesystem::path>> answers_;
    std::vector<Asked> asked_;
};

}  // namespace quillo_tauri::platform
