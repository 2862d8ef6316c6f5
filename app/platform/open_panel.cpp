/*
 * Asks the user for files or a folder through zenity and turns its text output into a list of
 * locations. make_open_panel picks the zenity panel or one that cancels at once; choose builds its
 * arguments with zenity_open_command, runs them and splits the answer on the separator those
 * arguments asked for. The scripted panel replays queued answers under a mutex and records each
 * question.
 */
#include "app/platform/open_panel.h"

#include "app/platform/dialog_program.h"
#include "app/platform/launcher.h"

namespace quillo_tauri::platform {

namespace {

class ZenityOpenPanel final : public OpenPanel {
public:
    explicit ZenityOpenPanel(std::string zenity) : zenity_(std::move(zenity)) {}

    std::optional<std::vector<std::string>> choose(OpenKind kind, const SaveFilter& filter) override {
        DialogRun r = run_dialog(zenity_open_command(zenity_, kind, filter));
        // A non-zero exit counts as a cancel, whatever was printed.
        if (r.exit_code != 0) return std::nullopt;
        std::vector<std::string> out;
        std::string_view text = r.out;
        // Empty lines are dropped, so "/a\n/b\n" gives /a and /b without a third, empty entry.
        while (!text.empty()) {
            const auto nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            if (!line.empty()) out.emplace_back(line);
            if (nl == std::string_view::npos) break;
            text.remove_prefix(nl + 1);
        }
        if (out.empty()) return std::nullopt;
        // This must follow the empty check: resize(1) on an empty list would invent an empty
        // location.
        if (kind != OpenKind::Files) out.resize(1);
        return out;
    }

private:
    std::string zenity_;
};

class CancelledOpenPanel final : public OpenPanel {
public:
    std::optional<std::vector<std::string>> choose(OpenKind, const SaveFilter&) override { return std::nullopt; }
};

}  // namespace

std::vector<std::string> zenity_open_command(const std::string& zenity, OpenKind kind, const SaveFilter& filter) {
    std::vector<std::string> args{zenity, "--file-selection"};
    if (kind == OpenKind::Folder) args.emplace_back("--directory");
    if (kind == OpenKind::Files) {
        args.emplace_back("--multiple");
        // The real newline inside the argument is what choose splits on, so both must change
        // together.
        args.emplace_back("--separator=\n");
    }
    if (!filter.extensions.empty()) {
        // Name "Images" with png and jpg gives "--file-filter=Images | *.png *.jpg".
        std::string f = filter.name + " |";
        for (const auto& e : filter.extensions) f += " *." + e;
        args.push_back("--file-filter=" + f);
    }
    return args;
}

std::shared_ptr<OpenPanel> make_open_panel() {
    if (has_display())
        if (auto zenity = find_program("zenity")) return std::make_shared<ZenityOpenPanel>(zenity->string());
    return std::make_shared<CancelledOpenPanel>();
}

std::expected<std::filesystem::path, std::string> location_path(std::string_view location) {
    std::filesystem::path p{std::string(location)};
    if (location.empty() || !p.is_absolute()) return std::unexpected("not a local file: " + std::string(location));
    return p;
}

void ScriptedOpenPanel::script(std::optional<std::vector<std::string>> choice) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(choice));
}

std::optional<std::vector<std::string>> ScriptedOpenPanel::choose(OpenKind kind, const SaveFilter& filter) {
    std::lock_guard lock(mu_);
    // Recorded before the script is consulted, so questions past its end show up in asked() too.
    asked_.push_back({kind, filter.name, filter.extensions});
    std::optional<std::vector<std::string>> a;
    if (answers_.empty()) return a;
    a.swap(answers_.front());
    answers_.pop_front();
    return a;
}

std::vector<ScriptedOpenPanel::Asked> ScriptedOpenPanel::asked() const {
    std::lock_guard lock(mu_);
    return asked_;
}

}  // namespace quillo_tauri::platform
