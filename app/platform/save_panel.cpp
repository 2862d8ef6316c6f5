/*
 * Asks for a save path by running zenity and reading the path it prints, or cancels at once when
 * no dialog can be shown. `make_save_panel` picks the panel, and callers see an empty optional for
 * every outcome without a path. The scripted panel answers from a queue and notes each question
 * under its mutex.
 */
#include "app/platform/save_panel.h"

#include "app/platform/dialog_program.h"
#include "app/platform/launcher.h"

namespace quillo_tauri::platform {

namespace {

class ZenitySavePanel final : public SavePanel {
public:
    explicit ZenitySavePanel(std::string zenity) : zenity_(std::move(zenity)) {}

    std::optional<std::filesystem::path> choose(std::string_view suggested_name, const SaveFilter& filter) override {
        DialogRun r = run_dialog(zenity_save_command(zenity_, suggested_name, filter));
        // A failed dialog is not told apart from the user's Cancel: any exit code but 0 gives no
        // path.
        if (r.exit_code != 0) return std::nullopt;
        std::string out = std::move(r.out);
        // Just one newline goes, the one ending the output; a file name that itself ends in a
        // newline keeps its own.
        if (out.ends_with('\n')) out.pop_back();
        if (out.empty()) return std::nullopt;
        return std::filesystem::path(out);
    }

private:
    std::string zenity_;
};

class CancelledSavePanel final : public SavePanel {
public:
    std::optional<std::filesystem::path> choose(std::string_view, const SaveFilter&) override { return std::nullopt; }
};

}  // namespace

std::vector<std::string> zenity_save_command(const std::string& zenity, std::string_view suggested_name,
                                             const SaveFilter& filter) {
    std::vector<std::string> args{zenity, "--file-selection", "--save", "--confirm-overwrite",
                                  "--filename=" + std::string(suggested_name)};
    if (!filter.extensions.empty()) {
        // Patterns are separated by spaces after the bar: the name "Archive" with "zip" and "tar"
        // gives `--file-filter=Archive | *.zip *.tar`. Without extensions the option is left out.
        std::string f = filter.name + " |";
        for (const auto& e : filter.extensions) f += " *." + e;
        args.push_back("--file-filter=" + f);
    }
    return args;
}

std::shared_ptr<SavePanel> make_save_panel() {
    // Decided once, when the panel is made; a display or zenity that appears later needs a new
    // panel.
    if (has_display())
        if (auto zenity = find_program("zenity")) return std::make_shared<ZenitySavePanel>(zenity->string());
    return std::make_shared<CancelledSavePanel>();
}

void ScriptedSavePanel::script(std::optional<std::filesystem::path> choice) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(choice));
}

std::optional<std::filesystem::path> ScriptedSavePanel::choose(std::string_view suggested_name,
                                                               const SaveFilter& filter) {
    std::lock_guard lock(mu_);
    // Noted before the queue is looked at, so questions past the script's end are kept as well.
    asked_.push_back({std::string(suggested_name), filter.name, filter.extensions});
    if (answers_.empty()) return std::nullopt;
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

std::vector<ScriptedSavePanel::Asked> ScriptedSavePanel::asked() const {
    std::lock_guard lock(mu_);
    return asked_;
}

}  // namespace quillo_tauri::platform
