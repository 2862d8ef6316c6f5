/*
 * Turns messages and questions into zenity runs, or into standard-error lines when zenity cannot
 * be used. `make_message_dialogs` picks the implementation once, and callers then work only
 * through the `MessageDialogs` interface. The command builders are free functions that start
 * nothing, so an argument vector can be checked without opening a dialog. The scripted variant
 * runs no program: it shares its answers and its record of dialogs between threads under one
 * mutex.
 */
#include "app/platform/message_dialog.h"

#include <fmt/format.h>

#include "app/platform/dialog_program.h"
#include "app/platform/launcher.h"
#include "core/support/applog.h"

namespace quillo_tauri::platform {

namespace {

const char* zenity_kind(MessageKind kind) { return kind == MessageKind::Error ? "--error" : "--info"; }

class ZenityMessageDialogs final : public MessageDialogs {
public:
    explicit ZenityMessageDialogs(std::string zenity) : zenity_(std::move(zenity)) {}
    void show(std::string_view title, std::string_view message, MessageKind kind) override {
        run_dialog(zenity_message_command(zenity_, title, message, kind));
    }
    bool ask(std::string_view title, std::string_view message, MessageKind kind, std::string_view ok_label,
             std::string_view cancel_label) override {
        // Only exit code 0 counts as consent; a cancel, a closed window or any other ending of
        // zenity gives false.
        return run_dialog(zenity_ask_command(zenity_, title, message, kind, ok_label, cancel_label)).exit_code == 0;
    }

private:
    std::string zenity_;
};

class HeadlessMessageDialogs final : public MessageDialogs {
public:
    void show(std::string_view title, std::string_view message, MessageKind) override {
        quillo_core::applog::write_stderr(fmt::format("[quillo] {}: {}\n", title, message));
    }
    bool ask(std::string_view title, std::string_view message, MessageKind kind, std::string_view,
             std::string_view) override {
        // The question is still written out, so the log shows what was declined; the button labels
        // are dropped.
        show(title, message, kind);
        return false;
    }
};

}  // namespace

std::vector<std::string> zenity_message_command(const std::string& zenity, std::string_view title,
                                                std::string_view message, MessageKind kind) {
    // Without `--no-markup` zenity would parse the text as Pango markup, and a message holding `&`
    // or `<`, such as a file name, could fail to display.
    return {zenity, zenity_kind(kind), "--no-markup", "--title", std::string(title), "--text", std::string(message)};
}

std::vector<std::string> zenity_ask_command(const std::string& zenity, std::string_view title,
                                            std::string_view message, MessageKind kind, std::string_view ok_label,
                                            std::string_view cancel_label) {
    // `--question` takes the place of the kind option, so the kind survives only as the icon.
    return {zenity,
            "--question",
            "--no-markup",
            kind == MessageKind::Error ? "--icon-name=dialog-error" : "--icon-name=dialog-information",
            "--title",
            std::string(title),
            "--text",
            std::string(message),
            "--ok-label",
            std::string(ok_label),
            "--cancel-label",
            std::string(cancel_label)};
}

std::shared_ptr<MessageDialogs> make_message_dialogs() {
    // zenity is looked up only when there is a display; failing either test falls through to the
    // headless dialogs.
    if (has_display())
        if (auto zenity = find_program("zenity")) return std::make_shared<ZenityMessageDialogs>(zenity->string());
    return std::make_shared<HeadlessMessageDialogs>();
}

void ScriptedMessageDialogs::script_answer(bool ok) {
    std::lock_guard lock(mu_);
    answers_.push_back(ok);
}

void ScriptedMessageDialogs::show(std::string_view title, std::string_view message, MessageKind kind) {
    std::lock_guard lock(mu_);
    shown_.push_back({std::string(title), std::string(message), kind, {}});
    cv_.notify_all();
}

bool ScriptedMessageDialogs::ask(std::string_view title, std::string_view message, MessageKind kind,
                                 std::string_view ok_label, std::string_view cancel_label) {
    std::lock_guard lock(mu_);
    // Recorded before the script is consulted, so a question without a scripted answer also
    // appears in `shown()` and wakes waiters.
    shown_.push_back({std::string(title), std::string(message), kind, {std::string(ok_label), std::string(cancel_label)}});
    cv_.notify_all();
    if (answers_.empty()) return false;
    const bool ok = answers_.front();
    answers_.pop_front();
    return ok;
}

std::vector<ScriptedMessageDialogs::Shown> ScriptedMessageDialogs::shown() const {
    std::lock_guard lock(mu_);
    return shown_;
}

bool ScriptedMessageDialogs::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Counts dialogs since construction, not since this call: with two already shown, `n` = 2
    // returns true at once and waiting for the next one takes `n` = 3. On timeout the result is
    // the condition's last value.
    return cv_.wait_for(lock, timeout, [&] { return shown_.size() >= n; });
}

}  // namespace quillo_tauri::platform
