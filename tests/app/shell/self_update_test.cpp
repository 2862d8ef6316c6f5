/*
 * Drives the update flow against the real updater and a loopback server, with scripted dialogs as
 * the user and a headless shell collecting progress events. Two table tests check the failure
 * texts and the test for a cut transfer; the SelfUpdate tests build an UpdateRig, whose server
 * offers 2.0.0 to an installed 1.0.1, start a check and then compare dialogs, events, requests and
 * the install folder. An accepted install goes on after the starting call returns, so tests wait
 * for the restart promise or for a second dialog before they read results. TMPDIR and the
 * updater's staging folder belong to the whole process, so the code that changes them also puts
 * them back.
 */
#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/message_dialog.h"
#include "app/platform/updater.h"
#include "app/platform/window_shell.h"
#include "app/shell/save_panels.h"
#include "app/shell/self_update.h"
#include "tests/support/file_server.h"
#include "tests/support/second_volume.h"
#include "tests/support/test_support.h"

namespace quillo_tauri::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::MessageKind;
using platform::ScriptedMessageDialogs;

fs::path fixture(const std::string& name) { return fs::path(QUILLO_SOURCE_DIR) / "tests/data/shell/update" / name; }

// A file that can't be opened gives an empty string, not an error, so a missing fixture shows up
// later as a failed comparison or signature.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening the stream truncates, so an existing file is replaced and not appended to.
void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the second line of a key file, without its newline. For "c\nKEY\n" the first newline is
// at 1 and the next at 5, so the length is 5 - 1 - 1 = 3. Without a second newline the length is
// huge and substr stops at the end of the text.
std::string key_line(const std::string& file) {
    const std::string text = slurp(fixture(file));
    const auto nl = text.find('\n');
    return text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
}

// Ends with an open bracket because the cause follows it. The message table appends the cause and
// the closing bracket, while the bad download test uses this text as a prefix only.
constexpr const char* kInterrupted =
    "The update couldn't be downloaded — the connection was interrupted.\n\nNothing on your Mac was changed: the "
    "download simply stopped before the end. Try again from the Quillo menu ▸ “Check for Updates…”. If it keeps "
    "stopping, download Quillo from the website instead.\n\n(";

TEST(UpdateFailureMessage, ChosenByCauseFreeSpaceAndLanguage) {
    // Sizes in the messages are counted in units of 2^30 bytes although they are labelled GB: 50 *
    // gib has to print as "50.0 GB".
    const std::uint64_t gib = 1ULL << 30;
    // The part common to the low-disk cases. A line with the free space follows it only when that
    // value is known, and then the cause in brackets.
    const std::string low_disk =
        "The update couldn't be installed because your Mac is low on disk space.\n\nQuillo needs about 2 GB free to "
        "download and unpack the new version. Free up some space (empty the Trash, remove large files), then try "
        "again from the Quillo menu ▸ “Check for Updates…”.";
    // An empty free means the space could not be found out, which is different from zero. In these
    // rows lang 0 gives English, 1 French and 5 Japanese.
    struct Case {
        const char* name;
        std::string error;
        std::optional<std::uint64_t> free;
        int lang;
        std::string want;
    };
    // The rows also fix which cause wins. With 1 byte free, "os error 18" still gives the
    // cross-device text, so that cause comes before low space. "boom" says nothing about disks,
    // yet 1.4 GB free is enough for the low-disk text, and "Disk Full" gives it even with 50 GB
    // free. A failed unpack mentions the disk only when the free space is known.
    const Case cases[] = {
        {"cross-device in capitals, French", "rename: Cross-Device Link", 50 * gib, 1,
         "Quillo est installé sur un autre disque que le disque de démarrage : la mise à jour ne peut pas le "
         "remplacer.\n\nDéplacez Quillo dans le dossier Applications, ou installez la nouvelle version depuis le "
         "DMG.\n\n(rename: Cross-Device Link)"},
        {"os error 18, English", "Invalid cross-device (os error 18)", std::nullopt, 0,
         "Quillo is installed on a different disk than your startup disk, so the update can't replace it.\n\nMove "
         "Quillo to your Applications folder, or install the new version from the DMG.\n\n(Invalid cross-device (os "
         "error 18))"},
        {"cross-device, Japanese", "os error 18", 1, 5,
         "Quillo は起動ディスクとは別のディスクにインストールされているため、アップデートで置き換えることができません。"
         "\n\nQuillo を「アプリケーション」フォルダに移動するか、DMG から新しいバージョンをインストールしてください。"
         "\n\n(os error 18)"},
        {"interrupted is English only", "Connection reset by peer (os error 104)", 50 * gib, 2,
         std::string(kInterrupted) + "Connection reset by peer (os error 104))"},
        {"1.4 GB free", "boom", static_cast<std::uint64_t>(1.4 * static_cast<double>(gib)), 0,
         low_disk + "\n\nFree space right now: 1.4 GB.\n\n(boom)"},
        {"no free space value, os error 28", "write: os error 28", std::nullopt, 0, low_disk + "\n\n(write: os error 28)"},
        {"disk words with plenty free", "Disk Full", 50 * gib, 0,
         low_disk + "\n\nFree space right now: 50.0 GB.\n\n(Disk Full)"},
        {"failed to unpack with 50 GB", "failed to unpack the update (tar ended with 2)", 50 * gib, 0,
         "The update couldn't be installed: failed to unpack the update (tar ended with 2)\n\nDisk space is not the "
         "problem — 50.0 GB free. Try downloading Quillo again from the website if this keeps happening."},
        {"failed to unpack, free unknown", "failed to unpack", std::nullopt, 0,
         "The update couldn't be installed: failed to unpack"},
        {"plain", "signature verification failed", 50 * gib, 3,
         "The update couldn't be installed: signature verification failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_failure_message_for(c.error, c.free, c.lang), c.want) << c.name;
}

TEST(UpdateTransferWasInterrupted, TheCutTransferTexts) {
    // The texts are in lower case, so this table says nothing about capitals. A complete HTTP
    // answer such as 404 and an empty text do not count as interrupted.
    const std::pair<const char*, bool> cases[] = {
        {"error decoding response body: transfer closed with 5 bytes remaining to read", true},
        {"error sending request for url (x)", true},
        {"unexpected end of file", true},
        {"hyper::error(incompletemessage)", true},
        {"recv failure: connection reset by peer", true},
        {"connection closed before message completed", true},
        {"operation timed out: after 120000 milliseconds", true},
        {"io error (os error 54)", true},
        {"io error (os error 104)", true},
        {"signature verification failed", false},
        {"the update service answered http 404", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(update_transfer_was_interrupted(text), want) << text;
}

// The whole program side of an update against the real updater and a
// loopback update service.
struct UpdateRig {
    // Declared first because install and tmp are built from it, and members are initialised in the
    // order of declaration. It is also destroyed last, after the server and the context that use
    // its files.
    quillo_test::TempDir dir;
    // Constructed before the constructor body runs, so it is already in place when the body points
    // TMPDIR at the rig's own folder.
    quillo_test::ScopedEnv tmpdir{"TMPDIR", nullptr};
    quillo_test::FileServer server;
    platform::HeadlessWindowShell shell;
    std::shared_ptr<ScriptedMessageDialogs> dialogs = std::make_shared<ScriptedMessageDialogs>();
    // Atomic because the install sets them while the test runs on its own thread. The context
    // holds plain pointers to both.
    std::atomic<bool> force_quit{false}, update_restart{false};
    // Fulfilled by request_restart. A second set_value would throw, and get_future may be called
    // only once, so one rig serves at most one successful install.
    std::promise<void> restarted;
    // Its callbacks capture the rig and it points at the rig's members, so the rig has to outlive
    // an install that is still running.
    std::shared_ptr<UpdateContext> ctx;
    // This folder and tmp both lie under dir and so on one volume, which means the default
    // prepare_volume finds no need to stage elsewhere.
    fs::path install = dir / "opt/quillo";
    fs::path tmp = dir / "tmp";

    // With the default arguments the archive and its signature match, so an accepted offer
    // installs. Tests of failure pass another signature or change the manifest afterwards.
    explicit UpdateRig(std::string signature = slurp(fixture("quillo-2.0.0.tar.gz.minisig")), std::string notes = "Faster.") {
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // These two contents are the markers that expect_untouched looks for later. An install
        // that went through, even in part, would change at least one of them.
        spit(install / "share/quillo/VERSION", "1.0.1\n");
        spit(install / "bin/quillo", "old");
        server.serve_file("quillo-2.0.0.tar.gz", fixture("quillo-2.0.0.tar.gz"));
        manifest("2.0.0", std::move(signature), std::move(notes));
        ctx = std::make_shared<UpdateContext>();
        // Runs when the updater is asked for, not when the rig is built, so a test may still
        // replace the manifest or this factory before it starts the check.
        ctx->updater = [this]() -> std::expected<std::shared_ptr<platform::Updater>, std::string> {
            auto u = platform::make_updater({.endpoint = server.base() + "latest.json",
                                             .public_key = key_line("quillo-test.pub"),
                                             .current_version = "1.0.1",
                                             .install_dir = install});
            if (!u) return std::unexpected(u.error());
            return std::shared_ptr<platform::Updater>(std::move(*u));
        };
        ctx->dialogs = dialogs;
        ctx->shell = &shell;
        ctx->force_quit = &force_quit;
        ctx->update_restart = &update_restart;
        // Nothing is restarted here. The promise tells the waiting test that the install got as
        // far as asking for a restart.
        ctx->request_restart = [this] { restarted.set_value(); };
        ctx->prepare_volume = [this] { return update_volume::prepare_for(install, tmp); };
        // Two pauses lie between the three attempts that the tests count as "retrying 2/3" and
        // "retrying 3/3". They last milliseconds to keep the tests short.
        ctx->retry_pauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
    }
    // Serves a new latest.json in place of the earlier one. The signature is passed on unchecked,
    // so it can be paired with a file it doesn't belong to, and file must be a name that the
    // server serves.
    void manifest(std::string version, std::string signature, std::string notes, std::string file = "quillo-2.0.0.tar.gz") {
        server.serve_bytes("latest.json", json{{"version", version},
                                               {"notes", notes},
                                               {"url", server.base() + file},
                                               {"signature", signature}}
                                              .dump());
    }
    std::vector<json> progress() const { return shell.payloads_of(kUpdateProgressEvent); }
    // Shortens the events to the order of phases: neighbouring downloading events become one
    // entry, and a retry carries its numbers. Three downloading events, a retry with attempt 2 of
    // 3 and another downloading event give "downloading", "retrying 2/3", "downloading".
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& p : progress()) {
            const std::string phase = p.at("phase");
            // The test for an empty list has to come before back(), which is undefined on an empty
            // vector.
            if (phase == "downloading" && !out.empty() && out.back() == "downloading") continue;
            out.push_back(phase == "retrying" ? fmt::format("retrying {}/{}", p.at("attempt").get<int>(),
                                                            p.at("of").get<int>())
                                              : phase);
        }
        return out;
    }
    // Nothing of the update was left unpacked or installed.
    void expect_untouched() const {
        EXPECT_EQ(slurp(install / "share/quillo/VERSION"), "1.0.1\n");
        EXPECT_EQ(slurp(install / "bin/quillo"), "old");
        // is_empty throws when the folder doesn't exist, so tmp itself has to survive the update;
        // only its contents must be gone.
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_FALSE(force_quit.load());
        EXPECT_FALSE(update_restart.load());
    }
};

TEST(SelfUpdate, CutTransfersAreRetriedThenTheFolderIsSwappedAndTheProgramRestarts) {
    UpdateRig rig;
    rig.server.queue(quillo_test::Fault::of(quillo_test::Fault::none));  // the manifest
    // Requests take the queued faults in order. After the clean manifest, the first two downloads
    // are cut; the third finds the queue empty and gets the whole archive.
    rig.server.queue(quillo_test::Fault::drop(0.3));
    rig.server.queue(quillo_test::Fault::drop(0.6));
    rig.dialogs->script_answer(true);
    auto restarted = rig.restarted.get_future();

    perform_update_check(rig.ctx, true);
    // The state below is final only once the restart was requested, so a timeout has to end the
    // test here.
    ASSERT_EQ(restarted.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    EXPECT_EQ(rig.phases(), (std::vector<std::string>{"downloading", "retrying 2/3", "downloading", "retrying 3/3",
                                                      "downloading", "installing"}));
    // Each attempt starts again from the first byte.
    const std::uint64_t size = fs::file_size(fixture("quillo-2.0.0.tar.gz"));
    // Marks the first downloading event after a retry. Had the count carried on from the cut at
    // 0.6, that event would be above half the size; starting from zero, it has to be below. An
    // earlier cut could stay under half even when resumed, which the check for range requests
    // below would still notice.
    bool after_retry = false;
    for (const auto& p : rig.progress()) {
        if (p.at("phase") == "retrying") after_retry = true;
        if (p.at("phase") != "downloading") continue;
        EXPECT_EQ(p.at("total"), size);
        if (after_retry) {
            EXPECT_LT(p.at("downloaded").get<std::uint64_t>(), size / 2);
        }
        after_retry = false;
    }
    for (const auto& r : rig.server.requests()) EXPECT_FALSE(r.range.has_value()) << r.path;
    // One request for the manifest and three for the archive.
    EXPECT_EQ(rig.server.requests().size(), 4u);

    const auto shown = rig.dialogs->shown();
    // A successful install shows the offer and nothing more: the retries appear only as progress
    // events.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Update Available");
    EXPECT_EQ(shown[0].message, "Quillo 2.0.0 is available.\n\nFaster.\n\nDownload and install now? The app will restart.");
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Install and Restart", "Later"}));
    EXPECT_EQ(slurp(rig.install / "share/quillo/VERSION"), "2.0.0\n");
    EXPECT_TRUE(fs::is_regular_file(rig.install / "bin/quillo"));
    EXPECT_TRUE(rig.force_quit.load());
    EXPECT_TRUE(rig.update_restart.load());
    EXPECT_TRUE(fs::is_empty(rig.tmp));
}

TEST(SelfUpdate, ABadDownloadFailsAndNothingIsUnpacked) {
    const std::string archive = slurp(fixture("quillo-2.0.0.tar.gz"));
    std::string flipped = archive;
    // Flips a single bit and keeps the length, so the transfer looks complete and the signature
    // check has to find the damage.
    flipped[flipped.size() / 3] ^= 0x20;
    // Only the start of the message is compared, because details that vary may follow it.
    struct Case {
        const char* name;
        std::string signature;
        std::string served;  // empty: the real archive
        int cuts;
        std::string message_start;
    };
    // "cut archive" lacks its last 4096 bytes but is served in full as a shorter file, so it fails
    // at the signature. "three cut attempts" breaks the transfer itself each time and uses up all
    // attempts, so it gets the interrupted text instead.
    const Case cases[] = {
        {"another key", slurp(fixture("other-key.minisig")), "", 0,
         "The update couldn't be installed: signature verification failed: the update was signed with another key"},
        {"cut archive", slurp(fixture("quillo-2.0.0.tar.gz.minisig")), archive.substr(0, archive.size() - 4096), 0,
         "The update couldn't be installed: signature verification failed"},
        {"flipped byte", slurp(fixture("quillo-2.0.0.tar.gz.minisig")), flipped, 0,
         "The update couldn't be installed: signature verification failed"},
        {"three cut attempts", slurp(fixture("quillo-2.0.0.tar.gz.minisig")), "", 3, kInterrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRig rig(c.signature);
        if (!c.served.empty()) {
            rig.server.serve_bytes("bad.tar.gz", c.served);
            rig.manifest("2.0.0", c.signature, "", "bad.tar.gz");
        }
        rig.server.queue(quillo_test::Fault::of(quillo_test::Fault::none));
        // These come after the clean entry for the manifest, so they hit the download attempts.
        // Three cuts leave no attempt that could succeed.
        for (int i = 0; i < c.cuts; ++i) rig.server.queue(quillo_test::Fault::drop(0.5));
        rig.dialogs->script_answer(true);
        // The check is a silent one, but once the user has accepted the offer a failure is shown
        // in a dialog all the same.
        perform_update_check(rig.ctx, false);
        // The first dialog is the offer and the second the failure, which arrives only after the
        // download has ended.
        ASSERT_TRUE(rig.dialogs->wait_for(2, std::chrono::seconds(60)));
        const auto shown = rig.dialogs->shown();
        EXPECT_EQ(shown[1].title, "Update Failed");
        EXPECT_EQ(shown[1].kind, MessageKind::Error);
        const std::string& msg = shown[1].message;
        constexpr std::string_view kLowDisk =
            "The update couldn't be installed because your Mac is low on disk space.";
        constexpr std::string_view kPlain = "The update couldn't be installed: ";
        // The second condition keeps the exception to causes with the plain text. The interrupted
        // message has to appear as it is, however little space there is.
        if (msg.starts_with(kLowDisk) && std::string_view(c.message_start).starts_with(kPlain)) {
            // The machine running this is itself short of space, so the same failure is told as that, with
            // its cause kept in brackets; it must really be short.
            const auto free = available_disk_bytes(fs::temp_directory_path());
            ASSERT_TRUE(free.has_value());
            EXPECT_LT(*free, 3ULL << 30) << msg;
            // Takes off the plain prefix, so that "signature verification failed" and what follows
            // it can be looked for in the brackets.
            const std::string cause(std::string_view(c.message_start).substr(kPlain.size()));
            EXPECT_NE(msg.find("\n\n(" + cause), std::string::npos) << msg;
        } else {
            EXPECT_TRUE(msg.starts_with(c.message_start)) << msg;
        }
        ASSERT_FALSE(rig.progress().empty());
        EXPECT_EQ(rig.progress().back(), json({{"phase", "failed"}}));
        rig.expect_untouched();
    }
}

TEST(SelfUpdate, DownloadingEventsAreOnePerPercentOrOnePerChunk) {
    const std::uint64_t size = 10 * 1000 * 1000;
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "with a length" : "without a length");
        UpdateRig rig;
        rig.server.serve_generated("big.tar.gz", size);
        rig.manifest("2.0.0", slurp(fixture("quillo-2.0.0.tar.gz.minisig")), "", "big.tar.gz");
        rig.server.queue(quillo_test::Fault::of(quillo_test::Fault::none));
        // The second queued entry meets the archive request. Without a Content-Length the total is
        // unknown and the events have to carry null.
        if (!announced) rig.server.queue(quillo_test::Fault::of(quillo_test::Fault::no_content_length));
        rig.dialogs->script_answer(true);
        perform_update_check(rig.ctx, true);
        ASSERT_TRUE(rig.dialogs->wait_for(2, std::chrono::seconds(60)));
        std::vector<json> downloading;
        for (const auto& p : rig.progress())
            if (p.at("phase") == "downloading") downloading.push_back(p);
        ASSERT_FALSE(downloading.empty());
        EXPECT_EQ(downloading.back().at("downloaded"), size);
        std::uint64_t last = 0;
        std::set<std::uint64_t> percents;
        for (const auto& p : downloading) {
            const std::uint64_t got = p.at("downloaded");
            // As last starts at 0, this also rules out an event with nothing downloaded.
            EXPECT_GT(got, last);
            last = got;
            if (announced) {
                EXPECT_EQ(p.at("total"), size);
                // The percent is rounded down. 131,072 and 196,608 bytes are both percent 1 of
                // 10,000,000, so only one of those two chunks may be reported.
                EXPECT_TRUE(percents.insert(got * 100 / size).second) << "two events for one percent";
            } else {
                EXPECT_TRUE(p.at("total").is_null());
            }
        }
        // Percents 0 to 100 allow at most 101 events. Without a total each chunk is reported, and
        // 10,000,000 / 65,536 makes about 153 of them.
        if (announced) EXPECT_LE(downloading.size(), 101u);
        else EXPECT_GT(downloading.size(), 101u);  // 64 KiB chunks of 10 MB
        // Generated bytes carry no valid signature: the install fails.
        EXPECT_EQ(rig.progress().back(), json({{"phase", "failed"}}));
        rig.expect_untouched();
    }
}

TEST(SelfUpdate, CheckOutcomesInBothModes) {
    // A service that is down: a silent check writes one line, no dialog.
    {
        UpdateRig rig;
        // The updater can be built here but its check fails to connect. The install folder is left
        // empty because the flow ends before it would be used.
        rig.ctx->updater = [] () -> std::expected<std::shared_ptr<platform::Updater>, std::string> {
            auto u = platform::make_updater({.endpoint = "http://127.0.0.1:9/latest.json",
                                             .public_key = key_line("quillo-test.pub"),
                                             .current_version = "1.0.1",
                                             .install_dir = {}});
            return std::shared_ptr<platform::Updater>(std::move(*u));
        };
        // Only the silent call is captured. Its line is read straight after the return, without
        // waiting, so a failed check has to finish within the call.
        testing::internal::CaptureStderr();
        perform_update_check(rig.ctx, false);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(err.starts_with("[quillo] silent update check failed: ")) << err;
        EXPECT_TRUE(rig.dialogs->shown().empty());
        perform_update_check(rig.ctx, true);
        ASSERT_EQ(rig.dialogs->shown().size(), 1u);
        EXPECT_EQ(rig.dialogs->shown()[0].title, "Check for Updates");
        EXPECT_EQ(rig.dialogs->shown()[0].kind, MessageKind::Error);
        EXPECT_TRUE(rig.dialogs->shown()[0].message.starts_with("Couldn't check for updates: ")) << rig.dialogs->shown()[0].message;
    }
    // No updater at all (no endpoint or key): silent says nothing.
    {
        UpdateRig rig;
        // Here the factory itself fails, unlike above where the check does. That is the ordinary
        // state of a build without an endpoint, so a silent check may not write even one line.
        rig.ctx->updater = [] () -> std::expected<std::shared_ptr<platform::Updater>, std::string> {
            return std::unexpected(std::string("no update endpoint is configured"));
        };
        testing::internal::CaptureStderr();
        perform_update_check(rig.ctx, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        perform_update_check(rig.ctx, true);
        ASSERT_EQ(rig.dialogs->shown().size(), 1u);
        EXPECT_EQ(rig.dialogs->shown()[0].message, "Couldn't check for updates: no update endpoint is configured");
    }
    // Already the newest version.
    {
        UpdateRig rig;
        // The offered version equals current_version, so there is nothing to install. Only a check
        // the user asked for says so.
        rig.manifest("1.0.1", slurp(fixture("quillo-2.0.0.tar.gz.minisig")), "");
        perform_update_check(rig.ctx, false);
        EXPECT_TRUE(rig.dialogs->shown().empty());
        perform_update_check(rig.ctx, true);
        ASSERT_EQ(rig.dialogs->shown().size(), 1u);
        EXPECT_EQ(rig.dialogs->shown()[0], (ScriptedMessageDialogs::Shown{"Check for Updates",
                                                                          "You're already on the latest version of Quillo.",
                                                                          MessageKind::Info, {}}));
    }
    // Notes of white space only, answered "Later": no download.
    {
        UpdateRig rig(slurp(fixture("quillo-2.0.0.tar.gz.minisig")), " \n\t ");
        rig.dialogs->script_answer(false);
        perform_update_check(rig.ctx, false);
        ASSERT_TRUE(rig.dialogs->wait_for(1, std::chrono::seconds(30)));
        EXPECT_EQ(rig.dialogs->shown()[0].message,
                  "Quillo 2.0.0 is available.\n\nDownload and install now? The app will restart.");
        // The single request is the manifest: the archive may not be fetched before the user
        // agrees.
        EXPECT_EQ(rig.server.requests().size(), 1u);
        rig.expect_untouched();
    }
}

TEST(SelfUpdate, ASecondInstallWhileOneRunsIsIgnored) {
    UpdateRig rig;
    rig.server.throttle(20 * 1024);  // about four seconds for the archive
    // Builds the updater and fetches the offer by hand, so that the install can be started twice
    // directly, without a dialog in between.
    auto updater = rig.ctx->updater();
    ASSERT_TRUE(updater.has_value());
    auto offer = (*updater)->check();
    // The outer value says that the check worked, the inner one that there is an update.
    ASSERT_TRUE(offer && *offer);
    auto restarted = rig.restarted.get_future();
    EXPECT_TRUE(start_download_and_install(rig.ctx, *updater, **offer));
    // Has to be called while the first install is still downloading, which the throttled server
    // makes sure of. It returns false and starts nothing.
    EXPECT_FALSE(start_download_and_install(rig.ctx, *updater, **offer));
    ASSERT_EQ(restarted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::size_t downloads = 0;
    // Adds 1 for each archive request; the manifest request made by check() is not counted.
    for (const auto& r : rig.server.requests()) downloads += r.path == "/quillo-2.0.0.tar.gz";
    EXPECT_EQ(downloads, 1u);
}

TEST(UpdateVolume, StagesBesideTheInstallFolderWhenTheTempFolderIsElsewhere) {
    // The staging folder is set once for the whole process, so one left by an earlier test would
    // decide the result here. A failed ASSERT returns before the reset at the end, so the reset at
    // the start is needed too.
    platform::reset_update_staging_dir_for_tests();
    quillo_test::TempDir dir;
    const quillo_test::SecondVolume volume(dir.path());
    QUILLO_NEED_FIXTURES(volume.missing());
    const fs::path elsewhere = volume.path();
    const fs::path install = dir / "apps/quillo";
    fs::create_directories(install);
    // Same volume: no staging.
    auto same = update_volume::prepare_for(install, dir.path());
    // The outer value means that no error occurred; the empty inner one means that the ordinary
    // temp folder will do.
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(same->has_value());
    EXPECT_FALSE(platform::update_staging_dir().has_value());
    // Another volume: the folder beside the install folder, set once.
    auto staged = update_volume::prepare_for(install, elsewhere);
    ASSERT_TRUE(staged.has_value()) << staged.error();
    ASSERT_TRUE(staged->has_value());
    // A sibling of the install folder is on the same volume, and a rename can't cross from one
    // volume to another.
    EXPECT_EQ(**staged, dir / "apps/.quillo-update-tmp");
    EXPECT_TRUE(fs::is_directory(**staged));
    EXPECT_EQ(platform::update_staging_dir(), **staged);
    // An install folder elsewhere cannot change it any more.
    const fs::path other = dir / "elsewhere/quillo";
    fs::create_directories(other);
    testing::internal::CaptureStderr();
    auto refused = update_volume::prepare_for(other, elsewhere);
    const std::string err = testing::internal::GetCapturedStderr();
    // A refusal is no error: the call succeeds without a folder and leaves only the line on
    // stderr.
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->has_value());
    EXPECT_EQ(err, fmt::format("[quillo] update: tempfile dir already set to {}, cannot stage on the app's volume\n",
                               (dir / "apps/.quillo-update-tmp").string()));
    platform::reset_update_staging_dir_for_tests();
}

TEST(UpdateVolume, TheInstallStagesOnTheInstallVolumeWhenTmpdirIsOnAnother) {
    platform::reset_update_staging_dir_for_tests();
    quillo_test::TempDir dir;
    const quillo_test::SecondVolume volume(dir.path());
    QUILLO_NEED_FIXTURES(volume.missing());
    UpdateRig rig;
    const fs::path shm = volume.path() / "tmp";
    fs::create_directories(shm);
    // Has to come after the rig, whose constructor sets TMPDIR to its own folder. Being declared
    // later, it is also undone first.
    quillo_test::ScopedEnv tmpdir("TMPDIR", shm.c_str());
    rig.ctx->prepare_volume = [&] { return update_volume::prepare_for(rig.install, shm); };
    rig.dialogs->script_answer(true);
    auto restarted = rig.restarted.get_future();
    perform_update_check(rig.ctx, true);
    // Kept in a variable and asserted further down, so that the other volume is emptied and the
    // staging folder reset even when the install fails.
    const bool done = restarted.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    std::error_code ec;
    // Has to be read before remove_all deletes the folder it asks about.
    const bool shm_empty = fs::is_empty(shm, ec);
    fs::remove_all(shm, ec);
    platform::reset_update_staging_dir_for_tests();
    ASSERT_TRUE(done) << (rig.dialogs->shown().size() > 1 ? rig.dialogs->shown()[1].message : "");
    EXPECT_EQ(slurp(rig.install / "share/quillo/VERSION"), "2.0.0\n");
    // Nothing went through the other volume, and the emptied staging
    // folder beside the install folder is gone.
    EXPECT_TRUE(shm_empty);
    EXPECT_FALSE(fs::exists(rig.install.parent_path() / ".quillo-update-tmp"));
}

}  // namespace
}  // namespace quillo_tauri::shell
