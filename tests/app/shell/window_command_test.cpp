/*
 * Checks how a window command goes from its name to its answer. A name must be in the command
 * table and have a body registered in WindowCommands; its JSON arguments are then read into a
 * reduced form, the body runs with that form, and its result or error text goes to the reply. The
 * argument cases call the reader directly, while the dispatch and shell tests go through
 * dispatch_window_command and collect answers in Answers. Commands the table marks Async answer
 * from another task, so those tests wait on a future before they look. The last test covers the
 * separate rule for which window and page may use the bridge.
 */
#include "app/shell/window_command.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include <gtest/gtest.h>

namespace quillo_tauri::shell {
namespace {

using nlohmann::json;
using platform::WindowCommandResult;
using platform::WindowCommands;

// The names the interface may call, as the command table lists them.
const char* const kNames[] = {
    "confirm_quit", "get_version", "support_email", "local_api_token", "check_update", "restart_app",
    "system_text_scale", "system_accent_color", "pick_folder", "pick_directory", "pick_thesaurus_file", "pick_lrcat",
    "pick_bug_attachments", "grant_access", "set_menu_language", "save_report_csv", "save_share_png",
    "save_share_file", "write_png", "share_image", "share_files", "reveal_in_finder", "open_documentation",
    "open_bundled_page", "open_html_external", "open_ref_window", "set_ref_source", "open_privacy_settings",
    "set_window_subtitle", "save_bug_report", "open_bug_report_email", "log_bug_report_failure", "launch_lr",
    "lr_running", "restart_lr", "install_lr_plugin", "lr_plugin_path", "lr_plugin_installed",
    "installed_plugin_outdated", "bundled_plugin_version_cmd", "push_lr_action", "apple_photo_access"};

TEST(WindowCommandTable, HoldsExactlyTheFortyTwoNamesAndMatchesBytesExactly) {
    // Three checks together prove the table equals kNames: the same number of rows, no name twice,
    // and every expected name found. A new command therefore has to be added to kNames as well.
    EXPECT_EQ(command_table().size(), std::size(kNames));
    std::set<std::string_view> seen;
    for (const auto& c : command_table()) seen.insert(c.name);
    EXPECT_EQ(seen.size(), std::size(kNames));
    for (const char* n : kNames) EXPECT_NE(find_command(n), nullptr) << n;
    // Near misses: other letter case, a trailing space, one letter too many, the empty string, and
    // "pick", which is only the start of several real names.
    for (const char* n : {"Confirm_quit", "get_version ", "GET_VERSION", "pick_folders", "", "pick"})
        EXPECT_EQ(find_command(n), nullptr) << '"' << n << '"';
    // The modes the table gives a few commands that wait or must not.
    EXPECT_EQ(find_command("check_update")->mode, Mode::Async);
    EXPECT_EQ(find_command("share_image")->mode, Mode::Sync);
    EXPECT_EQ(find_command("save_bug_report")->mode, Mode::Async);
    EXPECT_EQ(find_command("push_lr_action")->mode, Mode::Sync);
}

struct ArgCase {
    const char* name;
    const char* command;
    // Parsed when the test runs, so "null" is a JSON null and not a missing argument.
    const char* args;  // JSON text
    // Empty: accepted, then `read` must equal the JSON of `expect`;
    // else the key the rejection must name.
    const char* rejected_key;
    // Stays "" for rejected cases, where it is not parsed; an empty string is not valid JSON and
    // parsing it would throw.
    const char* expect;
};

// Accepted cases also pin what the reader drops or reshapes. The report [null,"T","D"] becomes an
// object with title "T" and description "D", and its null slot leaves no key. Bytes stop at 255,
// so [0,255,7] passes and [1,256] is rejected under "data". An anchor needs four numbers, whole or
// decimal, and a null one counts as absent.
const ArgCase kArgCases[] = {
    {"bytes_in_range", "share_image", R"({"filename":"a.png","data":[0,255,7]})", "",
     R"({"filename":"a.png","data":[0,255,7]})"},
    {"byte_256", "share_image", R"({"filename":"a.png","data":[1,256]})", "data", ""},
    {"byte_decimal", "share_image", R"({"filename":"a.png","data":[1.5]})", "data", ""},
    {"byte_negative", "share_image", R"({"filename":"a.png","data":[-1]})", "data", ""},
    {"anchor_three_numbers", "share_image", R"({"filename":"a","data":[],"anchor":[1,2,3]})", "anchor", ""},
    {"anchor_mixed_numbers", "share_image", R"({"filename":"a","data":[],"anchor":[1,2.5,3,-4]})", "",
     R"({"filename":"a","data":[],"anchor":[1,2.5,3,-4]})"},
    {"anchor_null_is_absent", "share_image", R"({"filename":"a","data":[],"anchor":null})", "",
     R"({"filename":"a","data":[]})"},
    {"extra_keys_ignored", "reveal_in_finder", R"({"path":"/x","other":5,"Path":1})", "", R"({"path":"/x"})"},
    {"ref_window_without_url", "open_ref_window", R"({"title":"t","onlyIfOpen":true})", "url", ""},
    {"first_bad_key_named", "open_ref_window", R"({"url":"https://a","title":3,"onlyIfOpen":"yes"})", "title", ""},
    {"camel_case_keys", "open_ref_window", R"({"url":"u","onlyIfOpen":false,"hideOnDeactivate":true,"only_if_open":1})",
     "", R"({"url":"u","onlyIfOpen":false,"hideOnDeactivate":true})"},
    {"optional_null_as_absent", "open_ref_window", R"({"url":"u","title":null,"onlyIfOpen":null})", "", R"({"url":"u"})"},
    {"required_text_null", "set_menu_language", R"({"lang":null})", "lang", ""},
    {"text_wrong_type", "set_menu_language", R"({"lang":1})", "lang", ""},
    {"json_value_any", "push_lr_action", R"({"action":{"kind":"x"}})", "", R"({"action":{"kind":"x"}})"},
    {"json_value_missing", "push_lr_action", R"({})", "action", ""},
    {"files_both_forms", "share_files", R"({"files":[{"filename":"a","data":[1]},["b",[2,3]]]})", "",
     R"({"files":[{"filename":"a","data":[1]},{"filename":"b","data":[2,3]}]})"},
    {"files_bad_byte", "share_files", R"({"files":[["b",[300]]]})", "files", ""},
    {"report_array_form", "save_bug_report", R"({"report":[null,"T","D"],"fileName":"r.zip"})", "",
     R"({"report":{"title":"T","description":"D"},"fileName":"r.zip"})"},
    {"report_object_drops_unknown", "save_bug_report",
     R"({"report":{"title":"T","x":1,"attachments":[{"name":"a.png","data":"AA=="}]},"fileName":"r.zip"})", "",
     R"({"report":{"title":"T","attachments":[{"name":"a.png","data":"AA=="}]},"fileName":"r.zip"})"},
    {"report_bad_field", "save_bug_report", R"({"report":{"title":5},"fileName":"r.zip"})", "report", ""},
    {"no_args_command_with_null", "get_version", "null", "", "{}"},
};

class WindowCommandArgs : public ::testing::TestWithParam<ArgCase> {};

TEST_P(WindowCommandArgs, ReadsOrRejects) {
    const auto& c = GetParam();
    const auto* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    auto read = read_arguments(*spec, json::parse(c.args));
    if (std::string_view(c.rejected_key).empty()) {
        // The streamed error() is evaluated only when the assertion fails, which is the only time
        // an error exists. ASSERT, not EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, json::parse(c.expect));
    } else {
        ASSERT_FALSE(read.has_value()) << read->dump();
        // The message must contain both the command and the key, but its wording is free. With two
        // bad keys, as in first_bad_key_named, only the first one is looked for.
        EXPECT_NE(read.error().find(std::string(c.command)), std::string::npos) << read.error();
        EXPECT_NE(read.error().find(c.rejected_key), std::string::npos) << read.error();
    }
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, WindowCommandArgs, ::testing::ValuesIn(kArgCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Collects the answers of a reply.
struct Answers {
    // Guards got, because an Async command answers from a thread other than the test's.
    std::mutex mu;
    std::vector<WindowCommandResult> got;
    std::promise<void> first;
    Reply reply() {
        // Captures this, so the Answers object must outlive every reply made from it.
        return Reply([this](WindowCommandResult r) {
            std::lock_guard lk(mu);
            got.push_back(std::move(r));
            // A promise can be set only once and a second set_value would throw. Further answers
            // are still recorded in got, so a test can see that a command answered twice.
            if (got.size() == 1) first.set_value();
        });
    }
};

TEST(WindowCommandDispatch, UnknownOrUnbuiltNamesAreNotHandledAndTheReplyIsUntouched) {
    WindowCommands bodies;
    bodies.add_sync("not_in_table", [](const json&) -> WindowCommandResult { return json(1); });
    DispatchContext ctx{&bodies, nullptr};
    // One name for each way to miss: a body without a table row, a table row without a body, and a
    // real name in the wrong case.
    for (const char* name : {"not_in_table", "pick_folder", "Get_version"}) {
        Answers a;
        EXPECT_FALSE(dispatch_window_command(ctx, {name, json::object(), "main", a.reply()})) << name;
        // The temporary request is gone by now, so this also shows that dropping an unanswered
        // reply does not produce an answer.
        EXPECT_TRUE(a.got.empty()) << name;
    }
}

TEST(WindowCommandDispatch, ArgumentErrorStopsTheBodyAndAnswersOnce) {
    WindowCommands bodies;
    std::atomic<int> ran{0};
    json seen;
    bodies.add_sync("share_image", [&](const json& args) -> WindowCommandResult {
        ++ran;
        seen = args;
        return json("/tmp/x.png");
    });
    DispatchContext ctx{&bodies, nullptr};
    Answers bad;
    // The inner braces build the array [256], one above the byte range. The call still returns
    // true: the name was handled, and the failure travels through the reply.
    EXPECT_TRUE(dispatch_window_command(ctx, {"share_image", json{{"filename", "x"}, {"data", {256}}}, "main", bad.reply()}));
    ASSERT_EQ(bad.got.size(), 1u);
    EXPECT_FALSE(bad.got[0].has_value());
    EXPECT_EQ(ran.load(), 0);

    Answers good;
    EXPECT_TRUE(dispatch_window_command(
        ctx, {"share_image", json{{"filename", "x"}, {"data", {1}}, {"anchor", nullptr}, {"z", 1}}, "main", good.reply()}));
    ASSERT_EQ(good.got.size(), 1u);
    EXPECT_EQ(good.got[0].value(), json("/tmp/x.png"));
    // The body gets the reduced arguments, not the raw ones: the null anchor and the unknown key z
    // are gone.
    EXPECT_EQ(seen, (json{{"filename", "x"}, {"data", {1}}}));
}

TEST(WindowCommandDispatch, AsyncCommandReturnsAtOnceAndAnswersFromItsTask) {
    WindowCommands bodies;
    std::promise<void> go;
    // Shared, because the body's lambda captures the gate by value and a plain future cannot be
    // copied.
    auto gate = go.get_future().share();
    // Registered with add_sync although pick_folder must not block its caller: the table's mode
    // decides where the body runs, not the way it was added.
    bodies.add_sync("pick_folder", [gate](const json&) -> WindowCommandResult {
        gate.wait();
        return json("");
    });
    DispatchContext ctx{&bodies, nullptr};
    Answers a;
    auto done = a.first.get_future();
    // If the body ran on this thread, the call would never return, since the gate opens only
    // further down.
    EXPECT_TRUE(dispatch_window_command(ctx, {"pick_folder", json::object(), "main", a.reply()}));
    // The body is still waiting for its panel: nothing answered yet.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    go.set_value();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The future becomes ready while the callback still holds mu, so taking the lock waits until
    // the callback is done with got.
    std::lock_guard lk(a.mu);
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].value(), json(""));
}

TEST(WindowCommandDispatch, ABodyFailureReachesTheInterfaceAsItsText) {
    WindowCommands bodies;
    bodies.add_sync("reveal_in_finder",
                    [](const json&) -> WindowCommandResult { return std::unexpected(std::string("no such file")); });
    // A thrown exception must end up like a returned error: its what() text becomes the answer and
    // does not escape from dispatch.
    bodies.add_sync("set_window_subtitle", [](const json&) -> WindowCommandResult { throw std::runtime_error("boom"); });
    DispatchContext ctx{&bodies, nullptr};
    Answers a, b;
    EXPECT_TRUE(dispatch_window_command(ctx, {"reveal_in_finder", json{{"path", "/x"}}, "main", a.reply()}));
    EXPECT_TRUE(dispatch_window_command(ctx, {"set_window_subtitle", json{{"subtitle", "s"}}, "main", b.reply()}));
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].error(), "no such file");
    ASSERT_EQ(b.got.size(), 1u);
    EXPECT_EQ(b.got[0].error(), "boom");
}

TEST(ShellCommands, QuitRestartAndConstants) {
    std::atomic<bool> force{false}, restart{false};
    int exits = 0, restarts = 0;
    WindowCommands bodies;
    // The flags are passed as pointers and written later, when a command runs, so they have to
    // live as long as the registered bodies are used.
    register_shell_commands(bodies, {.force_quit = &force,
                                     .update_restart = &restart,
                                     .support_email = "help@example.org",
                                     .request_exit = [&] { ++exits; },
                                     .request_restart = [&] { ++restarts; },
                                     .interactive_update_check = {}});
    DispatchContext ctx{&bodies, nullptr};

    Answers version, mail;
    EXPECT_TRUE(dispatch_window_command(ctx, {"get_version", json::object(), "main", version.reply()}));
    EXPECT_EQ(version.got.at(0).value(), json("1.0.1"));
    // A command without arguments accepts null as well as an empty object.
    EXPECT_TRUE(dispatch_window_command(ctx, {"support_email", nullptr, "main", mail.reply()}));
    EXPECT_EQ(mail.got.at(0).value(), json("help@example.org"));
    Answers scale;
    EXPECT_TRUE(dispatch_window_command(ctx, {"system_text_scale", json::object(), "main", scale.reply()}));
    EXPECT_EQ(scale.got.at(0).value(), json(1.0));
    // Without an updater in this build the name is not handled.
    Answers check;
    EXPECT_FALSE(dispatch_window_command(ctx, {"check_update", json::object(), "main", check.reply()}));

    Answers quit;
    EXPECT_TRUE(dispatch_window_command(ctx, {"confirm_quit", json::object(), "main", quit.reply()}));
    EXPECT_TRUE(force.load());
    // Quitting sets only the force flag; the restart flag tells the two ways out apart.
    EXPECT_FALSE(restart.load());
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(quit.got.at(0).value(), json(nullptr));

    // Cleared so that the check below proves restart_app sets the flag itself and does not just
    // find it left over from confirm_quit.
    force = false;
    Answers again;
    EXPECT_TRUE(dispatch_window_command(ctx, {"restart_app", json::object(), "main", again.reply()}));
    EXPECT_TRUE(force.load());
    EXPECT_TRUE(restart.load());
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(again.got.empty());  // never answered
}

TEST(ShellCommands, CheckUpdateAnswersNullWhateverTheCheckDoes) {
    std::atomic<bool> force{false}, restart{false};
    std::atomic<int> checks{0};
    WindowCommands bodies;
    register_shell_commands(bodies, {.force_quit = &force,
                                     .update_restart = &restart,
                                     .support_email = "",
                                     .request_exit = {},
                                     .request_restart = {},
                                     .interactive_update_check = [&] { ++checks; }});
    DispatchContext ctx{&bodies, nullptr};
    Answers a;
    auto done = a.first.get_future();
    EXPECT_TRUE(dispatch_window_command(ctx, {"check_update", json::object(), "main", a.reply()}));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Read right after the answer arrived, so the check has to run before the reply is given, not
    // after it.
    EXPECT_EQ(checks.load(), 1);
    std::lock_guard lk(a.mu);
    EXPECT_EQ(a.got.at(0).value(), json(nullptr));
}

TEST(CommandBridge, OnlyTheMainWindowShowingOurOwnPage) {
    const std::string_view own = "http://127.0.0.1:3947";
    EXPECT_TRUE(command_bridge_allows("main", own, own));
    // Both conditions are needed: another window is refused even on our own page, and the main
    // window is refused as soon as it shows a foreign one.
    EXPECT_FALSE(command_bridge_allows("reference", own, own));
    EXPECT_FALSE(command_bridge_allows("reference", "https://example.org", own));
    EXPECT_FALSE(command_bridge_allows("main", "https://example.org", own));
    EXPECT_FALSE(command_bridge_allows("whats_new", own, own));
}

}  // namespace
}  // namespace quillo_tauri::shell
