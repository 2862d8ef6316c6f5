/*
 * Exercises crash recovery built on a line journal, where S opens an item, D closes it and E ends
 * the scan. The fixture tests put a journal and a poison list on disk, pass a plan to
 * recover_apple_journal, then compare the filtered plan, the list, the database rows and the
 * captured stderr. Recovery consumes the old journal and hands back an open, empty one, so a later
 * recovery reads whatever was marked on that one. Two tests also drive AppleJournal directly, from
 * several threads and from a child process that is killed.
 */
#include "app/photos/apple_journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/analysis/skip_log.h"
#include "tests/app/analysis/ingest_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quillo_tauri::server;
using namespace quillo_tauri::server::apple_photos;

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the old content. The temporary stream is destroyed at the end of the statement, which
// flushes and closes the file before the code under test reads it.
void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<AppleAsset> plan_of(std::initializer_list<const char*> ids) {
    std::vector<AppleAsset> plan;
    for (const char* id : ids) {
        AppleAsset a;
        a.local_id = id;
        plan.push_back(std::move(a));
    }
    return plan;
}

std::vector<std::string> ids_of(const std::vector<AppleAsset>& plan) {
    std::vector<std::string> ids;
    for (const auto& a : plan) ids.push_back(a.local_id);
    return ids;
}

// Members are built in declaration order: home comes before the state opens, tmp before the state
// and data that take their paths from it, and state before db. Keep that order when adding
// members.
class AppleRecoveryTest : public ::testing::Test {
protected:
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    ServerState state = quillo_test::open_ingest_state(tmp.path());
    quillo_test::IngestDb db{state};
    fs::path data = tmp / "data";

    // An ofstream creates no folders, so without this step put() would write nothing, and
    // silently.
    void SetUp() override { fs::create_directories(data); }
    fs::path journal() const { return data / "apple_inflight.log"; }
    fs::path poison() const { return data / "apple_poison.txt"; }

    // Recovers with stderr captured.
    AppleRecovery recover(std::vector<AppleAsset> plan, std::string& err, std::string_view catalog = "Photos") {
        ::testing::internal::CaptureStderr();
        // The result is held in a local so that the capture ends before the return; the next call
        // to recover can then start a new one.
        auto r = recover_apple_journal(state, data, catalog, std::move(plan));
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }
};

TEST_F(AppleRecoveryTest, ACrashedScanPoisonsItsSuspectsAndLaterScansSkipThem) {
    // Both a and b are suspects: b was never closed, and a's D is the very last line. In the
    // killed-child test "first" is closed too, but another S follows its D and it is left alone.
    put(journal(), "S a\nS b\nD a\n");
    put(poison(), "z\nb\nz\n");  // unsorted, with a duplicate
    std::string err;
    // The quote in the catalog name checks that it reaches the database intact; the query below
    // doubles it, as SQL literals require.
    auto r = recover(plan_of({"a", "b", "c", "z"}), err, "it's mine");

    EXPECT_EQ(ids_of(r.plan), std::vector<std::string>{"c"});
    // Suspects {a, b} merged with the old {z, b, z} give three sorted, unique lines.
    EXPECT_EQ(slurp(poison()), "a\nb\nz\n");
    // The 2 counts this crash's suspects, including b, which was on the list already. The 3 in the
    // next message counts what left the plan: a, b and z.
    EXPECT_NE(err.find("[quillo] apple: 2 photo(s) ecartee(s) — elles etaient en cours lors d'un plantage PhotoKit\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[quillo] apple: 3 photo(s) ignoree(s) (liste noire PhotoKit, 3 au total)\n"),
              std::string::npos)
        << err;
    // SQL substr counts from 1, so position 4 of 'ap:a' gives 'a'. The C++ check further down uses
    // substr(3) for the same cut.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE catalog = 'it''s mine' AND reason = 'render_crash' "
                       "AND lr_id IN ('ap:a', 'ap:b') AND label = substr(lr_id, 4) AND detail IS NULL"),
              2);
    // z gets no row: an earlier list named it, not this journal.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips"), 2);
    auto mem = skip_log_snapshot(state);
    ASSERT_EQ(mem.entries.size(), 2u);
    EXPECT_EQ(mem.entries[0].label, "apple");
    EXPECT_EQ(mem.entries[0].path, mem.entries[0].lr_id.substr(3));

    // This scan's journal is fresh and empty.
    ASSERT_TRUE(r.journal->is_open());
    EXPECT_EQ(fs::file_size(journal()), 0u);

    // The next scan (this one ended normally) records nothing new but still
    // leaves the poisoned photos out.
    r.journal->mark("S", "c");
    r.journal->mark("D", "c");
    // Without the E line, c would be a suspect, its D being the last line.
    r.journal->mark_end();
    auto next = recover(plan_of({"a", "c", "d"}), err);
    EXPECT_EQ(ids_of(next.plan), (std::vector<std::string>{"c", "d"}));
    // Only a is both planned and poisoned, hence 1 ignored out of a list of 3.
    EXPECT_EQ(err, "[quillo] apple: 1 photo(s) ignoree(s) (liste noire PhotoKit, 3 au total)\n");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips"), 2);
    EXPECT_EQ(slurp(poison()), "a\nb\nz\n");
}

TEST_F(AppleRecoveryTest, NothingToRecover) {
    struct Case {
        const char* name;
        std::optional<std::string> journal;  // none: no file
    } cases[] = {
        {"ended normally", "S a\nD a\nE\n"},
        {"empty journal without end", ""},
        {"no journal", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.journal) put(journal(), *c.journal);
        std::string err;
        auto r = recover(plan_of({"a", "b"}), err);
        EXPECT_EQ(ids_of(r.plan), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(err, "");
        EXPECT_FALSE(fs::exists(poison()));
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips"), 0);
        EXPECT_TRUE(r.journal->is_open());
        EXPECT_EQ(fs::file_size(journal()), 0u);
        r.journal->close();
        // Recovery has just created this file, so it must go for the "no journal" case to start
        // with none.
        fs::remove(journal());
    }
}

TEST_F(AppleRecoveryTest, AListThatCannotBeReadIsNeverReplaced) {
    // A list that is there but unreadable (here a link that loops) keeps
    // what it holds: rewriting it from an empty read would drop every photo
    // poisoned before.
    fs::create_symlink("apple_poison.txt", poison());
    put(journal(), "S a\n");
    std::string err;
    auto r = recover(plan_of({"a", "b"}), err);
    // is_symlink looks at the link itself without following it, so a regular file put in its place
    // would fail here.
    EXPECT_TRUE(fs::is_symlink(poison()));
    // The suspect is still recorded; with no readable list it stays planned.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE lr_id = 'ap:a' AND reason = 'render_crash'"), 1);
    EXPECT_EQ(ids_of(r.plan), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fs::file_size(journal()), 0u);
}

TEST_F(AppleRecoveryTest, AListThatCannotBeWrittenStillRecordsTheSuspects) {
    fs::create_directories(poison());  // a folder where the list should be
    // Two suspects again: a is still open and b's D comes last.
    put(journal(), "S a\nS b\nD b\n");
    std::string err;
    auto r = recover(plan_of({"a", "b", "c"}), err);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'render_crash'"), 2);
    EXPECT_EQ(ids_of(r.plan), (std::vector<std::string>{"a", "b", "c"}));
    // The journal was still consumed: the next scan does not report them again.
    r.journal->mark_end();
    recover(plan_of({"a"}), err);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips"), 2);
}

TEST(AppleJournalFile, WorkersWriteWholeLinesAndTheEndCloses) {
    quillo_test::TempDir tmp;
    const auto path = tmp / "apple_inflight.log";
    // The umask belongs to the whole process. 022 makes the expected mode 0644 whatever the
    // caller's setting, and the old value returns before an assertion can leave the test.
    const mode_t old = ::umask(022);
    AppleJournal j(path);
    ::umask(old);
    ASSERT_TRUE(j.is_open());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    constexpr int kWorkers = 8, kEach = 200;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                const auto id = fmt::format("w{}-asset-{}/L0/001", w, i);
                j.mark("S", id);
                j.mark("D", id);
            }
        });
    // Joining first guarantees that no worker writes after E, and that none still uses j, which
    // they hold by reference.
    for (auto& t : workers) t.join();
    j.mark_end();
    EXPECT_FALSE(j.is_open());
    j.mark("S", "after-end");  // dropped

    std::istringstream in(slurp(path));
    std::map<std::string, int> open;
    std::string line, last;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        last = line;
        // E has one character, so the substr(2) below would throw on it.
        if (line == "E") continue;
        ASSERT_TRUE(line.starts_with("S w") || line.starts_with("D w")) << line;
        // Each S adds 1 and each D takes 1 away, so a lost or torn line leaves some id off zero.
        open[line.substr(2)] += line[0] == 'S' ? 1 : -1;
    }
    // 8 workers times 200 ids times 2 lines is 3200, plus E. The mark made after the end would
    // make it 3202.
    EXPECT_EQ(lines, kWorkers * kEach * 2 + 1);
    EXPECT_EQ(last, "E");
    for (const auto& [id, n] : open) EXPECT_EQ(n, 0) << id;

    // A journal that cannot be opened drops every line quietly.
    AppleJournal none(tmp / "missing" / "apple_inflight.log");
    EXPECT_FALSE(none.is_open());
    none.mark("S", "x");
    none.mark_end();
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST_F(AppleRecoveryTest, TheJournalSurvivesTheProcessDyingMidRender) {
    // A child process opens the journal as a scan would, starts two renders,
    // finishes one and is killed: the next scan poisons what it was doing.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        AppleJournal j(journal());
        // SIGKILL runs no destructor and flushes no buffer, so these lines survive only if mark()
        // has already handed them to the system.
        j.mark("S", "first");
        j.mark("S", "second");
        j.mark("D", "first");
        j.mark("S", "third");
        ::raise(SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells death by signal from the _exit(0) fallback, and the wait before it ensures the child
    // has finished writing.
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string err;
    auto r = recover(plan_of({"first", "second", "third", "fourth"}), err);
    EXPECT_EQ(slurp(poison()), "second\nthird\n");
    EXPECT_EQ(ids_of(r.plan), (std::vector<std::string>{"first", "fourth"}));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM analysis_skips WHERE reason = 'render_crash'"), 2);
}

}  // namespace
