#include "app/shell/window_command.h"

#include <array>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/http/local_auth.h"
#include "app/runtime/blocking_pool.h"
#include "app/shell/native_dialog.h"
#include "core/support/applog.h"

namespace quillo_tauri::shell {

using nlohmann::json;
using platform::WindowCommandResult;

namespace {

WindowCommandResult run_body(const platform::WindowCommands::Handler& body, const json& args) {
    try {
        return body(args);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("command failed"));
    }
}

void read_and_run(const CommandSpec& spec, const platform::WindowCommands::Handler& body, const Invocation& inv) {
    auto args = read_arguments(spec, inv.args);
    if (!args) {
        inv.reply.send(std::unexpected(std::move(args.error())));
        return;
    }
    auto result = run_body(body, *args);
    // A restart leaves the call unanswered: it is dropped with the process.
    if (spec.name == "restart_app") return;
    inv.reply.send(std::move(result));
}

}  // namespace

Reply::Reply(Sink sink) : once_(std::make_shared<Once>()) { once_->sink = std::move(sink); }

bool Reply::send(WindowCommandResult result) const {
    if (!once_ || once_->used.exchange(true)) return false;
    if (once_->sink) once_->sink(std::move(result));
    return true;
}

bool Reply::sent() const { return once_ && once_->used.load(); }

bool dispatch_window_command(const DispatchContext& ctx, Invocation inv) {
    const CommandSpec* spec = find_command(inv.name);
    if (spec == nullptr || ctx.bodies == nullptr) return false;
    auto body = ctx.bodies->lookup(spec->name);
    if (!body) return false;
    // A body that registered itself as waiting (a launch, a process) keeps
    // its own thread even where the table would run it in place.
    if (spec->mode == Mode::Sync && !body->async) {
        read_and_run(*spec, body->handler, inv);
        return true;
    }
    auto task = [spec, handler = std::move(body->handler), inv = std::move(inv)] { read_and_run(*spec, handler, inv); };
    if (ctx.pool != nullptr) ctx.pool->spawn(std::move(task));
    else std::thread(std::move(task)).detach();
    return true;
}

bool command_bridge_allows(std::string_view window_label, std::string_view page_origin, std::string_view own_origin) {
    if (window_label != "main") return false;
    if (page_origin != own_origin) {
        quillo_core::applog::durable(
            fmt::format("window command refused: the main window shows another origin ({} bytes)", page_origin.size()));
        return false;
    }
    return true;
}

void register_shell_commands(platform::WindowCommands& commands, ShellCommandContext ctx) {
    if (ctx.force_quit == nullptr || ctx.update_restart == nullptr)
        throw std::logic_error("shell commands need the quit flags");
    auto shared = std::make_shared<const ShellCommandContext>(std::move(ctx));
    commands.add_sync("confirm_quit", [shared](const json&) -> WindowCommandResult {
        shared->force_quit->store(true);
        if (shared->request_exit) shared->request_exit();
        return json(nullptr);
    });
    commands.add_sync("get_version", [](const json&) -> WindowCommandResult { return json(std::string(kAppVersion)); });
    commands.add_sync("support_email", [shared](const json&) -> WindowCommandResult { return json(shared->support_email); });
    commands.add_sync("local_api_token",
                      [](const json&) -> WindowCommandResult { return json(server::local_auth::token()); });
    commands.add_sync("restart_app", [shared](const json&) -> WindowCommandResult {
        quillo_core::applog::durable("restart requested from the interface");
        shared->update_restart->store(true);
        shared->force_quit->store(true);
        if (shared->request_restart) shared->request_restart();
        return json(nullptr);
    });
    commands.add_sync("system_text_scale",
                      [](const json&) -> WindowCommandResult { return json(text_scale::system_text_scale()); });
    if (shared->interactive_update_check)
        commands.add_async("check_update", [shared](const json&) -> WindowCommandResult {
            shared->interactive_update_check();
            return json(nullptr);
        });
}

}  // namespace quillo_tauri::shell
