#include "app/platform/script_runner.h"
#include "app/platform/child_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/platform/launcher.h"
#include "app/platform/photokit.h"

extern char** environ;

namespace quillo_tauri::platform {

namespace {

using quillo_core::Result;

std::string system_error(int err) { return std::strerror(err); }

// The literal starting at `pos` (a double quote): its text, with `pos` moved
// past the closing quote; none when it is not a well-formed literal.
std::optional<std::string> scan_literal(std::string_view s, std::size_t& pos) {
    // `pos` moves only on success. For the text `"a\"b" x` with `pos` 0 the result is `a"b` and
    // `pos` becomes 6, just past the closing quote.
    if (pos >= s.size() || s[pos] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\') {
            // A backslash at the very end has nothing to escape, so the literal is unfinished.
            // Otherwise the next character is taken as it stands, whichever it is: `\n` gives the
            // letter n.
            if (i + 1 >= s.size()) return std::nullopt;
            out.push_back(s[++i]);
        } else if (c == '"') {
            pos = i + 1;
            return out;
        } else {
            out.push_back(c);
        }
    }
    return std::nullopt;
}

// `line` is `prefix`, one literal, then `suffix`: the literal's text.
std::optional<std::string> literal_between(std::string_view line, std::string_view prefix, std::string_view suffix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    std::size_t pos = prefix.size();
    auto text = scan_literal(line, pos);
    // The rest must equal the suffix exactly, so an empty suffix means the literal has to end the
    // line.
    if (!text || line.substr(pos) != suffix) return std::nullopt;
    return text;
}

// The views point into `script`, which must outlive them. A final newline adds no empty line
// ("a\nb\n" gives two lines), but empty lines in between are kept and will fail the matching.
std::vector<std::string_view> lines_of(std::string_view script) {
    std::vector<std::string_view> out;
    while (!script.empty()) {
        auto nl = script.find('\n');
        out.push_back(script.substr(0, nl));
        if (nl == std::string_view::npos) break;
        script.remove_prefix(nl + 1);
    }
    return out;
}

ScriptOutcome script_error(std::string text) { return ScriptOutcome{1, std::move(text) + "\n"}; }

// One item's edit as the keyword script states it.
struct ScriptEdit {
    std::string item;
    struct Step {
        bool add;
        std::string keyword;
    };
    // Kept in script order, since removing and then adding a keyword ends differently from adding
    // and then removing it.
    std::vector<Step> steps;
};

constexpr std::string_view kPrelude[] = {
    "on removeFromList(theList, theItem)",
    "set newList to {}",
    "repeat with x in theList",
    "if (x as text) is not (theItem as text) then set end of newList to (x as text)",
    "end repeat",
    "return newList",
    "end removeFromList",
    "tell application \"Photos\"",
};

// The edits of a keyword batch script; none when the script has another shape.
std::optional<std::vector<ScriptEdit>> parse_keyword_batch(std::string_view script) {
    auto lines = lines_of(script);
    // Eight prelude lines and the closing "end tell" make nine at least. Exactly nine is a valid
    // batch without edits, which returns an empty list rather than none.
    if (lines.size() < std::size(kPrelude) + 1) return std::nullopt;
    for (std::size_t i = 0; i < std::size(kPrelude); ++i)
        if (lines[i] != kPrelude[i]) return std::nullopt;
    if (lines.back() != "end tell") return std::nullopt;
    std::vector<ScriptEdit> edits;
    std::size_t i = std::size(kPrelude);
    const std::size_t end = lines.size() - 1;
    // Consumes the line even when it does not match; that does no harm because every mismatch
    // gives up the whole parse. The `i < end` test keeps the final "end tell" from being taken as
    // part of an item.
    auto expect = [&](std::string_view want) { return i < end && lines[i++] == want; };
    while (i < end) {
        if (!expect("try")) return std::nullopt;
        if (i >= end) return std::nullopt;
        auto item = literal_between(lines[i++], "set targetItem to media item id ", "");
        if (!item) return std::nullopt;
        ScriptEdit edit{std::move(*item), {}};
        if (!expect("set curKw to keywords of targetItem") || !expect("if curKw is missing value then set curKw to {}") ||
            !expect("set curKw to curKw as list"))
            return std::nullopt;
        // Stops at the closing "set keywords" line without consuming it, so the check after the
        // loop does. Running out of lines also ends the loop, and that same check then fails.
        while (i < end && lines[i] != "set keywords of targetItem to curKw") {
            std::string_view line = lines[i++];
            if (auto kw = literal_between(line, "set curKw to my removeFromList(curKw, ", ")")) {
                edit.steps.push_back({false, std::move(*kw)});
                continue;
            }
            if (!line.starts_with("if ")) return std::nullopt;
            // Skips the three characters of "if ".
            std::size_t pos = 3;
            auto first = scan_literal(line, pos);
            if (!first) return std::nullopt;
            auto second = literal_between(line.substr(pos), " is not in curKw then set curKw to curKw & {", "}");
            // An addition names its keyword twice, in the test and in the list, as in `if "a" is
            // not in curKw then set curKw to curKw & {"a"}`. Two different keywords are no shape
            // this parser can express as one step.
            if (!second || *first != *second) return std::nullopt;
            edit.steps.push_back({true, std::move(*first)});
        }
        if (!expect("set keywords of targetItem to curKw") || !expect("end try")) return std::nullopt;
        edits.push_back(std::move(edit));
    }
    return edits;
}

// The item a spotlight script shows; none for another shape.
std::optional<std::string> parse_spotlight(std::string_view script) {
    auto lines = lines_of(script);
    if (lines.size() != 4 || lines[0] != "tell application \"Photos\"" || lines[1] != "activate" ||
        lines[3] != "end tell")
        return std::nullopt;
    return literal_between(lines[2], "spotlight media item id ", "");
}

}  // namespace

std::optional<std::string> parse_script_string(std::string_view literal) {
    std::size_t pos = 0;
    auto text = scan_literal(literal, pos);
    // Text after the closing quote is refused, even a single space.
    if (!text || pos != literal.size()) return std::nullopt;
    return text;
}

// --- unavailable ----------------------------------------------------------------

Result<ScriptOutcome> UnavailableScriptRunner::run(const std::string&) { return quillo_core::fail("{}", kNoScriptRunner); }

// --- a real command -------------------------------------------------------------

Result<ScriptOutcome> CommandScriptRunner::run(const std::string& script) {
    int err_pipe[2];
    // Close-on-exec keeps both ends out of other children started meanwhile; one holding the write
    // end would delay the end of file the read loop waits for. The dup2 onto descriptor 2 below
    // gives this child a copy without the flag.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return quillo_core::fail("{}", system_error(errno));
    ChildSpawn child;
    posix_spawn_file_actions_addopen(child.actions(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(child.actions(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(child.actions(), err_pipe[1], 2);
    const std::string program = program_.string();
    std::string dash_e = "-e";
    std::string text = script;
    char* argv[] = {const_cast<char*>(program.c_str()), dash_e.data(), text.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error instead of setting errno. The parent's write end is closed
    // straight after, started or not, since the read loop would never see end of file while it
    // stays open.
    const int rc = ::posix_spawn(&pid, program.c_str(), child.file_actions(), child.attributes(), argv, environ);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(err_pipe[0]);
        return quillo_core::fail("{}", system_error(rc));
    }
    ScriptOutcome out;
    char buf[4096];
    // Drained before waiting: a child that fills the pipe would block on its write while the
    // parent blocked in waitpid. The loop ends when the last copy of the write end is closed, so a
    // descendant that keeps standard error open prolongs the run.
    for (;;) {
        const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
        if (n > 0) {
            out.stderr_text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(err_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return quillo_core::fail("{}", system_error(errno));
    }
    // A run ended by a signal counts as failed, like a shell's 128 + signal.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return out;
}

// --- recorder -------------------------------------------------------------------

Result<ScriptOutcome> RecordingScriptRunner::run(const std::string& script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
    if (next_.empty()) return ScriptOutcome{};
    Next n = std::move(next_.front());
    next_.erase(next_.begin());
    // An empty outcome marks an entry queued by `script_start_error`.
    if (!n.outcome) return quillo_core::fail("{}", n.start_error);
    return *n.outcome;
}

void RecordingScriptRunner::script_outcome(ScriptOutcome outcome) {
    std::lock_guard lock(mu_);
    next_.push_back(Next{std::move(outcome), {}});
}

void RecordingScriptRunner::script_start_error(std::string error) {
    std::lock_guard lock(mu_);
    next_.push_back(Next{std::nullopt, std::move(error)});
}

std::vector<std::string> RecordingScriptRunner::scripts() const {
    std::lock_guard lock(mu_);
    return scripts_;
}

// --- the stand-in library's runner ----------------------------------------------

Result<ScriptOutcome> ManifestScriptRunner::run(const std::string& script) {
    {
        // The lock covers only the list of scripts and is released before the library is called.
        std::lock_guard lock(mu_);
        scripts_.push_back(script);
    }
    // Asked before any parsing, so a failing run changes nothing, yet its script has already been
    // kept.
    if (library_->take_script_failure()) return script_error("execution error: Photos is not responding. (-1712)");
    if (auto edits = parse_keyword_batch(script)) {
        for (const auto& e : *edits) {
            // The item's "try" block: an unknown item is skipped.
            auto kw = library_->keywords_of(e.item);
            if (!kw) continue;
            for (const auto& step : e.steps) {
                if (step.add) {
                    // An addition already present is skipped, like the script's own "is not in"
                    // test, while a removal drops every equal entry. The list goes back to the
                    // library once, after all steps of the item.
                    if (std::find(kw->begin(), kw->end(), step.keyword) == kw->end()) kw->push_back(step.keyword);
                } else {
                    std::erase(*kw, step.keyword);
                }
            }
            (void)library_->set_keywords(e.item, std::move(*kw));
        }
        return ScriptOutcome{};
    }
    if (auto item = parse_spotlight(script)) {
        if (library_->spotlight(*item)) return ScriptOutcome{};
        return script_error("execution error: Photos got an error: Can't get media item id \"" + *item +
                            "\". (-1728)");
    }
    return script_error("syntax error: the script is not one this library understands. (-2741)");
}

std::vector<std::string> ManifestScriptRunner::scripts() const {
    std::lock_guard lock(mu_);
    return scripts_;
}

std::shared_ptr<ScriptRunner> make_script_runner() {
    // PATH is searched here only; the runner keeps the path found for all its runs.
    if (auto program = find_program("osascript")) return std::make_shared<CommandScriptRunner>(*program);
    return std::make_shared<UnavailableScriptRunner>();
}

}  // namespace quillo_tauri::platform
