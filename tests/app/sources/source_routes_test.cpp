// POST /source/add and POST /source/scan, through their services and over
// HTTP, and the lookups they share (overlap, offline test, name
// de-duplication, source list entries).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/batch/dispatch.h"
#include "app/sources/add.h"
#include "app/sources/catalog_names.h"
#include "app/sources/lookup.h"
#include "app/sources/scan_request.h"
#include "core/sources/path_text.h"
#include "core/sources/source_health.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::source;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace db = quillo_core::db;
using quillo_core::source_health::Reachability;

namespace {

// Keeps the source folders under one directory and gives the tests short ways into the two
// services, the queue and the database. A test that looks at queued work calls hold_queue first;
// otherwise a scan may start at once and leave the queue.
struct SourceRoutes : quillo_test::batch::BatchFixture {
    fs::path root;

    void SetUp() override {
        BatchFixture::SetUp();
        // add_source stores canonical paths. The temporary directory may itself be reached through
        // a link, so it is resolved here; otherwise string comparisons with stored paths could
        // fail.
        root = fs::canonical(tmp.path()) / "disk";
        fs::create_directories(root);
    }

    // Holds the queue: while a batch is active nothing queued starts, so a
    // test sees what the routes queued.
    void hold_queue() {
        // The whole state is replaced, so nothing from an earlier batch stays; running is the
        // status that keeps the queue waiting.
        state.batches->batch.with([](BatchState& b) {
            b = BatchState{};
            b.kind = "rerun";
            b.name = "busy";
            b.status = BatchStatus::running;
            b.seq = 900000;
        });
    }

    fs::path dir(const std::string& rel) {
        fs::create_directories(root / rel);
        return root / rel;
    }

    json add(json body) {
        auto b = decode_source_add_body(body);
        EXPECT_TRUE(b) << body.dump();
        return add_source(state, *b);
    }
    json scan(json body) {
        auto b = decode_source_scan_body(body);
        EXPECT_TRUE(b) << body.dump();
        return handle_source_scan(state, *b);
    }

    // A copy made under the queue's lock, so a test can inspect entries without holding it. A
    // pointer from std::get_if points into that copy, which must stay in a variable as long as the
    // pointer is used.
    std::vector<QueueEntry> queue() const {
        return state.batches->batch_queue.with([](const auto& q) { return std::vector<QueueEntry>(q.begin(), q.end()); });
    }

    // Takes the writer lock for the single query. A failed query or a missing value gives -1,
    // which matches no expected count.
    std::int64_t count(const std::string& sql, const db::Params& p = {}) {
        auto w = state.writer->lock();
        auto v = w->query_i64(sql, p);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : -1;
    }
};

json refusal(const std::string& code) { return json{{"ok", false}, {"error", code}}; }

TEST_F(SourceRoutes, AddingFoldersRegistersReusesAndNamesThem) {
    hold_queue();
    const fs::path birds = dir("a/Birds");

    // A new folder: its canonical path, its last component as name, a scan queued.
    EXPECT_EQ(add({{"path", birds.string()}}), json({{"ok", true}, {"name", "Birds"}, {"queued", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE name = 'Birds' AND kind = 'folder' AND path = ?",
                    db::params(birds.string())),
              1);
    auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].kind, "folder");
    EXPECT_EQ(q[0].label, "Birds");
    auto* work = std::get_if<FolderScan>(&q[0].work);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->source, "Birds");
    EXPECT_EQ(work->root, birds.string());
    EXPECT_FALSE(work->full);
    EXPECT_TRUE(work->selection.empty());
    EXPECT_FALSE(q[0].chain);

    // The same folder again, written with blanks, a trailing slash and a
    // detour: the same source, no second row, and the waiting scan is not doubled.
    const std::string detour = "  " + (root / "a" / "." / "Birds").string() + "/ ";
    // queued is true although no entry is added: it says that a scan of this source is waiting,
    // not that this request put one there.
    EXPECT_EQ(add({{"path", detour}, {"kind", "folder"}}), json({{"ok", true}, {"name", "Birds"}, {"queued", true}}));
    // Through a symbolic link: the link's target is the source.
    fs::create_directory_symlink(birds, root / "link");
    EXPECT_EQ(add({{"path", (root / "link").string()}}), json({{"ok", true}, {"name", "Birds"}, {"queued", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs"), 1);
    EXPECT_EQ(queue().size(), 1u);

    // Another folder with the same last component gets the next free name;
    // "lightroom" (or any kind that is not a platform source) adds a folder.
    EXPECT_EQ(add({{"path", dir("b/Birds").string()}, {"kind", "lightroom"}}),
              json({{"ok", true}, {"name", "Birds (2)"}, {"queued", true}}));
    // The second Birds lies beside the first, not within it, so only the name clashes. The kind
    // sent, lightroom, is not the kind stored.
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE name = 'Birds (2)' AND kind = 'folder'"), 1);
    EXPECT_EQ(queue().size(), 2u);
}

TEST_F(SourceRoutes, OverlappingAndInvalidFoldersAreRefused) {
    hold_queue();
    const fs::path p = dir("P");
    ASSERT_EQ(add({{"path", p.string()}})["ok"], true);
    std::ofstream(root / "file.jpg") << "x";

    struct Case {
        const char* what;
        std::string path;
        json want;
    };
    const json overlap = {{"ok", false}, {"error", "overlapping_source"}, {"conflict", "P"}};
    // The refusal names the source that is in the way. It applies in both directions, since a
    // folder inside P or around it would bring the same photos under two sources. A regular file,
    // a missing path and a blank one share one answer.
    const Case cases[] = {
        {"inside the source", dir("P/2024").string(), overlap},
        {"containing the source", root.string(), overlap},
        {"the file-system root", "/", overlap},
        {"missing", (root / "nowhere").string(), refusal("not a directory")},
        {"a file", (root / "file.jpg").string(), refusal("not a directory")},
        {"blank", "   ", refusal("not a directory")},
    };
    for (const auto& c : cases) EXPECT_EQ(add({{"path", c.path}}), c.want) << c.what;
    EXPECT_EQ(add(json::object()), refusal("not a directory")) << "no path";
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs"), 1);
    EXPECT_EQ(queue().size(), 1u);

    // Compared by whole components: /…/Pictures is not inside /…/P.
    EXPECT_EQ(add({{"path", dir("Pictures").string()}})["name"], "Pictures");
}

TEST_F(SourceRoutes, AddAnswersPerKindAndSwitch) {
    hold_queue();
    struct Case {
        const char* kind;
        json want;
    };
    // No sign-in is set up for these services, and each answers with its own refusal. ' LRCloud '
    // shows that the kind is trimmed and compared without regard to case.
    const Case cases[] = {
        {"apple", refusal("apple_not_authorized")},
        {"google", refusal("google_reauth_required")},
        {"lrcloud", refusal("lrcloud_not_connected")},
        {" LRCloud ", refusal("lrcloud_not_connected")},
    };
    for (const auto& c : cases) EXPECT_EQ(add({{"kind", c.kind}, {"albums", {"x"}}}), c.want) << c.kind;

    // A switched-off kind is refused before the path is looked at.
    state.batches->switches.folder.set(false);
    state.batches->switches.apple.set(false);
    // This path does not exist, so the answer 'not a directory' would show that the path had been
    // checked before the switch.
    EXPECT_EQ(add({{"path", "/definitely/missing"}}), refusal("folder_import_disabled"));
    EXPECT_EQ(add({{"kind", "apple"}}), refusal("apple_import_disabled"));
    // Kinds without a switch are added as folders.
    EXPECT_EQ(add({{"path", dir("V").string()}, {"kind", "vantor"}})["ok"], true);
    state.batches->switches.independent.set(false);
    EXPECT_EQ(add({{"path", dir("I").string()}, {"kind", "independent"}}), refusal("independent_import_disabled"));

    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs"), 1);
    EXPECT_EQ(queue().size(), 1u);
}

TEST_F(SourceRoutes, AFailedInsertIsReportedAndQueuesNothing) {
    hold_queue();
    // Reads of `catalogs` still work, writes fail.
    exec("ALTER TABLE catalogs RENAME TO catalogs_real; CREATE VIEW catalogs AS SELECT * FROM catalogs_real");
    // The lookups for overlap and for a free name read through the view and pass; only the insert
    // fails. No scan may be queued then, because its source would have no row.
    EXPECT_EQ(add({{"path", dir("Birds").string()}}), refusal("source_not_saved"));
    EXPECT_TRUE(queue().empty());
}

TEST_F(SourceRoutes, MalformedAddBodiesAreRejected) {
    for (const char* body : {R"({"path": 3})", R"({"kind": true})", R"({"albums": "x"})", R"({"albums": [1]})", "[]"}) {
        EXPECT_FALSE(decode_source_add_body(json::parse(body))) << body;
    }
    auto b = decode_source_add_body(json::parse(R"({"path": "/x", "albums": ["a", "b"], "other": 1})"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->albums, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SourceRoutes, ScanQueuesAFolderScanOnce) {
    hold_queue();
    const fs::path birds = dir("Birds");
    // Stored with scan_armed false, so the check after the scan shows that the request itself set
    // it.
    exec(fmt::format("INSERT INTO catalogs (name, path, kind, scan_armed) VALUES ('Birds', '{}', 'folder', FALSE)",
                     birds.string()));
    // The name is trimmed and blank nodes are dropped, so three nodes become two; 'f:' is kept
    // although nothing follows the colon. The chain goes through to the queue entry.
    const json body = {{"name", "  Birds "},
                       {"full", true},
                       {"selection", {{"nodes", {"d:2024", "  ", "f:"}}}},
                       {"chain", {{"id", "c1"}, {"step", 1}, {"of", 2}}}};
    EXPECT_EQ(scan(body), json({{"ok", true}, {"name", "Birds"}, {"queued", true}}));
    EXPECT_EQ(scan(body), json({{"ok", true}, {"name", "Birds"}, {"queued", true}}));
    auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    auto* work = std::get_if<FolderScan>(&q[0].work);
    ASSERT_NE(work, nullptr);
    EXPECT_TRUE(work->full);
    EXPECT_EQ(work->root, birds.string());
    EXPECT_EQ(work->selection, (std::vector<std::string>{"d:2024", "f:"}));
    ASSERT_TRUE(q[0].chain);
    EXPECT_EQ(q[0].chain->id, "c1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs WHERE name = 'Birds' AND scan_armed"), 1);

    // Once the queue is free, the scan starts at once: not waiting any more.
    state.batches->batch.with([](BatchState& b) { b.status = BatchStatus::done; });
    state.batches->batch_queue.with([](auto& q) { q.clear(); });
    EXPECT_EQ(scan({{"name", "Birds"}}), json({{"ok", true}, {"name", "Birds"}, {"queued", false}}));
}

TEST_F(SourceRoutes, ScanRefusalsPerKindLeaveTheQueueAlone) {
    hold_queue();
    exec(fmt::format(
        "INSERT INTO catalogs (name, path, kind) VALUES ('gone', '{}', 'folder'), ('nopath', '', 'folder'), "
        "('ap', '', 'apple'), ('gg', '', 'google'), ('lc', '', 'lrcloud'), ('__independent_files__', '', "
        "'independent'), ('vt', '', 'vantor'), ('cat', '/x/cat.lrcat', 'lightroom'), ('odd', '', 'Weird')",
        (root / "unplugged").string()));
    struct Case {
        const char* name;
        json want;
    };
    // Only the offline refusal carries the name. A folder with an empty path is an unknown folder
    // source, not an offline one, as there is no path to test. A name without a row and an empty
    // name get the same answer as a lightroom catalog or an unknown kind.
    const Case cases[] = {
        {"gone", {{"ok", false}, {"error", "source_offline"}, {"name", "gone"}}},
        {"nopath", refusal("unknown folder source")},
        {"ap", refusal("apple_not_authorized")},
        {"gg", refusal("google_needs_picker")},
        {"__independent_files__", refusal("independent_not_rescannable")},
        {"vt", refusal("vantor_not_rescannable")},
        {"cat", refusal("not a managed source")},
        {"odd", refusal("not a managed source")},
        {"unknown", refusal("not a managed source")},
        {"", refusal("not a managed source")},
    };
    for (const auto& c : cases) EXPECT_EQ(scan({{"name", c.name}}), c.want) << c.name;
    EXPECT_EQ(scan(json::object()), refusal("not a managed source"));

    state.batches->switches.folder.set(false);
    state.batches->switches.google.set(false);
    state.batches->switches.lrcloud.set(false);
    // 'gone' answered source_offline above; with the switch off it answers that the import is
    // disabled, so the switch is looked at before the disk.
    EXPECT_EQ(scan({{"name", "gone"}}), refusal("folder_import_disabled"));
    EXPECT_EQ(scan({{"name", "gg"}}), refusal("google_import_disabled"));
    // A cloud rescan is queued while the switch is on (its scan checks the
    // sign-in); off, it is refused like the others.
    EXPECT_EQ(scan({{"name", "lc"}}), refusal("lrcloud_import_disabled"));
    EXPECT_TRUE(queue().empty());
}

TEST_F(SourceRoutes, ASourceWhoseProbeHangsIsOffline) {
    hold_queue();
    // The folder exists, so only the probe, which does not return, can make the source offline.
    const fs::path slow = dir("slow");
    exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('slow', '{}', 'folder')", slow.string()));
    // Shared with the probe, which may go on running after the request that started it has been
    // answered; the shared pointer keeps the flag alive for it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    Reachability::Options hanging;
    hanging.probe = [release](const std::string&) {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return true;
    };
    state.reachability = Reachability::create(std::move(hanging));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(scan({{"name", "slow"}}), json({{"ok", false}, {"error", "source_offline"}, {"name", "slow"}}));
    // The probe is held until release is set below, so getting an answer at all shows that the
    // request gave up waiting; the bound keeps that wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    release->store(true);
    // The probe's answer arrives: the next request goes through.
    ASSERT_TRUE(quillo_test::eventually([&] { return !state.reachability->probing(slow.string()); }));
    // Waiting for the probe to end matters: a request sent while it still runs could be answered
    // source_offline again.
    EXPECT_EQ(scan({{"name", "slow"}})["ok"], true);
    EXPECT_EQ(queue().size(), 1u);
}

TEST_F(SourceRoutes, MalformedScanBodiesAreRejected) {
    for (const char* body : {R"({"name": 1})", R"({"full": "yes"})", R"({"selection": {"nodes": [1]}})",
                             R"({"selection": []})", R"({"whole": 0})"}) {
        EXPECT_FALSE(decode_source_scan_body(json::parse(body))) << body;
    }
}

TEST_F(SourceRoutes, OverHttp) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type{"Content-Type: application/json"};
    // Held before the add, so that the scan it queues is still waiting when the second request
    // arrives and both answers say queued true.
    hold_queue();

    auto added = client.request("POST", "/source/add", json_type, json({{"path", dir("Owls").string()}}).dump());
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(json::parse(added.body), json({{"ok", true}, {"name", "Owls"}, {"queued", true}}));
    auto scanned = client.request("POST", "/source/scan", json_type, R"({"name": "Owls"})");
    EXPECT_EQ(scanned.status, 200);
    EXPECT_EQ(json::parse(scanned.body), json({{"ok", true}, {"name", "Owls"}, {"queued", true}}));

    // Three different refusals: valid JSON with a wrong type gives 422, text that is not complete
    // JSON gives 400, and a body sent without a JSON content type gives 415.
    EXPECT_EQ(client.request("POST", "/source/add", json_type, R"({"path": 3})").status, 422);
    EXPECT_EQ(client.request("POST", "/source/scan", json_type, R"({"name": "Owls",)").status, 400);
    EXPECT_EQ(client.request("POST", "/source/scan", {}, R"({"name": "Owls"})").status, 415);
    served.server->stop();
}

// A NUL would cut the path short where the system reads it, and the folder
// scanned would be another one: every path a client sends is refused with a
// 400 when it holds a control character, and nothing is registered.
TEST_F(SourceRoutes, PathsWithControlCharactersAreRefusedOverHttp) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type{"Content-Type: application/json"};
    hold_queue();
    // This folder and its sub folder are real, so a path cut off at the NUL would name something
    // that exists, and the test could tell that the cut had happened.
    const std::string owls = dir("Owls").string();
    dir("Owls/sub");
    exec(fmt::format("INSERT INTO catalogs (name, path, kind) VALUES ('Birds', '{}', 'folder')", owls));

    struct Case {
        const char* name;
        std::string tail;  // appended to a real folder
        const char* code;  // the character the refusal names
    };
    // The lengths are given because a string built from a literal alone stops at the first NUL:
    // one NUL and the ten characters of '/elsewhere' make 11. U+0085 is two bytes in UTF-8, C2 85,
    // so the check has to look at characters, not at single bytes.
    const Case cases[] = {
        {"NUL", std::string("\0/elsewhere", 11), "U+0000"},
        {"NUL at the end", std::string("\0", 1), "U+0000"},
        {"newline", "\nx", "U+000A"},
        {"tab", "/\tsub", "U+0009"},
        {"escape", "\x1b[2J", "U+001B"},
        {"DEL", "\x7f", "U+007F"},
        {"C1 next line", "\u0085", "U+0085"},
    };
    for (const Case& c : cases) {
        const std::string path = owls + c.tail;
        auto added = client.request("POST", "/source/add", json_type, json({{"path", path}}).dump());
        EXPECT_EQ(added.status, 400) << c.name << ": " << added.body;
        EXPECT_NE(added.body.find("path: a path may not hold a control character"), std::string::npos) << c.name;
        EXPECT_NE(added.body.find(c.code), std::string::npos) << c.name << ": " << added.body;

        // The exclusion route takes a path relative to the source, so the bad character follows
        // 'sub' here; its message names the field dir where the other names path.
        const std::string sub = std::string("sub") + c.tail;
        auto excl = client.request("POST", "/source/exclusion", json_type,
                                   json({{"name", "Birds"}, {"dir", sub}, {"excluded", true}}).dump());
        EXPECT_EQ(excl.status, 400) << c.name << ": " << excl.body;
        EXPECT_NE(excl.body.find("dir: a path may not hold a control character"), std::string::npos) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM catalogs"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM source_exclusions"), 0);
    EXPECT_TRUE(queue().empty());

    // Names outside ASCII are not control characters.
    auto fine = client.request("POST", "/source/add", json_type,
                               json({{"path", dir("Hiboux \u00E9t\u00E9").string()}}).dump());
    EXPECT_EQ(fine.status, 200) << fine.body;
    EXPECT_EQ(json::parse(fine.body)["ok"], true);
    served.server->stop();
}

// A folder named in Latin-1 can be added: the client sends its text form,
// and the source keeps that text, which reads back to the folder's bytes.
TEST_F(SourceRoutes, AFolderWhoseNameIsNotUtf8CanBeAdded) {
    using quillo_core::path_text::path_bytes;
    using quillo_core::path_text::path_text;
    hold_queue();
    // The byte E9 followed by 't' is not valid UTF-8, so a JSON string cannot carry the name as it
    // is; path_text gives a form that can.
    const fs::path folder = dir("Oiseaux \xE9t\xE9");
    const json added = add({{"path", path_text(folder.string())}});
    EXPECT_EQ(added["ok"], true) << added.dump();
    const std::string name = added.value("name", "");
    EXPECT_EQ(name, path_text("Oiseaux \xE9t\xE9"));
    std::string stored;
    {
        auto w = state.writer->lock();
        auto p = w->query_str("SELECT path FROM catalogs WHERE name = ?", db::params(name));
        ASSERT_TRUE(p && *p);
        stored = **p;
    }
    EXPECT_EQ(stored, path_text(folder.string()));
    // path_bytes turns the stored text back into the name on disk; without it the stored text need
    // not name an existing folder.
    EXPECT_TRUE(fs::is_directory(path_bytes(stored)));
    auto q = queue();
    ASSERT_EQ(q.size(), 1u);
    auto* work = std::get_if<FolderScan>(&q[0].work);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->root, stored);
}

// --- the shared lookups -----------------------------------------------------

TEST_F(SourceRoutes, DedupeCatalogName) {
    exec("INSERT INTO catalogs (name, kind) VALUES ('Apple Photos', 'apple'), ('Apple Photos (2)', 'apple')");
    auto w = state.writer->lock();
    EXPECT_EQ(dedupe_catalog_name(*w, "Apple Photos"), "Apple Photos (3)");
    EXPECT_EQ(dedupe_catalog_name(*w, "Birds"), "Birds");
}

TEST_F(SourceRoutes, OverlapIsByWholeComponentsBothWays) {
    // Only folder sources count: the catalog at /Volumes/Q does not block paths under it, and a
    // folder row whose path is NULL is passed over.
    exec("INSERT INTO catalogs (name, path, kind) VALUES ('P', '/Volumes/P', 'folder'), "
         "('cat', '/Volumes/Q', 'lightroom'), ('nul', NULL, 'folder')");
    auto w = state.writer->lock();
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    // /Volumes/Pa and /Volumes/Pictures start with the text '/Volumes/P' but differ in their
    // second component, so they do not overlap. '/' contains the source, and a trailing slash
    // makes no difference.
    const Case cases[] = {
        {"/Volumes/P", "P"},       {"/Volumes/P/", "P"},        {"/Volumes/P/2024/a", "P"},
        {"/Volumes", "P"},         {"/", "P"},                  {"/Volumes/Pictures", std::nullopt},
        {"/Volumes/Q/x", std::nullopt}, {"/Volumes/Pa", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(overlapping_folder_source(*w, c.path), c.want) << c.path;
}

TEST(SourceListEntry, ReachabilityImportableAndFlags) {
    // The answers are recorded beforehand, so '/on' and '/off' stand for a live and a missing disk
    // without such folders being needed.
    auto reach = Reachability::create();
    reach->record("/on", true);
    reach->record("/off", false);
    SourceListContext ctx;
    // A plain pointer, so reach has to outlive ctx.
    ctx.reachability = reach.get();
    ctx.connected_lr_catalog = "OpenCat";
    ctx.last_lr_catalog = "OpenCat";
    ctx.scanned_folders = {"F"};

    struct Case {
        const char* what;
        SourceListRow row;
        bool photos_answer;
        std::optional<json> want;  // none: left out
    };
    // Builds the expected JSON. path and scanned are json values so that they can be null; scanned
    // is true or false for folders and null for the other kinds.
    auto entry = [](const char* name, json path, std::int64_t images, bool active, bool reachable, const char* kind,
                    json scanned, bool importable) {
        return json{{"name", name},       {"path", path},   {"images", images},       {"active", active},
                    {"reachable", reachable}, {"kind", kind}, {"scanned", scanned}, {"importable", importable}};
    };
    // Reachability depends on the kind. Folders and lightroom catalogs use the recorded answer for
    // their path, and a folder without a path is unreachable; lrcloud and google are reachable
    // without a probe; apple follows photos_library_answers. importable is true for a lightroom
    // catalog with no photos yet. Such a catalog is left out when its disk is missing, unless it
    // is the one open in Lightroom; with photos it stays in the list.
    const Case cases[] = {
        {"scanned folder on a live disk", {"F", "/on", 3, "folder"}, false,
         entry("F", "/on", 3, false, true, "folder", true, false)},
        {"folder on a missing disk", {"G", "/off", 3, "folder"}, false,
         entry("G", "/off", 3, false, false, "folder", false, false)},
        {"folder without a path", {"H", std::nullopt, 0, "folder"}, false,
         entry("H", nullptr, 0, false, false, "folder", false, false)},
        {"cloud kinds need no probe", {"L", "", 5, "lrcloud"}, false, entry("L", "", 5, false, true, "lrcloud", nullptr, false)},
        {"google", {"Gg", std::nullopt, 0, "google"}, false, entry("Gg", nullptr, 0, false, true, "google", nullptr, false)},
        {"photos answering", {"A", "", 2, "apple"}, true, entry("A", "", 2, false, true, "apple", nullptr, false)},
        {"photos silent", {"A", "/off", 2, "apple"}, false, entry("A", "/off", 2, false, false, "apple", nullptr, false)},
        {"empty catalog, live disk", {"C", "/on", 0, "lightroom"}, false,
         entry("C", "/on", 0, false, true, "lightroom", nullptr, true)},
        {"empty catalog, missing disk, not open", {"C", "/off", 0, "lightroom"}, false, std::nullopt},
        {"empty catalog, missing disk, open in Lightroom", {"OpenCat", "/off", 0, "lightroom"}, false,
         entry("OpenCat", "/off", 0, true, false, "lightroom", nullptr, true)},
        {"catalog with photos on a missing disk", {"D", "/off", 4, "lightroom"}, false,
         entry("D", "/off", 4, false, false, "lightroom", nullptr, false)},
    };
    for (const auto& c : cases) {
        ctx.photos_library_answers = c.photos_answer;
        EXPECT_EQ(source_list_entry(c.row, ctx), c.want) << c.what;
    }
}

}  // namespace
