// The Photos debug routes over HTTP, on the running program with the
// manifest stand-in of the library in its environment.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/app/http/test_client.h"
#include "tests/app/photos/photos_standin.h"
#include "tests/app/quillo_process.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillo_test::Proc;

// Extra fields are merged over the defaults, so a test can also replace the width or the height.
json asset(std::string id, json extra = json::object()) {
    json a = {{"id", std::move(id)}, {"width", 1600}, {"height", 1067}};
    a.update(extra);
    return a;
}

class PhotosRoutes : public ::testing::Test {
protected:
    // Writes the manifest, starts the program with its path in the environment and waits until it
    // listens. The token is read only then. A failed assertion leaves this function but not the
    // calling test.
    void start(const json& manifest, std::vector<std::string> env = {}) {
        const auto path = quillo_test::write_manifest(home_.path(), manifest);
        env.push_back("QUILLO_PHOTOS_STANDIN=" + path.string());
        proc_ = quillo_test::start_quillo(home_.path(), "photos", {}, env);
        ASSERT_TRUE(quillo_test::wait_for_text(proc_.err, "listening on", std::chrono::seconds(120)))
            << quillo_test::slurp(proc_.err);
        auth_ = "X-Quillo-Token: " + quillo_test::read_token(home_.path());
    }
    void TearDown() override { stop(); }
    void stop() {
        // The check matters: kill with a pid of -1 would signal every process the user may signal.
        // Setting the pid to -1 afterwards makes a second stop harmless, so TearDown may follow a
        // stop made by the test itself.
        if (proc_.pid > 0) {
            kill(proc_.pid, SIGTERM);
            quillo_test::wait_exit(proc_.pid);
            proc_.pid = -1;
        }
    }
    // A function that returns a value cannot use ASSERT, so a wrong status is noted and the body
    // still parsed. A body that is not JSON gives a discarded value, which then fails the caller's
    // comparison.
    json get(const std::string& path) {
        auto r = client().get(path, {auth_});
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // An absent body and an empty object are different requests: nullopt sends no JSON at all,
    // json::object() sends "{}". Calls expected to answer anything but 200 go through client()
    // directly.
    json post(const std::string& path, const std::optional<json>& body) {
        std::vector<std::string> headers{auth_};
        // Without a body, no content type at all (curl would add a form one).
        headers.push_back(body ? "Content-Type: application/json" : "Content-Type:");
        auto r = client().request("POST", path, headers, body ? body->dump() : "");
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    quillo_test::Client client() const { return quillo_test::Client(static_cast<std::uint16_t>(quillo_test::test_port())); }

    // Outlives the program, which TearDown stops before the fixture's members are destroyed.
    quillo_test::TempDir home_;
    Proc proc_;
    std::string auth_;
};

TEST_F(PhotosRoutes, StatusMetadataAndTheOutOfProcessProbe) {
    // A Photos database knowing the first listed asset.
    const fs::path lib = home_ / "Lib.photoslibrary";
    fs::create_directories(lib / "database");
    // The quoted EOF keeps the shell from expanding anything in the SQL. The ZUUID is the part of
    // the asset's id before the first slash, so this row belongs to AAAA/L0/001 and BBBB has none.
    const std::string cmd = fmt::format(
        "'{}' '{}' Lib > /dev/null <<'EOF'\nINSERT INTO ZASSET (Z_PK, ZUUID, ZKIND) VALUES (1, 'AAAA', 0);\n"
        "INSERT INTO ZEXTENDEDATTRIBUTES (ZASSET, ZCAMERAMAKE, ZISO) VALUES (1, 'Canon', 400);\nEOF\n",
        (fs::path(QUILLO_SOURCE_DIR) / "tools/make_photos_library").string(), home_.path().string());
    // The tool's exit status is the only sign of a failed build, as its normal output is thrown
    // away.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    start(json{{"status", 0}, {"assets", {asset("AAAA/L0/001"), asset("BBBB/L0/001")}}},
          {"QUILLO_APPLE_LIBRARY=" + lib.string()});

    EXPECT_EQ(get("/debug/apple-status"),
              json({{"ok", true}, {"status", 0}, {"label", "notDetermined (a prompt SHOULD appear)"}}));
    // Unauthenticated calls are refused like every other route's.
    EXPECT_EQ(client().get("/debug/apple-status").status, 401);

    // Two assets are sampled but only one has a row in the database, so found and both coverage
    // counts are 1.
    const json meta = get("/debug/apple-metadata");
    EXPECT_EQ(meta["ok"], true) << meta;
    EXPECT_EQ(meta["library"], lib.string());
    EXPECT_EQ(meta["sample_size"], 2);
    EXPECT_EQ(meta["sample_found"], 1);
    EXPECT_EQ(meta["coverage"]["camera_make"], 1);
    EXPECT_EQ(meta["coverage"]["iso"], 1);

    const json helper = get("/debug/photokit-helper");
    EXPECT_EQ(helper["ok"], true) << helper;
    EXPECT_EQ(helper["exit"], 0);
    // The render keeps the proportions: 1600x1067 brought to 800 on the long side gives 533.5,
    // rounded to 534.
    EXPECT_EQ(helper["probe"], json({{"status", 0}, {"assets", 2}, {"render", "800x534"}}));
    EXPECT_EQ(helper["lecture"], "probe.status 3 = autorise ; assets > 0 et render WxH = acces reel");
    EXPECT_TRUE(helper["exe"].get<std::string>().ends_with("/quillo")) << helper;
}

TEST_F(PhotosRoutes, MeasuringRoutes) {
    // The local sides sit on both sides of two limits: 760 is 95% of 800 and 759 just under it,
    // while 128 and 129 part cloud-only from local. The last asset has no limit on its local side
    // and is the only edited one.
    start(json{{"assets",
                {asset("L760/L0/001", {{"local_side", 760}}), asset("L759/L0/001", {{"local_side", 759}}),
                 asset("L128/L0/001", {{"local_side", 128}}), asset("L129/L0/001", {{"local_side", 129}}),
                 asset("E/L0/001", {{"edited", true}})}}});

    // The sweep: 128 pixels on the long side is cloud-only, 129 local.
    EXPECT_EQ(post("/debug/apple-probe", json{{"sweep", 0}}),
              json({{"ok", true}, {"sweep", {{"scanned", 0}, {"local", 0}, {"cloud", json::array()}}}}));
    // A sweep of four stops before the edited asset. Of the four, only the one of 128 pixels
    // counts as cloud; its 85 is 128 x 1067 / 1600 = 85.36, rounded.
    const json sweep = post("/debug/apple-probe", json{{"sweep", 4}});
    EXPECT_EQ(sweep["sweep"]["scanned"], 4);
    EXPECT_EQ(sweep["sweep"]["local"], 3);
    EXPECT_EQ(sweep["sweep"]["cloud"], json::array({{{"local_id", "L128/L0/001"}, {"local_px", "128x85"}}}));

    // No body: the matrix on the first three assets not stored yet, seven
    // labels in order.
    const json probe = post("/debug/apple-probe", std::nullopt);
    ASSERT_EQ(probe["assets"].size(), 3u) << probe;
    std::vector<std::string> labels;
    // The labels are compared as a list, so the order of the trials counts as well as their names.
    for (const auto& e : probe["assets"][0]["essais"]) labels.push_back(e["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"opportunistic-async-800-net", "opportunistic-async-256-net",
                                                "opportunistic-async-none-net", "fast-async-800-net",
                                                "fast-async-800-NONET", "CACHING-fast-async-800-fast",
                                                "hq-sync-800-net (actuel)"}));
    std::vector<std::string> keys;
    for (auto it = probe["assets"][0]["essais"][0].begin(); it != probe["assets"][0]["essais"][0].end(); ++it)
        keys.push_back(it.key());
    // Only the number of fields in a trial is fixed here, not their names.
    EXPECT_EQ(keys.size(), 7u);

    // The ladder at 800: 760 is served locally, 759 is not.
    const json ladder = post("/debug/apple-ladder", json{{"sizes", {800}}, {"local_ids", {"L760/L0/001", "L759/L0/001", "E/L0/001"}}});
    ASSERT_EQ(ladder["paliers"].size(), 1u) << ladder;
    // Of the three assets, L760 and the edited one are served, L759 has only a picture that is too
    // small, and none stays without an answer.
    const json row = ladder["paliers"][0];
    EXPECT_EQ(ladder["n"], 3);
    EXPECT_EQ(row["taille"], 800);
    EXPECT_EQ(row["servies_en_local"], 2);
    EXPECT_EQ(row["vignette_insuffisante"], 1);
    EXPECT_EQ(row["aucune_reponse"], 0);
    // Two of three is 66.7%, rounded to a whole percentage but sent as a floating point number.
    EXPECT_EQ(row["part_locale_pct"], 67.0);
    // The edges cover the served pictures only: 760 from L760 and 800 from the edited asset. The
    // 759 that fell short would otherwise be the minimum.
    EXPECT_EQ(row["edge_min"], 760);
    EXPECT_EQ(row["edge_max"], 800);

    // A missing list and a list with no known asset are told apart by their errors. Both come back
    // with status 200 and ok false.
    EXPECT_EQ(post("/debug/apple-prefetch", json::object()), json({{"ok", false}, {"error", "local_ids requis"}}));
    EXPECT_EQ(post("/debug/apple-prefetch", json{{"local_ids", {"nope"}}, {"wait_s", 30}}),
              json({{"ok", false}, {"error", "aucun actif"}}));
    // A required body: none is refused by the body reader.
    EXPECT_NE(client().request("POST", "/debug/apple-ladder", {auth_}, "").status, 200);

    // An offset past the five assets is a valid run of nothing: ok stays true and the rungs are an
    // empty object, not null.
    EXPECT_EQ(post("/debug/apple-localfirst", json{{"offset", 99}}),
              json({{"ok", true}, {"survived", true}, {"tried", 0}, {"rendered", 0}, {"with_pixels", 0},
                    {"rungs", json::object()}}));
    // The first two assets walk down the sizes: L760 is served at 800, while L759 falls short
    // there and is served at 480. Each asset counts once, at the rung that served it.
    const json local = post("/debug/apple-localfirst", json{{"n", 2}, {"sizes", {800, 480}}});
    EXPECT_EQ(local["tried"], 2);
    EXPECT_EQ(local["rendered"], 2);
    EXPECT_EQ(local["rungs"], json({{"480", 1}, {"800", 1}}));

    // The target is 2^32 + 640 and comes back as 640, so only its low 32 bits are kept. The
    // negative version passes through unchanged.
    const json edited = post("/debug/apple-edited", json{{"version", -3}, {"target", 4294967296 + 640}});
    EXPECT_EQ(edited, json({{"ok", true}, {"version", -3}, {"target", 640}, {"edited_tried", 1}, {"rendered", 1},
                            {"survived", true}}));
    // The journal is written below the program's home. Its single line shows that the unedited
    // assets were not tried.
    std::ifstream journal(home_ / ".local/share/quillo/apple_edited_probe.log");
    std::string text((std::istreambuf_iterator<char>(journal)), {});
    EXPECT_EQ(text, "edited_tried E/L0/001\n");

    EXPECT_EQ(post("/debug/apple-parity", json::object()), json({{"ok", false}, {"error", "détecteur absent"}}));
}

TEST_F(PhotosRoutes, CrashedLocalFirstRunLeavesTheAssetInHandLastInItsJournal) {
    // The crashing asset is third of four, so the journal can show both the finished ones before
    // it and that the one after it was not reached.
    start(json{{"assets", {asset("A/L0/001"), asset("B/L0/001"), asset("boom/L0/001", {{"crash", true}}),
                           asset("C/L0/001")}}});
    // The request is sent by hand because post() expects a status of 200, and the program dies
    // before it can answer.
    std::vector<std::string> headers{auth_, "Content-Type: application/json"};
    (void)client().request("POST", "/debug/apple-localfirst", headers, R"({"sizes":[800]})");
    EXPECT_NE(quillo_test::wait_exit(proc_.pid), 0);
    // The process has already been waited for, so its pid may be reused; without this, TearDown
    // would signal it and wait again.
    proc_.pid = -1;
    std::ifstream journal(home_ / ".local/share/quillo/apple_localfirst_probe.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(journal, l);) lines.push_back(l);
    // Each name is written before its asset is worked on and survives the crash. The last line
    // therefore names the asset that brought the program down.
    EXPECT_EQ(lines, (std::vector<std::string>{"tried A/L0/001", "tried B/L0/001", "tried boom/L0/001"}));
}

// A folder's count is the sum of its listed children; empty albums and
// folders holding only empty ones are left out; an album without a title is
// "Untitled"; the totals count image assets only, and the assets to
// download are those without a local original of 480 pixels or more.
TEST_F(PhotosRoutes, AlbumListingWithTheLibraryTotals) {
    const fs::path lib = home_ / "Lib.photoslibrary";
    // Asset 1 has a large local original. Asset 2 has one of 320x479, whose longer side is one
    // pixel short of the limit, and asset 3 has no resource row. The last two make the 2 to
    // download.
    const std::string cmd = fmt::format(
        "'{}' '{}' Lib > /dev/null <<'EOF'\n"
        "INSERT INTO ZASSET (Z_PK, ZUUID, ZKIND) VALUES (1, 'AAAA', 0), (2, 'BBBB', 0), (3, 'CCCC', 0);\n"
        "INSERT INTO ZINTERNALRESOURCE (ZASSET, ZRESOURCETYPE, ZLOCALAVAILABILITY, ZUNORIENTEDWIDTH, "
        "ZUNORIENTEDHEIGHT) VALUES (1, 0, 1, 4032, 3024), (2, 0, 1, 320, 479);\nEOF\n",
        (fs::path(QUILLO_SOURCE_DIR) / "tools/make_photos_library").string(), home_.path().string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // VIDEO/L0/001 is a member of Birds but not a listed asset, so it counts in the album and not
    // in the library total. AAAA is in two albums and counts in each.
    const json collections = json::parse(R"([
      {"id": "F1", "title": "Trips", "folder": true, "children": [
        {"id": "A1", "title": "Birds", "members": ["AAAA/L0/001", "BBBB/L0/001", "VIDEO/L0/001"]},
        {"id": "A2", "title": "Empty", "members": []},
        {"id": "F2", "title": "Kenya", "folder": true, "children": [
          {"id": "A3", "title": "Cats", "members": ["CCCC/L0/001"]}]}]},
      {"id": "F3", "title": "Hollow", "folder": true, "children": [
        {"id": "A4", "title": "Nothing", "members": []}]},
      {"id": "A5", "members": ["AAAA/L0/001"]}
    ])");
    start(json{{"status", 3},
               {"assets", {asset("AAAA/L0/001"), asset("BBBB/L0/001"), asset("CCCC/L0/001")}},
               {"collections", collections}},
          {"QUILLO_APPLE_LIBRARY=" + lib.string()});

    const json listed = get("/source/apple/albums");
    // Trips has 3 from Birds and 1 from Kenya, hence 4. The album counts add up to more than the
    // total of 3, which counts each listed asset once.
    const json expected = json::parse(R"({"ok": true, "albums": [
      {"id": "F1", "title": "Trips", "isFolder": true, "count": 4, "children": [
        {"id": "A1", "title": "Birds", "isFolder": false, "count": 3, "children": []},
        {"id": "F2", "title": "Kenya", "isFolder": true, "count": 1, "children": [
          {"id": "A3", "title": "Cats", "isFolder": false, "count": 1, "children": []}]}]},
      {"id": "A5", "title": "Untitled", "isFolder": false, "count": 1, "children": []}],
      "libraryTotal": 3, "libraryToDownload": 2})");
    EXPECT_EQ(listed, expected);
    // The members in the picker's order: the top level as the library lists it.
    ASSERT_EQ(listed["albums"].size(), 2u);
    // Kenya moves up to index 1 because the empty album before it was dropped.
    EXPECT_EQ(listed["albums"][0]["children"][1]["id"], "F2");
}

// With the import switched off the listing is refused without asking for
// access (the status stays undecided); bringing Photos forward still
// answers. Switched on, the prompt's answer grants access; a library
// without albums lists none with its true total, and without a Photos
// database the assets to download are unknown (null), not 0.
TEST_F(PhotosRoutes, AlbumListingBehindTheImportSwitchAndThePrompt) {
    // Undecided at the start, with a prompt that would answer 4. A status of 4 at any later point
    // therefore means that the prompt was raised.
    start(json{{"status", 0}, {"prompt_answer", 4}, {"assets", {asset("AAAA/L0/001"), asset("BBBB/L0/001")}}});
    EXPECT_EQ(post("/settings", json{{"apple_import_enabled", false}}).value("ok", false), true);
    EXPECT_EQ(get("/source/apple/albums"), json({{"ok", false}, {"error", "apple_import_disabled"}}));
    // Still 0 after the refusal: the switch is checked before access is asked for, and reading the
    // status raises no prompt.
    EXPECT_EQ(get("/debug/apple-status")["status"], 0);
    // Answers the same with no body and with an unknown field, so the route needs nothing from its
    // caller.
    EXPECT_EQ(post("/source/apple/open-photos", std::nullopt), json({{"ok", true}}));
    EXPECT_EQ(post("/source/apple/open-photos", json{{"ignored", 1}}), json({{"ok", true}}));

    EXPECT_EQ(post("/settings", json{{"apple_import_enabled", true}}).value("ok", false), true);
    EXPECT_EQ(get("/source/apple/albums"),
              json({{"ok", true}, {"albums", json::array()}, {"libraryTotal", 2}, {"libraryToDownload", nullptr}}));
    // The listing itself raised the prompt, and its answer stays in force for later calls.
    EXPECT_EQ(get("/debug/apple-status")["status"], 4);
}

// Denied and restricted access answer at once, with no prompt, even when
// the prompt would have granted it.
TEST_F(PhotosRoutes, AlbumListingRefusedWithoutAccess) {
    // Each status gets its own run of the program, since the manifest is handed over at the start.
    // All runs share the home and the port, so one has to be stopped before the next begins.
    for (int status : {1, 2}) {
        SCOPED_TRACE(status);
        start(json{{"status", status}, {"prompt_answer", 3}, {"assets", {asset("AAAA/L0/001")}}});
        EXPECT_EQ(get("/source/apple/albums"), json({{"ok", false}, {"error", "apple_not_authorized"}}));
        // The status is unchanged. Had the prompt been raised, it would read 3.
        EXPECT_EQ(get("/debug/apple-status")["status"], status);
        stop();
    }
}

// Showing a photo in Photos: the stand-in library records what was shown,
// in its state file; a body without "lr_id" is the JSON reader's refusal.
TEST_F(PhotosRoutes, RevealShowsTheItemBehindItsPrefixesAndKeepsTheScriptsError) {
    // The quote in the id would end the script's text early if it were not escaped.
    const std::string odd = "OD\"D/L0/001";
    start(json{{"status", 3}, {"assets", {asset("AAAA/L0/001"), asset(odd)}}});
    EXPECT_EQ(post("/source/apple/reveal", json{{"lr_id", "ap:ap:AAAA/L0/001"}}), json({{"ok", true}}));
    EXPECT_EQ(post("/source/apple/reveal", json{{"lr_id", "ap:" + odd}}), json({{"ok", true}}));
    EXPECT_EQ(post("/source/apple/reveal", json{{"lr_id", "ap:"}}), json({{"ok", false}, {"error", "empty lr_id"}}));
    const json gone = post("/source/apple/reveal", json{{"lr_id", "ap:GONE/L0/001"}});
    EXPECT_EQ(gone["ok"], false);
    // Only the start of the message is compared: the route's own words and the id. What follows
    // comes from the script.
    EXPECT_EQ(gone.value("error", "").rfind("osascript spotlight failed for GONE/L0/001: ", 0), 0u) << gone;

    // Sent without post(), which would report the 422 as a failure.
    auto r = client().request("POST", "/source/apple/reveal", {auth_, "Content-Type: application/json"}, "{}");
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(client().request("POST", "/source/apple/reveal", {"Content-Type: application/json"},
                               R"({"lr_id": "ap:AAAA/L0/001"})")
                  .status,
              401);

    // Showing an item obeys the import switch, unlike bringing Photos forward, which still answers
    // with the import off.
    EXPECT_EQ(post("/settings", json{{"apple_import_enabled", false}}).value("ok", false), true);
    EXPECT_EQ(post("/source/apple/reveal", json{{"lr_id", "ap:AAAA/L0/001"}}),
              json({{"ok", false}, {"error", "apple_import_disabled"}}));

    // The state file lies beside the manifest, under its name with ".state.json" added. It is read
    // while the program still runs, so it has to be on disk by the time a request is answered.
    std::ifstream in(home_ / "photos-standin.json.state.json");
    json state = json::parse(in, nullptr, false);
    // Two entries for all the calls above: the empty id, the unknown item, the refused bodies and
    // the call with the import off left nothing behind.
    EXPECT_EQ(state["revealed"], json({"AAAA/L0/001", odd})) << state;
}

}  // namespace
