// The liveness watch's state machine over an injected clock: the lines it
// writes and the stall level it raises, tick after tick.
#include "app/bridge/lr_liveness.h"

#include "app/platform/lightroom.h"

namespace {

namespace br = quillo_tauri::server::bridge;
using quillo_tauri::platform::LrProbe;
using Kind = br::LivenessState::Kind;
using br::ProcessSeen;

// Base of the injected clock. Tests give times as seconds since this base, so at(10) ticks at
// 1'800'000'010. Since it is far from zero, an absolute time is not mistaken for the 0 that means
// no poll.
constexpr std::uint64_t kStart = 1'800'000'000;

// These texts are compared whole, so a change of wording in the watch has to be made here too. A
// process that is gone gives this cause even while the poller still polls.
const std::string kQuit = "Lightroom has quit";
// Expected while polls are fresh and the process is running or unknown; with the process gone,
// kQuit takes precedence.
const std::string kHeartbeatTask = "the plugin's HEARTBEAT TASK stopped while its ActionPoller still polls";
const std::string kNoneTalk =
    "Lightroom runs but none of the plugin's tasks talk (plugin disabled, App Nap / power throttling, or Lightroom's "
    "main thread busy or frozen)";
// Expected when neither task talks and the probe answered unknown, so no statement about Lightroom
// itself is possible.
const std::string kUnchecked = "Lightroom's process could not be checked";
const std::string kLevel0 = "Lightroom plugin: stall banner cleared";
const std::string kLevel1 =
    "Lightroom plugin: automatic recovery failed \u2014 showing \u00ab Lightroom ne r\u00e9pond plus \u00bb to the user";
const std::string kLevel2 =
    "Lightroom plugin: installed, Lightroom running, never heard \u2014 showing \u00ab le plug-in ne s'est pas "
    "connect\u00e9 \u00bb to the user";

// Builds the whole expected line. The ages come in as finished text, such as "30s ago" or kNever,
// so a test spells out the format and does not compute it the way the watch does.
std::string silent(const std::string& heartbeat, const std::string& poll, const std::string& process,
                   const std::string& cause) {
    return "Lightroom plugin silent: last heartbeat " + heartbeat + ", last ActionPoller poll " + poll +
           ", Lightroom process " + process + " \u2014 " + cause;
}
const std::string kNever = "never since Quillo started";

// One watch, ticked at chosen times since its start.
struct Watch {
    // Carries the previous state from tick to tick, so the ticks of one scenario must share one
    // Watch. Its start time is what silence is counted from when no heartbeat came.
    br::WatchMemory memory{kStart};
    // The level the tick raises or clears: 0 for no banner, 1 for a plug-in that fell silent, 2
    // for one that was not heard at all.
    std::atomic<std::uint8_t> stalled{0};
    std::optional<std::uint64_t> heartbeat;  // absolute
    std::uint64_t poll = 0;                  // absolute, 0 none
    LrProbe probe = LrProbe::not_running;
    bool installed = true;
    // Counts the probe calls made by the ticks, which lets a test show that no probe is made while
    // heartbeats are fresh.
    int probes = 0;

    // Runs one tick with the fields as they stand now and returns the lines it wrote. Tests change
    // heartbeat, poll, probe or installed between calls and pass rising times; no real time goes
    // by.
    std::vector<std::string> at(std::uint64_t since_start) {
        br::TickInputs in;
        in.now = kStart + since_start;
        in.last_heartbeat = heartbeat;
        in.last_poll_at = poll;
        in.probe = [this] {
            ++probes;
            return probe;
        };
        in.plugin_installed = [this] { return installed; };
        return br::liveness_tick(memory, stalled, in);
    }
};
using Lines = std::vector<std::string>;

TEST(LivenessWatch, TransitionsLogOnlyChanges) {
    // The default state differs from connected: going from it to silent with the process gone
    // writes nothing, while the same step from connected writes the line about Lightroom having
    // quit.
    const br::LivenessState initial, connected{Kind::connected};
    const auto s = [](bool poller, ProcessSeen p) { return br::LivenessState{Kind::silent, poller, p}; };
    const std::uint64_t now = 1000;
    struct Case {
        const char* name;
        br::LivenessState prev, next;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {"initial to connected", initial, connected, std::nullopt},
        {"initial to silent, running", initial, s(false, ProcessSeen::running),
         silent("910s ago", "25s ago", "running", kNoneTalk)},
        {"initial to silent, gone, poller silent", initial, s(false, ProcessSeen::gone), std::nullopt},
        {"initial to silent, unknown, poller silent", initial, s(false, ProcessSeen::unknown), std::nullopt},
        {"initial to silent, gone, poller alive", initial, s(true, ProcessSeen::gone),
         silent("910s ago", "25s ago", "gone", kQuit)},
        {"connected to connected", connected, connected, std::nullopt},
        {"connected to silent, unknown", connected, s(false, ProcessSeen::unknown),
         silent("910s ago", "25s ago", "unknown", kUnchecked)},
        {"connected to silent, unknown, poller alive", connected, s(true, ProcessSeen::unknown),
         silent("910s ago", "25s ago", "unknown", kHeartbeatTask)},
        {"silent to connected", s(false, ProcessSeen::running), connected,
         "Lightroom plugin: heartbeats back after 95s of silence"},
        {"silent unchanged", s(true, ProcessSeen::running), s(true, ProcessSeen::running), std::nullopt},
        {"silent, the process went", s(true, ProcessSeen::running), s(true, ProcessSeen::gone),
         silent("910s ago", "25s ago", "gone", kQuit)},
        {"silent, the poller stopped", s(true, ProcessSeen::running), s(false, ProcessSeen::running),
         silent("910s ago", "25s ago", "running", kNoneTalk)},
    };
    // With now at 1000, the heartbeat at 90 is 910 s old, the poll at 975 is 25 s old, and a
    // silence begun at 905 has lasted 95 s. Those are the numbers in the expected lines.
    for (const auto& c : cases)
        EXPECT_EQ(br::transition(c.prev, c.next, now, 90, true, 975, 905), c.line) << c.name;
    // Without a silence start the seconds are 0; without any heartbeat or
    // poll the ages say never; a poll in the future is 0 s old.
    EXPECT_EQ(br::transition(s(false, ProcessSeen::gone), connected, now, 990, false, 0, std::nullopt),
              "Lightroom plugin: heartbeats back after 0s of silence");
    EXPECT_EQ(br::transition(connected, s(false, ProcessSeen::gone), now, std::nullopt, false, 0, std::nullopt),
              silent(kNever, kNever, "gone", kQuit));
    // Heartbeat and poll both lie 1000 s ahead of now. Unsigned subtraction would wrap to a huge
    // age here, so the expected 0 s pins the clamp.
    EXPECT_EQ(br::transition(connected, s(true, ProcessSeen::gone), now, 2000, true, 2000, std::nullopt),
              silent("0s ago", "0s ago", "gone", kQuit));
}

TEST(LivenessWatch, NothingHeardAndNoLightroom) {
    Watch w;
    // Nothing was heard, yet the first ticks count as connected: the silence is measured from the
    // start and has not reached 30 s. No line is written and the process is not probed.
    EXPECT_EQ(w.at(10), Lines{});
    EXPECT_EQ(w.at(20), Lines{});
    EXPECT_EQ(w.probes, 0);
    EXPECT_EQ(w.memory.prev.kind, Kind::connected);
    // At 30 s the state turns silent and the probe is asked for the first time. The line appears
    // because the earlier ticks had left the state at connected, not at its default.
    EXPECT_EQ(w.at(30), Lines{silent(kNever, kNever, "gone", kQuit)});
    EXPECT_EQ(w.probes, 1);
    EXPECT_EQ(w.at(40), Lines{});
    // Silence without a running Lightroom raises no banner.
    EXPECT_EQ(w.stalled.load(), 0);
}

// Checks both sides of the limit: at tick 100 a heartbeat from second 71 is 29 s old and still
// connected, one from second 70 is 30 s old and silent.
TEST(LivenessWatch, SilenceStartsAtThirtySeconds) {
    for (const auto& [age, silent_now] : std::vector<std::pair<std::uint64_t, bool>>{{29, false}, {30, true}}) {
        Watch w;
        w.probe = LrProbe::running;
        w.heartbeat = kStart + 100 - age;
        w.at(100);
        EXPECT_EQ(w.memory.prev.kind, silent_now ? Kind::silent : Kind::connected) << age;
        EXPECT_EQ(w.probes, silent_now ? 1 : 0) << age;
    }
}

TEST(LivenessWatch, StallLevelsRiseAfterTheirSilences) {
    // Heartbeats stop at 100 s while the poller goes on: level 1 only at 120 s
    // of silence. Both tasks silent: at 60 s. Each level change is logged once.
    struct Case {
        const char* name;
        bool poller;
        std::uint64_t raised_at;  // seconds after the last heartbeat
        std::string cause;
    };
    for (const auto& c : std::vector<Case>{{"poller alive", true, 120, kHeartbeatTask}, {"both silent", false, 60, kNoneTalk}}) {
        SCOPED_TRACE(c.name);
        Watch w;
        w.probe = LrProbe::running;
        w.heartbeat = kStart + 100;
        std::vector<std::string> all;
        std::optional<std::uint64_t> raised;
        for (std::uint64_t t = 110; t <= 400; t += 10) {
            // Keeps the poll 5 s old at each tick. In the other case poll stays 0, which is why
            // its line says never for the poller.
            if (c.poller) w.poll = kStart + t - 5;
            for (auto& l : w.at(t)) {
                // Stores the silence at the moment level 1 is logged: tick 220 gives 120 with the
                // poller alive, tick 160 gives 60 without it. A repeated line would overwrite this
                // value, but the size check below rules that out.
                if (l == kLevel1) raised = t - 100;
                all.push_back(l);
            }
        }
        EXPECT_EQ(raised, c.raised_at);
        // Thirty ticks give two lines: the silence at tick 130, when the heartbeat is 30 s old,
        // then the level change.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0], silent("30s ago", c.poller ? "5s ago" : kNever, "running", c.cause));
        EXPECT_EQ(all[1], kLevel1);
        // A heartbeat comes back at 395 s: the banner clears, and the silence
        // counted from the last heartbeat before it lasted 310 s.
        w.heartbeat = kStart + 395;
        // The silence ends at the tick that sees the new heartbeat: 410 - 100 = 310, not 295 as
        // counting up to the heartbeat at 395 would give. The heartbeat line comes before the one
        // about the banner.
        EXPECT_EQ(w.at(400 + 10), (Lines{"Lightroom plugin: heartbeats back after 310s of silence", kLevel0}));
        EXPECT_EQ(w.stalled.load(), 0);
    }
}

TEST(LivenessWatch, HeartbeatsBackAfterNinetyFiveSeconds) {
    Watch w;
    w.probe = LrProbe::running;
    w.poll = kStart;  // the poller stopped too
    w.heartbeat = kStart + 5;
    EXPECT_EQ(w.at(10), Lines{});
    EXPECT_EQ(w.at(40), Lines{silent("35s ago", "40s ago", "running", kNoneTalk)});
    // The ages have grown, but poller and process are as before, so no second line is written.
    EXPECT_EQ(w.at(50), Lines{});
    w.probe = LrProbe::not_running;
    // Still silent, but the process went from running to gone, and that change is worth a new
    // line.
    EXPECT_EQ(w.at(60), Lines{silent("55s ago", "60s ago", "gone", kQuit)});
    EXPECT_EQ(w.stalled.load(), 0);
    w.heartbeat = kStart + 99;
    // The heartbeat is from second 99, the silence runs from the one at 5 to this tick at 100,
    // hence 95 s. No banner line follows, because the level had stayed at 0.
    EXPECT_EQ(w.at(100), Lines{"Lightroom plugin: heartbeats back after 95s of silence"});
}

TEST(LivenessWatch, ASleepOfTheMachineRestartsTheCount) {
    Watch w;
    w.probe = LrProbe::running;
    w.heartbeat = kStart + 5;
    w.at(10);
    w.at(20);
    // Ten minutes without a tick: silence before the wake does not count.
    w.at(620);
    // Counted from the heartbeat at 5 the silence would be 615 s, far over the 60 s limit. The gap
    // between ticks 20 and 620 makes the count start again at 620.
    EXPECT_EQ(w.stalled.load(), 0);
    for (std::uint64_t t = 630; t < 680; t += 10) {
        w.at(t);
        EXPECT_EQ(w.stalled.load(), 0) << t;
    }
    // 680 is 60 s after the wake, the limit that holds when neither task talks.
    EXPECT_EQ(w.at(680), Lines{kLevel1});
}

TEST(LivenessWatch, NeverHeardWhileInstalledAndRunning) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed);
        Watch w;
        w.probe = LrProbe::running;
        w.installed = installed;
        // Ticks 10 and 20 fall within the first 30 s, where the plug-in does not yet count as
        // unheard.
        for (std::uint64_t t = 10; t < 30; t += 10) w.at(t);
        // First seen unheard at 30 s: level 2 from 210 s on.
        std::optional<std::uint64_t> raised;
        for (std::uint64_t t = 30; t <= 300; t += 10)
            for (const auto& l : w.at(t))
                if (l == kLevel2) raised = t;
        // 210 is 180 s after the first unheard tick at 30. Without an installed plug-in the same
        // silence raises nothing, as there is no plug-in to wait for.
        EXPECT_EQ(raised, installed ? std::optional<std::uint64_t>(210) : std::nullopt);
        EXPECT_EQ(w.stalled.load(), installed ? 2 : 0);
        // Lightroom quits: no banner.
        w.probe = LrProbe::not_running;
        w.at(310);
        EXPECT_EQ(w.stalled.load(), 0);
    }
}

// Time is passed in as an argument, so nothing sleeps. The two scripted answers differ, which
// shows whether a reply came from the cache: at 2900 ms the first one is reused, at 3100 ms a new
// probe is made.
TEST(LivenessWatch, TheProbeCacheIsReusedForTwoSeconds) {
    br::LrLiveness live;
    quillo_tauri::platform::ScriptedLightroom lr;
    lr.script_probes({LrProbe::running, LrProbe::not_running});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(br::lr_process_probe_cached(live, lr, t0), LrProbe::running);
    EXPECT_EQ(br::lr_process_probe_cached(live, lr, t0 + std::chrono::milliseconds(2900)), LrProbe::running);
    EXPECT_EQ(lr.probes(), 1u);
    EXPECT_EQ(br::lr_process_probe_cached(live, lr, t0 + std::chrono::milliseconds(3100)), LrProbe::not_running);
    EXPECT_EQ(lr.probes(), 2u);
}

// A connected plug-in or a process known not to run hides the level and gives JSON null. An
// unknown or absent probe result does not hide it.
TEST(LivenessWatch, TheHeartbeatMemberNamesTheLevel) {
    using quillo_tauri::platform::LrProbe;
    struct Case {
        std::uint8_t level;
        bool connected;
        std::optional<LrProbe> probe;
        nlohmann::json value;
    };
    const std::vector<Case> cases = {
        {0, false, LrProbe::running, nullptr},     {1, false, LrProbe::running, "silent"},
        {2, false, LrProbe::running, "never"},     {1, true, LrProbe::running, nullptr},
        {1, false, LrProbe::not_running, nullptr}, {2, false, LrProbe::unknown, "never"},
        {1, false, std::nullopt, "silent"},
    };
    // The level is cast to int because a stream would print a uint8_t as a character; -1 in the
    // message stands for no probe result.
    for (const auto& c : cases)
        EXPECT_EQ(br::lr_stalled_member(c.level, c.connected, c.probe), c.value)
            << int(c.level) << c.connected << (c.probe ? int(*c.probe) : -1);
}

}  // namespace
