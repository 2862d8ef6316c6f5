// Rendering through the helper child: the built program started with
// "--photokit-helper" over the manifest stand-in, its wire format read by
// the parent, and the watchdog.
#include "app/photos/apple_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <thread>

#include "tests/app/photos/photos_standin.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace helper = quillo_tauri::server::apple_helper;
using nlohmann::json;
using quillo_tauri::server::apple_photos::PhotoKitAccess;
using quillo_tauri::server::apple_photos::Rendered;

std::string quillo_exe() { return std::string(QUILLO_BIN_DIR) + "/quillo"; }

// Keys in extra replace the defaults, so {"width", 1200} overrides 1600, and new ones such as
// "crash" are added.
json asset(std::string id, json extra = json::object()) {
    json a = {{"id", std::move(id)}, {"width", 1600}, {"height", 1067}};
    a.update(extra);
    return a;
}

// A reader over bytes handed out in small pieces, as a pipe would.
struct Stream {
    std::string bytes;
    std::size_t at = 0;
    std::vector<std::string> stray;
    // At most 7 bytes per call, so marker, header and pixels are all split across reads. Once the
    // bytes are used up n is 0, which the reader takes as the end of the pipe. Both callbacks hold
    // this, so a Stream must stay where it was built.
    helper::ReplyReader reader{[this](std::uint8_t* buf, std::size_t len) -> long {
                                   const std::size_t n = std::min({len, bytes.size() - at, std::size_t{7}});
                                   std::memcpy(buf, bytes.data() + at, n);
                                   at += n;
                                   return static_cast<long>(n);
                               },
                               [this](std::string_view s) { stray.emplace_back(s); }};
    explicit Stream(std::string b) : bytes(std::move(b)) {}
};

TEST(HelperWire, ParentReadsRepliesAndRefusesWhatItCannotTrust) {
    const std::string m(helper::kMarker);
    struct Case {
        std::string name;
        std::string stream;
        std::string error;  // empty: a reply is expected
    };
    // A frame's len has to be w × h × 4: 2 × 1 gives 8, the letters ABCDEFGH. 16385 × 1 gives
    // 65540, which is what that row announces, so it is refused for its side alone. The rows with
    // a bad size carry no pixels, yet their error is not the one for a short read: the size is
    // checked before any pixel is read, and a len of 4000000000 is never waited for. A "degraded"
    // of the wrong type does no harm.
    for (const Case& c : std::vector<Case>{
             {"frame", m + R"({"kind":"frame","w":2,"h":1,"len":8,"in_cloud":true})" + "\nABCDEFGH", ""},
             {"unavailable", m + R"({"kind":"unavailable","in_cloud":true,"degraded":"yes"})" + "\n", ""},
             {"error", m + R"({"kind":"error","msg":"apple: no image"})" + "\n", "helper: apple: no image"},
             {"error without msg", m + R"({"kind":"error"})" + "\n", "helper: ?"},
             {"unreadable request", m + R"({"err":"requete illisible: x"})" + "\n",
              R"(reponse de helper inattendue: {"err":"requete illisible: x"})"},
             {"other kind", m + R"({"kind":5})" + "\n", R"(reponse de helper inattendue: {"kind":5})"},
             {"end before reply", "just a log line\n", "helper PhotoKit mort (tube ferme)"},
             {"len 0 with a size", m + R"({"kind":"frame","w":2,"h":2,"len":0,"in_cloud":false})" + "\n",
              "helper: bad frame size 2x2 len 0"},
             {"len past the size", m + R"({"kind":"frame","w":2,"h":2,"len":4000000000,"in_cloud":false})" + "\n",
              "helper: bad frame size 2x2 len 4000000000"},
             {"side too large", m + R"({"kind":"frame","w":16385,"h":1,"len":65540,"in_cloud":false})" + "\n",
              "helper: bad frame size 16385x1 len 65540"},
             {"no size", m + R"({"kind":"frame","len":0})" + "\n", "helper: bad frame size 0x0 len 0"},
             {"end inside the pixels", m + R"({"kind":"frame","w":2,"h":1,"len":8,"in_cloud":false})" + "\nABC",
              "failed to fill whole buffer"},
         }) {
        Stream s(c.stream);
        auto r = s.reader.next();
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
    }
    // A marker alone is JSON that does not parse.
    Stream bare(m + "\n");
    auto r = bare.reader.next();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("parse"), std::string::npos) << r.error().to_string();

    // Stray lines are passed on without their trailing white space; blank
    // ones are not; the frame's pixels are read exactly.
    Stream mixed("log one  \n\n   \n" + m + R"({"kind":"frame","w":1,"h":1,"len":4,"in_cloud":false})" +
                 "\nWXYZ" + m + R"({"kind":"unavailable"})" + "\n");
    auto f = mixed.reader.next();
    ASSERT_TRUE(f && f->frame());
    // The next marker follows WXYZ with no line break, so reading one byte too many or too few
    // would spoil the second reply as well.
    EXPECT_EQ(std::string(f->frame()->rgba.begin(), f->frame()->rgba.end()), "WXYZ");
    auto u = mixed.reader.next();
    ASSERT_TRUE(u && u->unavailable());
    // This reply has no in_cloud, which reads as false.
    EXPECT_FALSE(u->unavailable()->in_cloud);
    EXPECT_EQ(mixed.stray, std::vector<std::string>{"log one"});
}

TEST(HelperWire, ChildReadsRequestsLeniently) {
    struct Case {
        std::string line;
        helper::Request want;
    };
    // A missing field or one of the wrong kind falls back to its default: empty id, target 800,
    // analyse false. So -5 and 12.5 both give 800, and an array, though valid JSON, gives all
    // three defaults.
    for (const Case& c : std::vector<Case>{
             {R"({"id":"A/L0/001","target":640,"analyse":true})", {"A/L0/001", 640, true}},
             {"{}", {"", 800, false}},
             {R"({"target":-5})", {"", 800, false}},
             {R"({"target":12.5})", {"", 800, false}},
             {R"({"target":"800","analyse":"yes"})", {"", 800, false}},
             {R"([1,2])", {"", 800, false}},
             {R"({"id":"x"}   )", {"x", 800, false}},
         }) {
        auto r = helper::parse_request(c.line);
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ(r->id, c.want.id) << c.line;
        EXPECT_EQ(r->target, c.want.target) << c.line;
        EXPECT_EQ(r->analyse, c.want.analyse) << c.line;
    }
    // Only a line that is not one whole JSON value is refused. White space after the value was
    // accepted above; a further word is not.
    for (const char* bad : {"not json", R"({"id":"x"} trailing)", R"({"id":)"})
        EXPECT_FALSE(helper::parse_request(bad)) << bad;
    // The quote in the id is escaped, and the fields come in the order id, target, analyse.
    EXPECT_EQ(helper::request_line({"a\"b", 800, false}), R"({"id":"a\"b","target":800,"analyse":false})");
}

// The child run directly: a whole input, the whole output it wrote.
std::optional<std::string> run_child_on(const fs::path& dir, const std::string& input) {
    // The input comes from a file, so the child meets the end of input right after the last line
    // and nobody has to close a pipe.
    const auto in = dir / "requests";
    std::ofstream(in) << input;
    // exec puts the child in the shell's place, so the exit status is the child's own. The paths
    // go in as $0 and $1, which spares them any quoting inside the script.
    return quillo_test::command_output(
        {"sh", "-c", "exec \"$0\" --photokit-helper < \"$1\"", quillo_exe(), in.string()});
}

TEST(HelperChild, AnswersEveryLineAndStopsAtTheEndOfInput) {
    quillo_test::TempDir dir;
    const auto manifest = quillo_test::write_manifest(dir.path(), json{{"assets", {asset("ok/L0/001")}}});
    quillo_test::ScopedEnv env("QUILLO_PHOTOS_STANDIN", manifest.c_str());
    const std::string m(helper::kMarker);
    // Six lines go in and four replies come out: the empty line and the one of spaces get none.
    auto out = run_child_on(dir.path(), "\n   \nnot json\n{}\n" + std::string(R"({"id":"a\"b\nc"})") + "\n" +
                                            R"({"id":"ok/L0/001","target":100,"analyse":false})" + "\n");
    ASSERT_TRUE(out) << "the child did not exit with 0";
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Exactly four lines are cut off. Behind the fourth come raw pixels, which may hold line-break
    // bytes of their own, so the whole output cannot be split into lines.
    for (int i = 0; i < 4; ++i) {
        const auto nl = out->find('\n', at);
        ASSERT_NE(nl, std::string::npos) << *out;
        lines.push_back(out->substr(at, nl - at));
        at = nl + 1;
    }
    EXPECT_TRUE(lines[0].starts_with(m + R"({"err":"requete illisible: )")) << lines[0];
    // "{}" asks for an empty id, hence the two spaces.
    EXPECT_EQ(lines[1], m + R"({"kind":"error","msg":"apple: asset  not found"})");
    // The quote in the id becomes an apostrophe and the line break a space, so the message stays
    // within its one line.
    EXPECT_EQ(lines[2], m + R"({"kind":"error","msg":"apple: asset a'b c not found"})");
    // 1600 × 1067 scaled to a longer side of 100 gives a height of 66.7, rounded to 67; 100 × 67 ×
    // 4 = 26800 bytes.
    EXPECT_EQ(lines[3], m + R"({"kind":"frame","w":100,"h":67,"len":26800,"in_cloud":false})");
    // The pixels are the last thing written: no line break or log text follows them.
    EXPECT_EQ(out->size() - at, 26800u);
}

TEST(HelperChild, ProbeModePrintsOneLineAndExitsZero) {
    quillo_test::TempDir dir;
    {
        // Cleared on purpose, as the variable could be set in the environment the tests run in.
        quillo_test::ScopedEnv none("QUILLO_PHOTOS_STANDIN", nullptr);
        auto out = quillo_test::command_output({quillo_exe(), "--photokit-probe"});
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, "{\"status\":1,\"assets\":0,\"render\":\"aucun actif\"}\n");
    }
    const auto manifest = quillo_test::write_manifest(
        dir.path(), json{{"status", 3}, {"assets", {asset("ok/L0/001"), asset("b/L0/001")}}});
    quillo_test::ScopedEnv env("QUILLO_PHOTOS_STANDIN", manifest.c_str());
    auto out = quillo_test::command_output({quillo_exe(), "--photokit-probe"});
    ASSERT_TRUE(out);
    // 1600 × 1067 at 800 gives a height of 533.5, rounded up to 534.
    EXPECT_EQ(*out, "{\"status\":3,\"assets\":2,\"render\":\"800x534\"}\n");
}

// Children of this process left as zombies.
int zombies() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        // Entries of /proc that are not processes, and processes that ended since the listing,
        // give no line here.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself hold spaces or ")", so the last
        // ")" is the one to look for. In "12 (a) b) Z 7" the text two places after it is "Z 7":
        // state and parent pid.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state == 'Z') ++n;
    }
    return n;
}

// Gives its tests one manifest with two assets that render and four that fail in different ways:
// an error, an unavailable cloud asset, a crash and a hang. env_ is declared after dir_ and so is
// destroyed first: the variable is restored before the folder it points into is removed.
class HelperParent : public ::testing::Test {
protected:
    void SetUp() override {
        manifest_ = quillo_test::write_manifest(
            dir_.path(), json{{"assets",
                               {asset("ok/L0/001"), asset("b/L0/001", {{"width", 1200}, {"height", 1800}}),
                                asset("cloud/L0/001", {{"error", true}}),
                                asset("icloud/L0/001", {{"cloud_fails", true}}),
                                asset("crash/L0/001", {{"crash", true}}), asset("hang/L0/001", {{"hang", true}})}}});
        env_ = std::make_unique<quillo_test::ScopedEnv>("QUILLO_PHOTOS_STANDIN", manifest_.c_str());
        // Only the watchdog test arms a short watchdog: a two-second one
        // would also kill a fresh child still starting on a loaded machine
        // (ages count in whole seconds, so after just over one).
        watchdog_after(120);
    }
    // Replaces the settings as a whole, so a test can call it again to override the 120 seconds
    // from SetUp. The program path and the 200 ms tick have to be given each time.
    void watchdog_after(int seconds) {
        helper::HelperSettings s;
        s.exe = quillo_exe();
        s.tick = std::chrono::milliseconds(200);
        s.kill_after_s = seconds;
        helper::set_helper_settings_for_tests(s);
    }
    quillo_test::TempDir dir_;
    fs::path manifest_;
    std::unique_ptr<quillo_test::ScopedEnv> env_;
};

TEST_F(HelperParent, FramesEqualTheInProcessRenderAndFailuresReplaceTheChild) {
    // Renders in this process from the same manifest, as the reference for what comes through the
    // pipe.
    PhotoKitAccess local(quillo_tauri::platform::make_photokit());
    // Covers a landscape and a portrait asset, a reduced and a full size, and both values of
    // analyse.
    for (const auto& [id, side, analyse] : std::vector<std::tuple<std::string, std::uint32_t, bool>>{
             {"ok/L0/001", 800, false}, {"b/L0/001", 480, true}, {"ok/L0/001", 1600, true}}) {
        auto remote = helper::render(id, side, analyse);
        auto here = local.render_rgba(id, side, analyse);
        ASSERT_TRUE(remote && remote->frame()) << id << ": " << (remote ? "" : remote.error().to_string());
        ASSERT_TRUE(here && here->frame());
        EXPECT_EQ(remote->frame()->width, here->frame()->width);
        EXPECT_EQ(remote->frame()->height, here->frame()->height);
        EXPECT_TRUE(remote->frame()->rgba == here->frame()->rgba) << id << " at " << side;
    }
    // Taken after three good renders, to be compared with the pid after each kind of failure.
    const int first = helper::helper_pid_for_tests();
    ASSERT_GT(first, 0);

    // "unavailable": the same child goes on.
    auto u = helper::render("icloud/L0/001", 800, false);
    ASSERT_TRUE(u && u->unavailable());
    EXPECT_TRUE(u->unavailable()->in_cloud);
    EXPECT_EQ(helper::helper_pid_for_tests(), first);

    // "error": the child is killed and reaped; the next call starts another.
    auto e = helper::render("cloud/L0/001", 800, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "helper: apple: no image rendered for cloud/L0/001");
    // 0 means that no child is held. It is gone when render returns, not only at the next call.
    EXPECT_EQ(helper::helper_pid_for_tests(), 0);
    EXPECT_EQ(zombies(), 0);
    ASSERT_TRUE(helper::render("ok/L0/001", 800, false));
    const int second = helper::helper_pid_for_tests();
    EXPECT_NE(second, first);

    // A crashing render takes only the child down.
    auto c = helper::render("crash/L0/001", 800, false);
    ASSERT_FALSE(c);
    // The same error as a stream that ends before a reply: the parent sees only the closed pipe,
    // not the cause.
    EXPECT_EQ(c.error().to_string(), "helper PhotoKit mort (tube ferme)");
    EXPECT_EQ(zombies(), 0);
    ASSERT_TRUE(helper::render("ok/L0/001", 800, false));
    EXPECT_NE(helper::helper_pid_for_tests(), second);
}

TEST_F(HelperParent, WatchdogEndsAHangingRequest) {
    watchdog_after(2);
    // Starts the child beforehand, so that the time measured below is the hanging request and not
    // the program's start.
    ASSERT_TRUE(helper::render("ok/L0/001", 800, false));
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    auto h = helper::render("hang/L0/001", 800, false);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Taken before the first assertion, since an assertion that returned early would leave stderr
    // captured for later tests.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(), "helper PhotoKit mort (tube ferme)");
    EXPECT_NE(err.find("[quillo] helper PhotoKit fige depuis "), std::string::npos) << err;
    // One second, not two: with whole-second ages a request begun at 10.9 has an age of 2 when the
    // clock reaches 12.0, after 1.1 seconds.
    EXPECT_GE(took, std::chrono::seconds(1));
    // Back to 0 although the request failed, so no request is marked as running any more.
    EXPECT_EQ(helper::REQ_STARTED.load(), 0u);
    EXPECT_EQ(zombies(), 0);
    // The watchdog never touches a child with nothing in flight.
    ASSERT_TRUE(helper::render("ok/L0/001", 800, false));
    const int pid = helper::helper_pid_for_tests();
    // Well past the two-second limit and some 17 ticks long, so a watchdog that counted idle time
    // would strike here.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(helper::helper_pid_for_tests(), pid);
    auto again = helper::render("ok/L0/001", 800, false);
    EXPECT_TRUE(again) << again.error().to_string();
    // Checked again after a render: a child that had died while idle could still have its old pid
    // on record until it was next used.
    EXPECT_EQ(helper::helper_pid_for_tests(), pid);
}

TEST_F(HelperParent, ChildKilledDuringFrameTransfersFailsOnlyThatRequest) {
    // Only this test's own kills may end a child.
    std::mt19937 rng(55);
    // Microseconds: the kill may come at once or up to 4 ms later, so that it falls at different
    // points of a transfer.
    std::uniform_int_distribution<int> delay_us(0, 4000);
    int killed = 0;
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(helper::render("ok/L0/001", 1600, false));  // a child is running
        const int pid = helper::CHILD_PID.load();
        ASSERT_GT(pid, 0);
        const int wait = delay_us(rng);
        // The pid is copied in before any further render, so the thread can only strike this child
        // and not its replacement.
        std::thread killer([pid, wait] {
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
            ::kill(pid, SIGKILL);
        });
        // Frames of 1,600 × 1,067 until the kill lands in one of them.
        bool failed = false;
        // Stops at the first failed render. The limit of 200 frames keeps a kill that goes
        // unnoticed from looping without end.
        for (int i = 0; i < 200 && !failed; ++i) {
            auto r = helper::render("ok/L0/001", 1600, false);
            failed = !r;
            if (r) {
                ASSERT_TRUE(r->frame());
                // A frame cut short must come back as an error: a successful one has all 6,828,800
                // bytes.
                ASSERT_EQ(r->frame()->rgba.size(), 1600u * 1067u * 4u);
            }
        }
        // Waits until the kill has been sent, so the render below cannot meet a kill that is still
        // to come.
        killer.join();
        if (failed) ++killed;
        EXPECT_EQ(zombies(), 0) << round;
        // A single failed call is the whole cost: the next one has to start a new child and
        // succeed.
        auto next = helper::render("ok/L0/001", 1600, false);
        ASSERT_TRUE(next) << round << ": " << next.error().to_string();
        EXPECT_NE(helper::CHILD_PID.load(), pid);
    }
    // Each round's kill must have shown up as a failed render; a round in which all 200 frames
    // succeeded would make this less than 10.
    EXPECT_EQ(killed, 10);
}

}  // namespace
