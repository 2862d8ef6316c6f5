// The single entry of the window commands: the fixed table of the 42 names
// the interface may invoke, the reading of each call's arguments out of the
// JSON object it sends, and the reply, sent exactly once.
//
// The bodies live with their areas and are registered in a
// `platform::WindowCommands`; this file decides which names exist, in which
// mode they run and what form their arguments must have, so a body only
// ever sees arguments already checked (listed keys only, null dropped).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/platform/window_shell.h"

namespace quillo_tauri::server {
class BlockingPool;
}

namespace quillo_tauri::shell {

// The JSON form an argument must have.
enum class ArgKind {
    Text,            // a string; required
    OptionalText,    // a string; absent or null: absent
    OptionalBool,    // true or false; absent or null: absent
    Bytes,           // an array of integers 0..255; required
    OptionalAnchor,  // an array of exactly four numbers; absent or null: absent
    Value,           // any JSON value but null; required
    Report,          // a problem report: an object, or an array of its fields in order
    Files,           // an array of {filename, data} objects or [filename, data] pairs
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

enum class Mode { Sync, Async };

struct CommandSpec {
    std::string_view name;
    Mode mode;
    std::span<const ArgSpec> args;  // in the order they are read
};

// The fixed table, in its documented order.
std::span<const CommandSpec> command_table();
// Exact match (same bytes, letter case included); null for unknown names.
const CommandSpec* find_command(std::string_view name);

// Reads the arguments of one call. On success an object holding the listed
// keys that were given (null counts as absent; unlisted keys are dropped;
// a report or files given as arrays come back in their object form). The
// first argument in table order that is missing or of the wrong form ends
// the reading with the argument error, which names the command and the key.
std::expected<nlohmann::json, std::string> read_arguments(const CommandSpec& spec, const nlohmann::json& args);

// A reply that delivers at most once; later sends are dropped.
class Reply {
public:
    using Sink = std::function<void(platform::WindowCommandResult)>;
    Reply() = default;
    explicit Reply(Sink sink);
    // True when this call delivered the answer.
    bool send(platform::WindowCommandResult result) const;
    bool sent() const;

private:
    struct Once {
        Sink sink;
        std::atomic<bool> used{false};
    };
    std::shared_ptr<Once> once_;
};

// One call as the window shell delivers it.
struct Invocation {
    std::string name;
    nlohmann::json args;  // the arguments object
    std::string window;   // label of the calling window
    Reply reply;
};

struct DispatchContext {
    // The registered bodies. A name of the table whose body is not
    // registered in this build is not handled.
    const platform::WindowCommands* bodies = nullptr;
    // Where asynchronous commands run (background lane).
    server::BlockingPool* pool = nullptr;
};

// Handles one invocation; false (reply untouched) when the name is not a
// command of this build. A synchronous command runs here; an asynchronous
// one is moved to the pool and true is returned at once.
bool dispatch_window_command(const DispatchContext& ctx, Invocation inv);

// Whether a window may reach the command bridge at all: only the main
// window showing the program's own interface. The reference window shows
// arbitrary web pages and gets no bridge, else any page could read the
// local API token or write files.
bool command_bridge_allows(std::string_view window_label, std::string_view page_origin,
                           std::string_view own_origin);

// The version text "get_version" answers.
inline constexpr std::string_view kAppVersion = "1.0.1";

// What the dispatcher's own commands need from the shell.
struct ShellCommandContext {
    // The process's quit flags (FORCE_QUIT, UPDATE_RESTART): set with
    // sequentially consistent stores.
    std::atomic<bool>* force_quit = nullptr;
    std::atomic<bool>* update_restart = nullptr;
    // The help-desk address "support_email" answers (configuration).
    std::string support_email;
    // Asks the window shell to exit with status 0; the exit happens on the
    // shell's loop after the answer.
    std::function<void()> request_exit;
    // Asks the window shell to restart the program; never answers.
    std::function<void()> request_restart;
    // The interactive update check, run to the end of its own flow; unset
    // while this build has no updater, and "check_update" is then absent.
    std::function<void()> interactive_update_check;
};

// Registers "confirm_quit", "get_version", "support_email",
// "local_api_token", "restart_app", "system_text_scale" and, with an update
// check, "check_update".
void register_shell_commands(platform::WindowCommands& commands, ShellCommandContext ctx);

}  // namespace quillo_tauri::shell
