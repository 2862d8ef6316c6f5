// The script runner over a real program: a fake `osascript` that keeps the
// arguments it was started with and answers a scripted status and standard
// error, so the argument vector, the captured error text and the start
// failure are those of a real process.
#include "app/platform/script_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/photos/apple_photos.h"
#include "tests/support/test_support.h"

namespace {

namespace platform = quillo_tauri::platform;
namespace ap = quillo_tauri::server::apple_photos;
namespace fs = std::filesystem;

// A program that writes each argument, NUL-terminated, to "args" beside
// itself, then `stderr_text` on standard error, and exits with `status`.
fs::path fake_osascript(const fs::path& dir, const std::string& name, int status, const std::string& stderr_printf) {
    // The text of stderr_printf is pasted into a single-quoted printf format, so the shell's
    // printf expands escapes such as \n and \377 in it, while a single quote or a stray percent
    // sign would break the program.
    const fs::path prog = dir / name;
    // The stream is a temporary, closed at the end of this statement. It must be closed before the
    // program is started, since Linux refuses to execute a file that is still open for writing.
    // The second script line empties "args", so programs that share a folder don't add to each
    // other's record.
    std::ofstream(prog) << "#!/bin/sh\n"
                        << "out=\"$(dirname \"$0\")/args\"\n"
                        << ": > \"$out\"\n"
                        << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n"
                        << "printf '" << stderr_printf << "' >&2\n"
                        << "exit " << status << "\n";
    // A file made by ofstream has no execute bit, and without one the start itself would fail.
    fs::permissions(prog, fs::perms::owner_all);
    return prog;
}

std::string slurp(const fs::path& p) {
    // The recorded arguments hold NUL bytes, which pass through the stream buffer unchanged. A
    // missing file reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CommandScriptRunner, TheScriptGoesAsOneArgumentAfterDashEAndNoShellReadsIt) {
    quillo_test::TempDir dir;
    const auto prog = fake_osascript(dir.path(), "osascript", 3, "  first\\n second \\n");
    // A shell would expand the command substitution and create "pwned"; the backticks, quotes,
    // backslash and newlines would not survive one either.
    const std::string script = "tell application \"Photos\"\n$(touch " + (dir / "pwned").string() +
                               ")\n`id`; \\ 'x'\nend tell";
    platform::CommandScriptRunner runner(prog);
    auto ran = runner.run(script);
    ASSERT_TRUE(ran) << ran.error().to_string();
    // A non-zero status is still a completed run, so it arrives as a value and not as an error.
    EXPECT_EQ(ran->status, 3);
    EXPECT_EQ(ran->stderr_text, "  first\n second \n");
    // The NUL is added as a char, because a literal "-e\0" would end at its NUL when turned into a
    // string. The expected bytes are two arguments: -e, then the script with its newlines intact.
    EXPECT_EQ(slurp(dir / "args"), std::string("-e") + '\0' + script + '\0');
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(CommandScriptRunner, StatusAndErrorTextReachTheKeywordBatchAndAMissingProgramFailsToStart) {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const std::vector<platform::KeywordEdit> edits = {{"AAAA/L0/001", {"Mallard"}, {}}};
    {
        platform::CommandScriptRunner ok(fake_osascript(dir.path(), "ok", 0, ""));
        EXPECT_TRUE(ap::write_keywords_batch(ok, edits));
        // The batch must hand over exactly the script that keyword_batch_script builds for the
        // same edits.
        EXPECT_EQ(slurp(dir / "args"), std::string("-e") + '\0' + ap::keyword_batch_script(edits) + '\0');
    }
    {
        // Surrounding white space goes; a byte that is no UTF-8 becomes U+FFFD.
        platform::CommandScriptRunner failing(fake_osascript(dir.path(), "failing", 1, "\\n 12:40: execution error \\377 (-1728)\\n\\n"));
        auto r = ap::write_keywords_batch(failing, edits);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "osascript keyword batch failed: 12:40: execution error \xEF\xBF\xBD (-1728)");
        // The library gets a null first argument, so this call has to work with the runner alone.
        // Its error names the asset, unlike that of the batch.
        auto shown = ap::PhotoKitPhotosLibrary(nullptr, std::make_shared<platform::CommandScriptRunner>(
                                                            fake_osascript(dir.path(), "spotlight", 1, "no such item\\n")))
                         .reveal_in_photos("AAAA/L0/001");
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error().to_string(), "osascript spotlight failed for AAAA/L0/001: no such item");
    }
    platform::CommandScriptRunner missing(dir / "not-there");
    auto r = ap::write_keywords_batch(missing, edits);
    ASSERT_FALSE(r);
    // No process ran here, so the message has the spawn prefix and the system's text for ENOENT
    // instead of captured standard error.
    EXPECT_EQ(r.error().to_string(), "osascript spawn: No such file or directory");
}

TEST(RecordingScriptRunner, KeepsEveryScriptAndAnswersWhatWasScriptedInOrder) {
    platform::RecordingScriptRunner runner;
    runner.script_outcome({1, "busy\n"});
    runner.script_start_error("no process slot");
    EXPECT_EQ(runner.run("one").value(), (platform::ScriptOutcome{1, "busy\n"}));
    auto second = runner.run("two");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "no process slot");
    // Both scripted answers are used up by now, so the third run gets a default ScriptOutcome.
    EXPECT_EQ(runner.run("three").value(), platform::ScriptOutcome{});
    // "two" is kept as well, although its start was scripted to fail.
    EXPECT_EQ(runner.scripts(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ManifestScriptRunner, AScriptOfAnotherShapeFailsAndChangesNothing) {
    quillo_test::TempDir dir;
    auto kit = platform::ManifestPhotoKit::load([&] {
        const auto p = dir / "m.json";
        std::ofstream(p) << R"({"assets": [{"id": "AAAA/L0/001", "keywords": ["Keep"]}]})";
        return p;
    }());
    ASSERT_TRUE(kit);
    platform::ManifestScriptRunner runner(*kit);
    // The script begins as one the generator wrote for a real edit, so the inserted line alone can
    // be the reason for the refusal.
    std::string script = ap::keyword_batch_script(std::vector<platform::KeywordEdit>{{"AAAA/L0/001", {"New"}, {}}});
    // One line changed: "do shell script" is nothing the edits write.
    script.insert(script.find("end tell"), "do shell script \"rm -rf /\"\n");
    auto ran = runner.run(script);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status, 1);
    // The edit that comes before the foreign line must not be applied either: the keywords in
    // memory stay as loaded and no state file appears.
    EXPECT_EQ((*kit)->keywords_of("AAAA/L0/001"), (std::vector<std::string>{"Keep"}));
    EXPECT_FALSE(fs::exists((*kit)->state_path()));
}

}  // namespace
