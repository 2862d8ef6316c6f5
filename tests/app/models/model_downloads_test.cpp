// The download runner against the loopback file server: resumed transfers,
// the server's faults, the attempts and their pauses, the progress record
// and the one-run-at-a-time rule.
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/model_downloads.h"
#include "core/models/install.h"
#include "support/eventually.h"
#include "support/file_server.h"
#include "support/test_support.h"

namespace {

using namespace quillo_tauri::server;
namespace models = quillo_core::models;
namespace fs = std::filesystem;
using quillo_test::Fault;
using quillo_test::FileServer;

// The fixed seed gives the same bytes on each run, and they have no short period, so a piece
// written at the wrong offset changes the content.
std::string pattern_bytes(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A file that does not exist reads as an empty string, so a comparison with the payload fails
// instead of throwing.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Sets no digest, which leaves the size as the one thing the fixture's installer can check. A size
// of 0 means the manifest states none, and that check is then skipped.
models::ResourceSpec plain_spec(std::uint64_t size) {
    models::ResourceSpec s;
    s.id = "gate-insect";
    s.file = "packs/d4a1f8.onnx";
    s.install_as = "d4a1f8.onnx";
    s.version = "2";
    s.model_version = "2.5";
    s.role = models::Role::Gate;
    s.size = size;
    return s;
}

// Runs the real download code against a loopback server, with its pause and install steps replaced
// by recording ones. gtest builds a new fixture for each test, so requests, pauses and progress
// start empty.
struct Runner : ::testing::Test {
    quillo_test::TempDir tmp;
    FileServer server;
    ModelDownloads d;
    // Pauses asked for by the runner, in order. They are noted and not waited for, so the retry
    // tests take no real time.
    std::vector<std::chrono::seconds> pauses;
    // What the installer was handed, one entry per call.
    std::vector<std::string> installed_bytes;
    // The offsets in the tests follow from this length of 1500: a drop at 30 % keeps 450 bytes,
    // and a partial of 2000 lies past the end.
    std::string payload = pattern_bytes(1500);

    Runner() {
        d.base = server.base();
        d.models_dir = tmp / "models";
        d.pause = [this](std::chrono::seconds s) { pauses.push_back(s); };
        // Checks the size the manifest states, moves the file into place and
        // records the revision, as the installer does.
        d.install = [this](const fs::path& part, const models::ResourceSpec& spec,
                           const fs::path& dir) -> quillo_core::Result<fs::path> {
            // Recorded before the size check, so refused files count as installer calls too.
            installed_bytes.push_back(read_all(part));
            if (spec.size && fs::file_size(part) != spec.size)
                return quillo_core::fail("size mismatch for {}", spec.file);
            // Copies and leaves the part where it is. When a test then finds the part gone, the
            // downloader removed it, not this installer.
            fs::copy_file(part, spec.dest(dir), fs::copy_options::overwrite_existing);
            // Loads the existing record first so that the revisions of other ids survive the
            // rewrite. `run_download_id` relies on this record to skip what is already installed.
            auto st = models::InstalledState::load(dir);
            st.versions[spec.id] = spec.version;
            std::ofstream(dir / "installed.json") << nlohmann::json(st.versions).dump();
            return spec.dest(dir);
        };
        server.serve_bytes("packs/d4a1f8.onnx", payload);
    }

    fs::path part() const { return d.models_dir / "gate-insect.part"; }
    // Leaves bytes as an interrupted run would. The folder is created here because no download has
    // made it yet.
    void keep_partial(std::string_view bytes) {
        fs::create_directories(d.models_dir);
        write_all(part(), bytes);
    }
    quillo_core::Result<> download(const models::ResourceSpec& spec) {
        auto client = HttpClient::build(d.base, std::chrono::seconds(30));
        EXPECT_TRUE(client);
        // Gives the record its file row before the transfer starts. `download_one` is called
        // directly, without the manifest fetch or the check for an installed revision that
        // `run_download_id` makes first.
        with_progress(d, [&](models::DownloadProgress& p) { models::progress_change::begin_one_resource(p, spec); });
        return download_one(d, *client, spec);
    }
    // One entry per request in order of arrival, empty when no Range header was sent. Manifest
    // requests are counted as well.
    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : server.requests()) out.push_back(r.range);
        return out;
    }
    // The rows carry no sha256, so a test can change the served bytes without computing a digest.
    void serve_manifest(const std::vector<models::ResourceSpec>& rows) {
        auto arr = nlohmann::json::array();
        for (const auto& r : rows)
            arr.push_back({{"id", r.id}, {"file", r.file}, {"install_as", r.install_as}, {"version", r.version},
                           {"model_version", r.model_version}, {"role", std::string(models::role_json(r.role))},
                           {"backend", "any"}, {"size", r.size}});
        server.serve_bytes("manifest.json", nlohmann::json{{"resources", arr}}.dump());
    }
};

using Ranges = std::vector<std::optional<std::string>>;
using Pauses = std::vector<std::chrono::seconds>;
using std::chrono::seconds;

// One resumed or failed transfer per row: what was kept on disk, what the
// server does, then the Range headers sent, the pauses taken and what the
// installer received.
TEST_F(Runner, TransfersResumeOrStartOverAsTheServerAnswers) {
    struct Case {
        const char* name;
        std::optional<std::size_t> kept;  // bytes of the payload already in the .part file
        // Garbage shows whether old bytes leak into the result: if the runner appended a 200
        // answer to the kept 'x' bytes, the installed file would differ from the payload.
        bool kept_garbage;                // the kept bytes are not the payload's
        std::vector<Fault> faults;
        Ranges ranges;
        Pauses pauses;
    };
    const std::string p1000 = "bytes=1000-";
    // 0.3 of 1500 bytes is 450, so the resume must start at offset 450.
    const std::string p450 = "bytes=450-";
    // Two rows start over at no cost in pauses: a 200 is written from the beginning within the
    // same request, and a 416 is followed at once by a request without Range. The 416 row queues
    // no fault, since offset 2000 is past the 1500 bytes served. A 206 for the wrong range, a 503
    // and a dropped connection each take the one-second pause first.
    const std::vector<Case> cases = {
        {"resumed with 206", 1000, false, {}, {p1000}, {}},
        {"200 to a Range rewrites the file", 1000, true, {Fault::of(Fault::ignore_range)}, {p1000}, {}},
        {"a 206 that does not resume starts over", 1000, false, {Fault::of(Fault::wrong_range)}, {p1000, std::nullopt},
         {seconds(1)}},
        {"416 drops the partial at once", 2000, true, {}, {"bytes=2000-", std::nullopt}, {}},
        {"503 then success", std::nullopt, false, {Fault::of_status(503)}, {std::nullopt, std::nullopt}, {seconds(1)}},
        {"a drop at 30 % resumes from the bytes kept", std::nullopt, false, {Fault::drop(0.3)}, {std::nullopt, p450},
         {seconds(1)}},
        {"no Content-Length", std::nullopt, false, {Fault::of(Fault::no_content_length)}, {std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(d.models_dir);
        pauses.clear();
        installed_bytes.clear();
        // A new server per row keeps the request list and any unused fault from reaching the next
        // row.
        FileServer fresh;
        fresh.serve_bytes("packs/d4a1f8.onnx", payload);
        for (const auto& f : c.faults) fresh.queue(f);
        d.base = fresh.base();
        if (c.kept) keep_partial(c.kept_garbage ? std::string(*c.kept, 'x') : payload.substr(0, *c.kept));
        auto r = download(plain_spec(payload.size()));
        ASSERT_TRUE(r) << r.error().to_string();
        Ranges seen;
        for (const auto& q : fresh.requests()) seen.push_back(q.range);
        EXPECT_EQ(seen, c.ranges);
        EXPECT_EQ(pauses, c.pauses);
        // These faults all strike during the transfer, so the installer is called once, with the
        // complete file.
        ASSERT_EQ(installed_bytes.size(), 1u);
        EXPECT_TRUE(installed_bytes[0] == payload);
        EXPECT_EQ(read_all(d.models_dir / "d4a1f8.onnx"), payload);
        EXPECT_FALSE(fs::exists(part()));
        auto snap = progress_snapshot(d);
        ASSERT_EQ(snap.files.size(), 1u);
        EXPECT_EQ(snap.files[0].state, "done");
        // Holds for the restarted rows too: bytes thrown away must not stay in the count, and kept
        // ones must not be added twice.
        EXPECT_EQ(snap.files[0].received, payload.size());
        EXPECT_EQ(snap.files[0].total, payload.size());
    }
}

TEST_F(Runner, AResumedFileCountsItsKeptBytesFromTheStart) {
    keep_partial(payload.substr(0, 1000));
    std::vector<models::FileProgress> at_install;
    // Keeps the fixture's installer so that the wrapper can look at the progress record at the
    // moment of the call and then install as usual.
    auto inner = d.install;
    d.install = [&](const fs::path& p, const models::ResourceSpec& s, const fs::path& dir) {
        at_install.push_back(progress_snapshot(d).files.at(0));
        return inner(p, s, dir);
    };
    // With no size in the manifest, the total can come from the response alone: 500 bytes
    // announced for the rest plus the 1000 already kept.
    ASSERT_TRUE(download(plain_spec(0)));
    ASSERT_EQ(at_install.size(), 1u);
    EXPECT_EQ(at_install[0].total, 1500u);  // Content-Length 500 plus the offset
    EXPECT_EQ(at_install[0].received, 1500u);
    EXPECT_EQ(at_install[0].state, "installing");
    EXPECT_EQ(progress_snapshot(d).overall_received, 1500u);
}

TEST_F(Runner, WithoutContentLengthTheTotalIsTheManifestSize) {
    server.queue(Fault::of(Fault::no_content_length));
    std::optional<std::uint64_t> total;
    auto inner = d.install;
    d.install = [&](const fs::path& p, const models::ResourceSpec& s, const fs::path& dir) {
        // Read during the install, after the body has arrived without an announced length, so the
        // total seen is the one the runner used for the transfer.
        total = progress_snapshot(d).files.at(0).total;
        return inner(p, s, dir);
    };
    ASSERT_TRUE(download(plain_spec(payload.size())));
    EXPECT_EQ(total, payload.size());
}

TEST_F(Runner, FailuresTakeThreeAttemptsWithPausesOfOneThreeAndThreeSeconds) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::uint64_t size;  // what the manifest states
        // Expected installer calls: none when the body never arrives, one per attempt when the
        // installer is what refuses.
        std::size_t installs;
        const char* error;   // a part of the returned error
    };
    // In the second row the server delivers all 1500 bytes while the manifest says 1499, so the
    // transfer succeeds and the installer fails on each attempt.
    const std::vector<Case> cases = {
        {"503 each time", {Fault::of_status(503), Fault::of_status(503), Fault::of_status(503)}, 1500, 0,
         "HTTP status 503"},
        {"a wrong size each time: three full downloads", {}, 1499, 3, "size mismatch for packs/d4a1f8.onnx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(d.models_dir);
        pauses.clear();
        installed_bytes.clear();
        // The shared server is enough here: three attempts use up exactly the three queued faults,
        // which leaves none for the second row.
        for (const auto& f : c.faults) server.queue(f);
        auto r = download(plain_spec(c.size));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
        // Three pauses for three attempts, so the last failure is followed by a pause as well.
        EXPECT_EQ(pauses, (Pauses{seconds(1), seconds(3), seconds(3)}));
        EXPECT_EQ(installed_bytes.size(), c.installs);
        // The partial bytes of a failed installation are never resumed.
        if (c.installs) {
            // Were the part kept, the next attempt would ask for a range after byte 1500 and could
            // never replace the bad bytes.
            EXPECT_FALSE(fs::exists(part()));
        }
    }
}

TEST_F(Runner, AConnectionThatNeverOpensFailsWithTheTransportError) {
    // A port nobody listens on: bound, then closed.
    std::string dead;
    {
        // The server is destroyed at the end of this block, while its address lives on in `dead`.
        FileServer gone;
        dead = gone.base();
    }
    d.base = dead;
    auto r = download(plain_spec(1500));
    ASSERT_FALSE(r);
    // Without its first letter the word matches both "Connect" and "connect", whichever the
    // transport's message uses.
    EXPECT_NE(r.error().to_string().find("onnect"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(pauses, (Pauses{seconds(1), seconds(3), seconds(3)}));
}

TEST_F(Runner, ThreeAnswers416OnAResumeEndInFailureWithoutPartial) {
    keep_partial(std::string(2000, 'x'));
    // Queued because the server would not give a 416 of its own accord to the later requests,
    // which carry no Range.
    for (int i = 0; i < 3; ++i) server.queue(Fault::of_status(416));
    auto r = download(plain_spec(1500));
    ASSERT_FALSE(r);
    // The first 416 drops the stale bytes without a pause but uses up the
    // first attempt; the next ones answer a request from zero and are
    // failed attempts with the later attempts' pauses.
    EXPECT_EQ(ranges(), (Ranges{"bytes=2000-", std::nullopt, std::nullopt}));
    EXPECT_EQ(pauses, (Pauses{seconds(3), seconds(3)}));
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Runner, AnInstallerThatBreaksEndsTheRunAndKeepsTheBytes) {
    // Throws where the fixture's installer would return an error. The two are handled differently:
    // a returned error is tried again, an exception ends the download at once.
    d.install = [](const fs::path&, const models::ResourceSpec&, const fs::path&) -> quillo_core::Result<fs::path> {
        throw std::runtime_error("installer crashed");
    };
    auto r = download(plain_spec(1500));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("installer crashed"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(pauses.empty());
    // The transfer itself was complete, so its bytes stay in the part file, unlike after an
    // installer's refusal.
    EXPECT_EQ(read_all(part()), payload);
}

TEST_F(Runner, SingleRunsReportThroughTheProgressRecord) {
    const auto spec = plain_spec(payload.size());
    serve_manifest({spec});

    // Unknown: refused, and the record is untouched.
    auto r = run_download_id(d, "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "ressource inconnue dans le manifeste: nope");
    // Equal to a newly built record, so the refusal came before any run was started or any error
    // written.
    EXPECT_EQ(progress_snapshot(d), models::DownloadProgress{});

    ASSERT_TRUE(run_download_id(d, "gate-insect"));
    auto p = progress_snapshot(d);
    EXPECT_FALSE(p.active);
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.error, std::nullopt);
    ASSERT_EQ(p.files.size(), 1u);
    EXPECT_EQ(p.files[0].state, "done");
    EXPECT_EQ(p.files[0].label, "Species index");
    EXPECT_EQ(p.files[0].received, p.files[0].total);
    EXPECT_EQ(p.overall_received, payload.size());
    EXPECT_EQ(p.overall_total, payload.size());

    // Installed with the manifest's revision: nothing is fetched but the
    // manifest, and the record stays as the last run left it.
    const auto before = server.requests().size();
    // The installer recorded revision "2", the one the manifest states, so this call succeeds
    // without a transfer.
    ASSERT_TRUE(run_download_id(d, "gate-insect"));
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().path, "/manifest.json");
    // Compares the whole record: a skipped run must not clear the file list or the totals of the
    // run before.
    EXPECT_EQ(progress_snapshot(d), p);

    // Another revision recorded: downloaded again.
    std::ofstream(d.models_dir / "installed.json") << R"({"gate-insect": "1"})";
    ASSERT_TRUE(run_download_id(d, "gate-insect"));
    // A skipped run would leave the manifest as the last request. The pack being last shows that
    // "1" against the manifest's "2" led to a transfer.
    EXPECT_EQ(server.requests().back().path, "/packs/d4a1f8.onnx");
}

// A quit during a download stops the transfer at its next chunk, takes no
// further attempt, and waits for the thread; nothing is installed, and no
// download starts once the quit has begun.
TEST_F(Runner, AQuitMidDownloadStopsItAndWaitsForItsThread) {
    // 2,000,000 bytes throttled to 200,000 leave the transfer far from its end when the first
    // bytes are reported.
    payload = pattern_bytes(2'000'000);
    server.serve_bytes("packs/d4a1f8.onnx", payload);
    serve_manifest({plain_spec(payload.size())});
    server.throttle(200'000);
    std::atomic<bool> returned{false};
    // The thread is started through `d.threads`, which is what lets `stop_and_join` find it and
    // wait for it.
    ASSERT_TRUE(run_detached(*d.threads, "quillo-download", [&] {
        (void)run_download_id(d, "gate-insect");
        returned = true;
    }));
    // Waits for the first bytes so that the stop lands inside the body and not before the request.
    ASSERT_TRUE(quillo_test::eventually([&] { return progress_snapshot(d).overall_received > 0; }));
    EXPECT_EQ(d.threads->stop_and_join(std::chrono::seconds(60)), 0u);
    // The flag is set by the thread's last statement, so seeing it here shows that the join waited
    // for the run to return.
    EXPECT_TRUE(returned);
    const auto p = progress_snapshot(d);
    EXPECT_FALSE(p.active);
    EXPECT_LT(p.overall_received, payload.size());
    EXPECT_TRUE(installed_bytes.empty());
    // A stop is not handled as a failed attempt, which would have asked for a pause.
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(ranges().size(), 2u) << "the manifest and one transfer, no further attempt";
    EXPECT_FALSE(run_detached(*d.threads, "quillo-download", [] {}));
}

TEST_F(Runner, AFailedRunNamesTheFileAndTheCause) {
    serve_manifest({plain_spec(payload.size())});
    // The server announces and delivers these 10 bytes correctly, so the transfer succeeds. It is
    // the installer that refuses them, against the 1500 in the manifest.
    server.serve_bytes("packs/d4a1f8.onnx", payload.substr(0, 10));
    auto r = run_download_id(d, "gate-insect");
    ASSERT_FALSE(r);
    auto p = progress_snapshot(d);
    EXPECT_FALSE(p.active);
    EXPECT_FALSE(p.done);
    ASSERT_EQ(p.files.size(), 1u);
    EXPECT_EQ(p.files[0].state, "error");
    EXPECT_EQ(p.files[0].error, r.error().to_string());
    // The run's error puts the file's path before the cause, while the file's own row holds the
    // cause alone.
    EXPECT_EQ(p.error, "packs/d4a1f8.onnx: " + r.error().to_string());
}

TEST_F(Runner, WithoutAnAddressNothingIsFetchedAndTheRunSaysWhy) {
    d.base.reset();
    // The manifest cannot be fetched without an address, so the id has to be found in the embedded
    // one. An id missing there would give the unknown-resource error instead.
    auto r = run_download_id(d, "gate-insect");  // a compiled-in row
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "http client: no model download address configured");
    auto p = progress_snapshot(d);
    EXPECT_FALSE(p.active);
    // No file path comes before the message, because the client could not be built and no file had
    // been tried.
    EXPECT_EQ(p.error, "http client: no model download address configured");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Runner, OneRunAtATime) {
    serve_manifest({plain_spec(payload.size())});
    // Marks a run as active by hand, which stands for a second download without needing a thread.
    with_progress(d, [](models::DownloadProgress& p) { models::progress_change::start_run(p); });
    const auto held = progress_snapshot(d);
    auto r = run_download_id(d, "gate-insect");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "un telechargement de modele est deja en cours");
    EXPECT_FALSE(run_bulk_download(d, false, true, false, {}));
    // A refused run must leave the record to the run that holds it, or its progress would be lost.
    EXPECT_EQ(progress_snapshot(d), held);
    // The manifest may be read before the refusal, but no model file may be requested.
    for (const auto& q : server.requests()) EXPECT_EQ(q.path, "/manifest.json");
}

TEST_F(Runner, ARunThatThrowsStillClearsActive) {
    serve_manifest({plain_spec(payload.size())});
    // An exception from the pause reaches the caller, where one from the installer is turned into
    // an error. Clearing `active` therefore has to happen on the way out of an exception too.
    d.pause = [](std::chrono::seconds) { throw std::runtime_error("interrupted"); };
    // Faults are used up one per request, in order. This default one lets the manifest through, so
    // the 503 meets the model file and leads to the pause that throws.
    server.queue(Fault{});  // the manifest
    server.queue(Fault::of_status(503));
    EXPECT_THROW((void)run_download_id(d, "gate-insect"), std::runtime_error);
    auto p = progress_snapshot(d);
    EXPECT_FALSE(p.active);
    EXPECT_TRUE(p.error.has_value());
    // The next run is accepted.
    d.pause = [](std::chrono::seconds) {};
    // Had `active` stayed set, this call would be refused as a download already in progress.
    EXPECT_TRUE(run_download_id(d, "gate-insect"));
}

TEST_F(Runner, AnUnreachableManifestFallsBackAndIsNotAskedAgainForTenMinutes) {
    server.queue(Fault::of_status(500));
    const auto m = status_manifest(d);
    EXPECT_EQ(m.resources, models::ModelManifest::embedded().resources);
    // Answered from the remembered fallback: the request count below stays at 1.
    EXPECT_EQ(status_manifest(d).resources, m.resources);
    EXPECT_EQ(server.requests().size(), 1u);
    // An explicit fetch asks again.
    serve_manifest({plain_spec(7)});
    auto fetched = fetch_manifest(d);
    ASSERT_NE(fetched.by_id("gate-insect"), nullptr);
    EXPECT_EQ(fetched.by_id("gate-insect")->size, 7u);
    // The explicit fetch also replaces the remembered manifest, so the status call no longer gives
    // the embedded rows.
    EXPECT_EQ(status_manifest(d).resources, fetched.resources);
}

TEST_F(Runner, RemoteRowsWithNamesOutsideTheModelsFolderAreDropped) {
    // The size of 5 marks the rows that came from the server, which tells them from the embedded
    // rows with the same id.
    auto good = plain_spec(5);
    auto climbs = plain_spec(5);
    // The two bad rows test one field each, here the install name and below the id. Both end up in
    // file names: the id in "{id}.part", the install name in the destination.
    climbs.id = "index-rest";
    climbs.install_as = "../../outside.usearch";
    climbs.role = models::Role::Index;
    auto absolute = plain_spec(5);
    absolute.id = "../x";
    absolute.role = models::Role::Breed;
    serve_manifest({good, climbs, absolute});
    const auto m = fetch_manifest(d);
    ASSERT_NE(m.by_id("gate-insect"), nullptr);
    EXPECT_EQ(m.by_id("gate-insect")->size, 5u);
    EXPECT_EQ(m.by_id("../x"), nullptr);
    // A row called "index-rest" is still expected in the result, so the test looks for the bad
    // path and not for a missing id.
    for (const auto& r : m.resources) EXPECT_NE(r.install_as, "../../outside.usearch");
    // The dropped rows' roles are filled from the compiled-in manifest.
    EXPECT_NE(m.by_id("index-rest"), nullptr);
    EXPECT_NE(m.by_id("breed"), nullptr);
}

TEST(FetchUrl, HttpsAnywherePlainHttpOnlyToLoopback) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://models.example.org/m/", true},  {"http://127.0.0.1:8080/", true},
        {"http://127.1.2.3/", true},              {"http://localhost:9/", true},
        {"http://[::1]:9/", true},                {"http://models.example.org/", false},
        {"http://127.0.0.1.example.org/", false}, {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},            {"not a url", false},
        {"http://127.0.0.256/", false},           {"http://127.attacker.example/", false},
        {"http://localhost.example.org/", false}, {"http://[::2]/", false},
        {"http://127.255.255.254/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(check_fetch_url(c.url)), c.ok) << c.url;
    EXPECT_EQ(HttpClient::build(std::nullopt, seconds(1)).error().to_string(), "no model download address configured");
    // The slash is added when missing because callers append the file name directly to the base.
    EXPECT_EQ(HttpClient::build(std::string("http://127.0.0.1:5"), seconds(1))->base, "http://127.0.0.1:5/");
}

}  // namespace

namespace {

// A small text is read whole only up to its cap, whether the server
// announces the length or just keeps sending.
TEST(SmallTexts, ABodyPastItsCapIsRefused) {
    // Laid out like a line of sha256sum: 64 digits, two spaces, the file name and a newline, 84
    // bytes in all.
    const std::string digest = std::string(64, 'a') + "  terrain-base.pack\n";
    const struct Case {
        const char* name;
        std::uint64_t size;
        // Whether the server sends a Content-Length. Without one the size is unknown beforehand,
        // and the limit has to be applied while the body is being read.
        bool announced;
        std::size_t cap;
        bool ok;
    } cases[] = {
        {"a digest file", digest.size(), true, kDigestTextCap, true},
        {"exactly the cap", kDigestTextCap, true, kDigestTextCap, true},
        {"one byte past the cap", kDigestTextCap + 1, true, kDigestTextCap, false},
        {"a megabyte announced", 1 << 20, true, kDigestTextCap, false},
        {"a megabyte never announced", 1 << 20, false, kDigestTextCap, false},
        {"past a manifest's cap", kManifestTextCap + 1, false, kManifestTextCap, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileServer server;
        // The size also picks the content: a row of the digest's length gets the real text, the
        // others generated bytes.
        if (c.size == digest.size()) server.serve_bytes("x.sha256", digest);
        else server.serve_generated("x.sha256", c.size);
        if (!c.announced) server.queue(quillo_test::Fault::of(quillo_test::Fault::no_content_length));
        auto client = HttpClient::build(server.base(), std::chrono::seconds(30));
        ASSERT_TRUE(client);
        // The cap is inclusive: a body of exactly that many bytes is returned, and one more byte
        // makes it an error.
        const auto got = http_get_text(*client, client->base + "x.sha256", c.cap);
        EXPECT_EQ(got.has_value(), c.ok) << (got ? std::string("ok") : got.error().to_string());
        if (got && c.size == digest.size()) {
            EXPECT_EQ(*got, digest);
        }
        if (!got) {
            // Checks the reason as well, since a broken connection would also leave `got` without
            // a value.
            EXPECT_NE(got.error().to_string().find("larger than"), std::string::npos) << got.error().to_string();
        }
    }
}

}  // namespace
