/*
 * Puts questions and messages to the user through zenity child processes, or cancels every
 * question when zenity or a display is missing. The factory makes that choice once, when the
 * object is created. A third implementation answers from two queues filled beforehand and logs
 * each call under a mutex, so that tests can check what was asked.
 */
#include "app/platform/guard_dialogs.h"

#include <fmt/format.h>

#include "app/platform/dialog_program.h"
#include "app/platform/launcher.h"
#include "core/support/applog.h"

namespace quillo_tauri::platform {

namespace {

class ZenityGuardDialogs final : public GuardDialogs {
public:
    explicit ZenityGuardDialogs(std::string zenity) : zenity_(std::move(zenity)) {}

    bool ask_choice(std::string_view title, std::string_view message, std::string_view report_label,
                    std::string_view quit_label) override {
        // Only exit code 0, the report button, counts as yes. Cancelling, closing the dialog and a
        // failed start (-1) all give false.
        return run_dialog(zenity_choice_command(zenity_, title, message, report_label, quit_label)).exit_code == 0;
    }
    std::optional<std::string> ask_text(std::string_view title, std::string_view prompt) override {
        DialogRun r = run_dialog(zenity_entry_command(zenity_, title, prompt));
        // Cancelling gives nullopt, while confirming an empty field gives an empty string; callers
        // can tell the two apart.
        if (r.exit_code != 0) return std::nullopt;
        // Drops just the one newline that zenity prints after the entry: "abc\n" becomes "abc".
        if (r.out.ends_with('\n')) r.out.pop_back();
        return std::move(r.out);
    }
    void tell(std::string_view title, std::string_view message) override {
        // Returns only once the message is dismissed, because run_dialog waits for the child. The
        // result is ignored, as there is no answer to pass on.
        run_dialog({zenity_, "--info", "--no-markup", "--title", std::string(title), "--text", std::string(message)});
    }

private:
    std::string zenity_;
};

// No display: nothing can be asked, so every question is cancelled.
class HeadlessGuardDialogs final : public GuardDialogs {
public:
    bool ask_choice(std::string_view, std::string_view, std::string_view, std::string_view) override { return false; }
    std::optional<std::string> ask_text(std::string_view, std::string_view) override { return std::nullopt; }
    void tell(std::string_view title, std::string_view message) override {
        quillo_core::applog::write_stderr(fmt::format("[quillo] {}: {}\n", title, message));
    }
};

}  // namespace

std::vector<std::string> zenity_choice_command(const std::string& zenity, std::string_view title,
                                               std::string_view message, std::string_view report_label,
                                               std::string_view quit_label) {
    // Each value is an argument of its own, so spaces and quotes need no escaping. With
    // --no-markup a "<" or "&" in the message is shown as it stands.
    return {zenity,         "--question",         "--no-markup",  "--title",
            std::string(title), "--text",         std::string(message), "--ok-label",
            std::string(report_label), "--cancel-label", std::string(quit_label)};
}

std::vector<std::string> zenity_entry_command(const std::string& zenity, std::string_view title,
                                              std::string_view prompt) {
    return {zenity, "--entry", "--title", std::string(title), "--text", std::string(prompt)};
}

std::unique_ptr<GuardDialogs> make_guard_dialogs() {
    // Both a display and the program are needed. The path found here is kept for the object's
    // lifetime.
    if (has_display())
        if (auto zenity = find_program("zenity")) return std::make_unique<ZenityGuardDialogs>(zenity->string());
    return std::make_unique<HeadlessGuardDialogs>();
}

void ScriptedGuardDialogs::script_choice(bool report) {
    std::lock_guard lock(mu_);
    choices_.push_back(report);
}

void ScriptedGuardDialogs::script_text(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    // A queued nullopt scripts a cancelled question, the same answer that an empty queue gives.
    texts_.push_back(std::move(text));
}

bool ScriptedGuardDialogs::ask_choice(std::string_view title, std::string_view message, std::string_view,
                                      std::string_view) {
    std::lock_guard lock(mu_);
    // Logged before the queue is looked at, so a question with no scripted answer still appears in
    // asked(). The button labels are not kept.
    asked_.push_back({"choice", std::string(title), std::string(message)});
    if (choices_.empty()) return false;
    const bool report = choices_.front();
    choices_.pop_front();
    return report;
}

std::optional<std::string> ScriptedGuardDialogs::ask_text(std::string_view title, std::string_view prompt) {
    std::lock_guard lock(mu_);
    asked_.push_back({"text", std::string(title), std::string(prompt)});
    if (texts_.empty()) return std::nullopt;
    // Moved out before the pop, which destroys the queue's element.
    auto text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

void ScriptedGuardDialogs::tell(std::string_view title, std::string_view message) {
    std::lock_guard lock(mu_);
    asked_.push_back({"tell", std::string(title), std::string(message)});
}

std::vector<ScriptedGuardDialogs::Asked> ScriptedGuardDialogs::asked() const {
    std::lock_guard lock(mu_);
    // Returns a copy, which stays valid while other threads go on asking.
    return asked_;
}

}  // namespace quillo_tauri::platform
