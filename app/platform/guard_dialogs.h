// The questions the start-up guard asks before any window exists: a choice
// between quitting and reporting the problem, a line of text, and a notice.
//
// Linux asks through zenity when there is a display and zenity is on PATH
// (argument vectors, no shell, no markup). Without them every question is
// cancelled, so the guard quits as it would without asking. Tests script
// the answers with `ScriptedGuardDialogs`.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::platform {

class GuardDialogs {
public:
    virtual ~GuardDialogs() = default;
    // True when the user picked `report_label`; false for `quit_label`, a
    // closed dialog or one that cannot be shown.
    virtual bool ask_choice(std::string_view title, std::string_view message, std::string_view report_label,
                            std::string_view quit_label) = 0;
    // The text typed, or nothing when the question was cancelled.
    virtual std::optional<std::string> ask_text(std::string_view title, std::string_view prompt) = 0;
    // A blocking notice with one OK button.
    virtual void tell(std::string_view title, std::string_view message) = 0;
};

// zenity with a display, else the headless answers (every question
// cancelled, notices on standard error).
std::unique_ptr<GuardDialogs> make_guard_dialogs();

// The argument vectors handed to zenity (program first).
std::vector<std::string> zenity_choice_command(const std::string& zenity, std::string_view title,
                                               std::string_view message, std::string_view report_label,
                                               std::string_view quit_label);
std::vector<std::string> zenity_entry_command(const std::string& zenity, std::string_view title,
                                              std::string_view prompt);

// Answers from a script, in order; a question past the script's end is
// cancelled. Keeps every question and notice for the test to read.
class ScriptedGuardDialogs final : public GuardDialogs {
public:
    struct Asked {
        std::string kind;  // "choice", "text" or "tell"
        std::string title;
        std::string message;
        bool operator==(const Asked&) const = default;
    };

    void script_choice(bool report);
    void script_text(std::optional<std::string> text);

    bool ask_choice(std::string_view title, std::string_view message, std::string_view report_label,
                    std::string_view quit_label) override;
    std::optional<std::string> ask_text(std::string_view title, std::string_view prompt) override;
    void tell(std::string_view title, std::string_view message) override;

    std::vector<Asked> asked() const;

private:
    mutable std::mutex mu_;
    std::deque<bool> choices_;
    std::deque<std::optional<std::string>> texts_;
    std::vector<Asked> asked_;
};

}  // namespace quillo_tauri::platform
