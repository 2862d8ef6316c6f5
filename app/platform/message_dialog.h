// Message dialogs of the window shell: a message with a title, of kind info
// or error, with one OK button or a choice of two.
//
// Linux shows them through zenity when there is a display and zenity is on
// PATH (argument vectors, no shell, no markup). Without them a message is
// written on standard error as "[quillo] {title}: {message}" and a choice
// is answered by its cancel button. Tests script the answers with
// `ScriptedMessageDialogs`.
#pragma once

#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillo_tauri::platform {

enum class MessageKind { Info, Error };

class MessageDialogs {
public:
    virtual ~MessageDialogs() = default;
    // Blocks until the dialog is closed.
    virtual void show(std::string_view title, std::string_view message, MessageKind kind) = 0;
    // Blocks until answered: true for `ok_label`, false for `cancel_label`
    // or a closed dialog.
    virtual bool ask(std::string_view title, std::string_view message, MessageKind kind, std::string_view ok_label,
                     std::string_view cancel_label) = 0;
};

std::shared_ptr<MessageDialogs> make_message_dialogs();

// The argument vectors handed to zenity (program first).
std::vector<std::string> zenity_message_command(const std::string& zenity, std::string_view title,
                                                std::string_view message, MessageKind kind);
std::vector<std::string> zenity_ask_command(const std::string& zenity, std::string_view title,
                                            std::string_view message, MessageKind kind, std::string_view ok_label,
                                            std::string_view cancel_label);

// Answers from a script, in order (a question past its end is cancelled);
// keeps every dialog for the test to read and wait for.
class ScriptedMessageDialogs final : public MessageDialogs {
public:
    struct Shown {
        std::string title;
        std::string message;
        MessageKind kind = MessageKind::Info;
        std::vector<std::string> buttons;  // empty: one OK button
        bool operator==(const Shown&) const = default;
    };

    void script_answer(bool ok);
    void show(std::string_view title, std::string_view message, MessageKind kind) override;
    bool ask(std::string_view title, std::string_view message, MessageKind kind, std::string_view ok_label,
             std::string_view cancel_label) override;

    std::vector<Shown> shown() const;
    // Waits until at least `n` dialogs were shown or `timeout` passes.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<bool> answers_;
    std::vector<Shown> shown_;
};

}  // namespace quillo_tauri::platform
