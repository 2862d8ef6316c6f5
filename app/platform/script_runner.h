// Running an automation script (AppleScript) the way the system's
// `osascript` command runs one: the script goes as the two arguments "-e"
// and its whole text, and the run answers its exit status and what it wrote
// on standard error, or the error of starting it.
//
// Linux has no such command: `UnavailableScriptRunner` is the live runner
// here and fails every start. `CommandScriptRunner` starts a program from
// an argument vector (never a shell) and waits for it: `osascript` itself
// where it exists, or a fake program in tests. `RecordingScriptRunner`
// keeps every script and answers what a test scripted.
// `ManifestScriptRunner` carries out, on the manifest stand-in library,
// the two script shapes the Photos edits write (keyword batches and
// showing an item), so their effect can be read back from the library.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/error.h"

namespace quillo_tauri::platform {

class ManifestPhotoKit;

struct ScriptOutcome {
    int status = 0;
    std::string stderr_text;  // as written, not yet trimmed

    bool operator==(const ScriptOutcome&) const = default;
};

class ScriptRunner {
public:
    virtual ~ScriptRunner() = default;
    // Runs the script and waits for it to end; an error only when it could
    // not be started (the system's reason).
    virtual quillo_core::Result<ScriptOutcome> run(const std::string& script) = 0;
};

// The start error of a system without the command.
inline constexpr const char* kNoScriptRunner = "osascript is not available on this platform";

class UnavailableScriptRunner final : public ScriptRunner {
public:
    quillo_core::Result<ScriptOutcome> run(const std::string& script) override;
};

// Runs `program -e <script>`, standard input and output on /dev/null,
// standard error captured.
class CommandScriptRunner final : public ScriptRunner {
public:
    explicit CommandScriptRunner(std::filesystem::path program) : program_(std::move(program)) {}
    quillo_core::Result<ScriptOutcome> run(const std::string& script) override;

private:
    std::filesystem::path program_;
};

class RecordingScriptRunner final : public ScriptRunner {
public:
    quillo_core::Result<ScriptOutcome> run(const std::string& script) override;

    // The outcome of the next runs, in order; once used up every run
    // succeeds. A start error makes that run fail to start.
    void script_outcome(ScriptOutcome outcome);
    void script_start_error(std::string error);
    std::vector<std::string> scripts() const;

private:
    struct Next {
        std::optional<ScriptOutcome> outcome;
        std::string start_error;
    };
    mutable std::mutex mu_;
    std::vector<std::string> scripts_;
    std::vector<Next> next_;
};

// Applies keyword batches (each item's removals, then additions; an item
// the library does not know is skipped, as its "try" block would) and
// spotlights (an unknown item ends the script with status 1) to the
// stand-in library. A script of any other shape ends with status 1. The
// library's "scripts_fail" count makes runs end with status 1 and change
// nothing. Every script is kept.
class ManifestScriptRunner final : public ScriptRunner {
public:
    explicit ManifestScriptRunner(std::shared_ptr<ManifestPhotoKit> library) : library_(std::move(library)) {}
    quillo_core::Result<ScriptOutcome> run(const std::string& script) override;

    std::vector<std::string> scripts() const;

private:
    std::shared_ptr<ManifestPhotoKit> library_;
    mutable std::mutex mu_;
    std::vector<std::string> scripts_;
};

// The runner of this system: `osascript` when it is on PATH, else the
// unavailable runner.
std::shared_ptr<ScriptRunner> make_script_runner();

// An AppleScript string literal's text: its contents with backslash and
// double-quote escapes undone; none when `literal` is not one whole literal.
std::optional<std::string> parse_script_string(std::string_view literal);

}  // namespace quillo_tauri::platform
