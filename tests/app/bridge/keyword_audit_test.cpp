// The keyword audit: its rules, and the whole exchange over HTTP compared
// with Python's set differences over the same rows and reports.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/analysis/identify_session.h"
#include "app/bridge/keyword_audit.h"
#include "tests/app/bridge/bridge_http.h"
#include "tests/app/bridge/fake_plugin.h"
#include "tests/app/bridge/heartbeat_now.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace bridge = quillo_tauri::server::bridge;

// Calls the three rule functions directly, with no server or database: how a stored species text
// becomes a label, how keywords are gathered for the plug-in, and how two sets of photo ids are
// compared. The HTTP tests below rely on these same rules.
TEST(KeywordAuditRules, LabelsKeywordsAndDifferences) {
    struct LabelCase {
        const char* text;
        const char* label;
    };
    // A label is the text before the first "(", trimmed, so "Jay (a) (b)" gives "Jay" and a text
    // that opens with a parenthesis gives an empty label. The last case needs Unicode trimming: a
    // no-break space before the name and an ideographic space after it. Its literal is split
    // before "Crow" because a hex escape takes every hex digit that follows, and the C would join
    // \xA0.
    const LabelCase labels[] = {{"Robin (Erithacus rubecula)", "Robin"},
                                {"  Wren  ", "Wren"},
                                {"Blue Tit", "Blue Tit"},
                                {"(Pica pica)", ""},
                                {"Jay (a) (b)", "Jay"},
                                {"\xC2\xA0" "Crow" "\xE3\x80\x80(Corvus)", "Crow"}};
    for (const auto& c : labels) EXPECT_EQ(bridge::audit_species_label(c.text), c.label) << c.text;

    // The map leads from a keyword to the label its hits count for; the list holds the keywords to
    // send, in order of first appearance.
    std::map<std::string, std::string> map;
    std::vector<std::string> list;
    bridge::add_audit_keyword(map, list, "Robin", "Robin");
    bridge::add_audit_keyword(map, list, "Robin", "Robin");  // a leaf equal to its label
    bridge::add_audit_keyword(map, list, "Turdidae", "Robin");
    bridge::add_audit_keyword(map, list, "Turdidae", "Blackbird");  // the later label wins
    // A blank keyword enters neither the map nor the list, so Wren is absent from both
    // expectations.
    bridge::add_audit_keyword(map, list, "  ", "Wren");
    // Turdidae was added twice but is listed once, in its first place; only its map entry moved
    // from Robin to Blackbird.
    EXPECT_EQ(list, (std::vector<std::string>{"Robin", "Turdidae"}));
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"Robin", "Robin"}, {"Turdidae", "Blackbird"}}));

    // Rows cover the species of either side, in sorted order. For "b", {1, 2, 3} against {2, 9}
    // shares only 2, which leaves 1 and 3 on one side and 9 on the other. "a" and "c" exist on one
    // side only, and the absent side counts as an empty set.
    const auto rows = bridge::audit_diff({{"b", {"3", "1", "2"}}, {"a", {"x"}}}, {{"b", {"2", "9"}}, {"c", {"5"}}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].to_json(), json({{"species", "a"}, {"quillo", 1}, {"lr", 0}, {"only_quillo", {"x"}},
                                       {"only_lr", json::array()}}));
    EXPECT_EQ(rows[1].to_json(),
              json({{"species", "b"}, {"quillo", 3}, {"lr", 2}, {"only_quillo", {"1", "3"}}, {"only_lr", {"9"}}}));
    EXPECT_EQ(rows[2].to_json(), json({{"species", "c"}, {"quillo", 0}, {"lr", 1}, {"only_quillo", json::array()},
                                       {"only_lr", {"5"}}}));
}

// The audit report worked out independently, by Python, from the rows the
// test stored and the reports it sent.
constexpr const char* kOracle = R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
cat = d["catalog"]
label = lambda s: s.split("(")[0].strip()
quillo = {}
for r in d["detections"]:
    if r["written"] and r["species"] and (cat == "" or r["catalog"] == cat):
        quillo.setdefault(label(r["species"]), set()).add(r["lr_id"])
known = {p["lr_id"] for p in d["photos"] if cat == "" or p["catalog"] == cat}
kw = {k: k for k in quillo}
lr, seen, done = {}, set(), False
for rep in d["reports"]:
    seen |= set(rep.get("uuids", []))
    for pid, k in rep.get("hits", []):
        if k in kw:
            lr.setdefault(kw[k], set()).add(pid)
    done = done or rep.get("done", False)
rows = []
for s in sorted(set(quillo) | set(lr)):
    q, l = quillo.get(s, set()), lr.get(s, set())
    rows.append({"species": s, "quillo": len(q), "lr": len(l),
                 "only_quillo": sorted(q - l), "only_lr": sorted(l - q)})
div = [dict(r, only_lr_unknown_to_quillo=[i for i in r["only_lr"] if i not in known])
       for r in rows if r["only_quillo"] or r["only_lr"]]
unknown, missing = sorted(seen - known), sorted(known - seen)
print(json.dumps({
    "photos": {"inLightroom": len(seen), "knownToQuillo": len(known),
               "unknownToQuilloCount": len(unknown), "unknownToQuillo": unknown[:200],
               "missingFromLightroomCount": len(missing), "missingFromLightroom": missing[:200]},
    "speciesChecked": len(rows), "speciesDivergent": len(div), "divergent": div,
    "counts": [{"species": r["species"], "quillo": r["quillo"], "lr": r["lr"]} for r in rows]}))
)PY";

// Keeps the test data once, as JSON, and feeds it both to the database (store) and to the Python
// script (oracle), so that the two reports compared start from the same rows.
struct KeywordAuditTest : quillo_test::BridgeHttp, ::testing::Test {
    json data = {{"catalog", "Birds"}, {"detections", json::array()}, {"photos", json::array()}};

    // Leftover rows would be counted by the server but not by the oracle, so both tables are
    // emptied. Detections go first because they point at images through image_id.
    void SetUp() override {
        QUILLO_NEED_FIXTURES(quillo_test::command_output({"python3", "-c", "pass"})
                                 ? std::nullopt
                                 : std::optional<std::string>("missing python3: run scripts/bootstrap"));
        exec("DELETE FROM detections; DELETE FROM images");
    }
    // This and detection() only note the row in data; nothing reaches the database before store().
    void photo(const std::string& id, const std::string& catalog) {
        data["photos"].push_back({{"lr_id", id}, {"catalog", catalog}});
    }
    // The species is kept as given, parentheses and spaces included, since trimming it is part of
    // what is tested. The id must also be passed to photo(): without an image to select, the
    // insert in store() succeeds and adds no row.
    void detection(const std::string& id, const std::string& catalog, const std::string& species, bool written) {
        data["detections"].push_back({{"lr_id", id}, {"catalog", catalog}, {"species", species}, {"written", written}});
    }
    // Images are inserted first because each detection looks up its image by lr_id. That lookup
    // ignores the catalog, so an id must not be used in two catalogs; the tests keep them apart by
    // prefix. A failed ASSERT leaves this helper only, not the test that called it.
    void store() {
        auto w = state->writer->lock();
        namespace db = quillo_core::db;
        for (const auto& p : data["photos"])
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog) VALUES (?, ?)",
                                   db::params(p["lr_id"].get<std::string>(), p["catalog"].get<std::string>())));
        // Empty candidates give a label no extra leaf keyword, which matches the oracle, where
        // each label is its only keyword.
        for (const auto& d : data["detections"])
            ASSERT_TRUE(w->execute("INSERT INTO detections (image_id, state, validated_species, keywords_written, "
                                   "candidates) SELECT id, 'validated', ?, ?, '[]' FROM images WHERE lr_id = ?",
                                   db::params(d["species"].get<std::string>(), d["written"].get<bool>(),
                                              d["lr_id"].get<std::string>())));
    }
    // Expects only the reports the server accepted: the script has no notion of a stale audit and
    // would count a refused one.
    json oracle(const json& reports) {
        json in = data;
        in["reports"] = reports;
        const fs::path script = tmp / "oracle.py", input = tmp / "oracle.json";
        // Both streams are temporaries, closed at the end of their statement, so the files are
        // complete before Python opens them.
        std::ofstream(script) << kOracle;
        std::ofstream(input) << in.dump();
        auto out = quillo_test::command_output({"python3", script.string(), input.string()});
        // ASSERT cannot be used in a function that returns a value. A failed run gives null and
        // unreadable output gives a discarded value instead of an exception; callers catch both
        // with is_object().
        EXPECT_TRUE(out);
        return out ? json::parse(*out, nullptr, false) : json();
    }
    // Copies the newest queued action under the queue's lock, or gives null when none waits. It
    // suits tests where no plug-in polls, as actions then stay in the queue.
    json last_action() {
        std::lock_guard lock(state->plugin->queue_mu);
        return state->plugin->pending_actions.empty() ? json() : state->plugin->pending_actions.back();
    }
};

TEST_F(KeywordAuditTest, BatchedReportsAgreeWithSetDifferencesAndStaleOnesAreRefused) {
    // Robin and Wren each get 100 keyworded photos. Blue Tit gets 100 photos but only 20 keyworded
    // ones, where i % 15 is 2: b002, b017 and so on up to b287.
    for (int i = 0; i < 300; ++i) {
        const std::string id = fmt::format("b{:03}", i);
        photo(id, "Birds");
        if (i % 3 == 0) detection(id, "Birds", "Robin (Erithacus rubecula)", true);
        if (i % 3 == 1) detection(id, "Birds", "  Wren ", true);
        if (i % 3 == 2) detection(id, "Birds", "Blue Tit", i % 5 == 2);  // the others were never keyworded
    }
    // These share the label Robin with the audited catalog, so a missing catalog filter would
    // raise Robin's count from 100 to 140.
    for (int i = 0; i < 40; ++i) {
        photo(fmt::format("o{:02}", i), "Other");
        detection(fmt::format("o{:02}", i), "Other", "Robin", true);
    }
    store();
    serve();

    EXPECT_EQ(get("/audit/counts").second, json({{"done", false}, {"never_run", true}}));
    // No heartbeat has been recorded yet, so the start is refused.
    auto [status, got] = post("/audit/counts/start", "{}");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(got, json({{"ok", false}, {"error", "lr_not_connected"}}));
    EXPECT_EQ(get("/audit/counts").second["never_run"], true) << "a refused start stores nothing";

    // The connection is written straight into the state; no plug-in runs in this test, and the
    // test posts the reports itself.
    quillo_test::plugin_heartbeat(*state);
    quillo_test::set_reported_name(*state, "Birds");
    std::tie(status, got) = post("/audit/counts/start", "{}");
    ASSERT_EQ(status, 200) << got.dump();
    // Kept to send a late report under the id of the audit that the next start replaces.
    const std::string replaced = got["id"];
    std::tie(status, got) = post("/audit/counts/start", "{}");
    ASSERT_EQ(status, 200);
    const std::string id = got["id"];
    EXPECT_NE(id, replaced) << "every start has its own id, even within one second";
    EXPECT_TRUE(id.starts_with("audit-")) << id;
    EXPECT_EQ(got, json({{"ok", true}, {"id", id}, {"species", 3}, {"catalog", "Birds"}}));
    json action = last_action();
    EXPECT_EQ(action["type"], "audit_keywords");
    EXPECT_EQ(action["audit_id"], id);
    // Compared as a set, since the order of the species is not what is checked here.
    std::set<std::string> sent(action["keywords"].begin(), action["keywords"].end());
    EXPECT_EQ(sent, (std::set<std::string>{"Robin", "Wren", "Blue Tit"}));

    // Collects the accepted batches for the oracle; the stale report stays out.
    json reports = json::array();
    json batch1 = {{"audit_id", id}, {"uuids", json::array()}, {"hits", json::array()}, {"scanned", 150},
                   {"total", 550}};
    // Hits fall on multiples of 6, which are all Robin photos: b000 to b144 make 25 of Robin's
    // 100. b003, for one, stays without a hit and ends in only_quillo.
    for (int i = 0; i < 150; ++i) {
        const std::string pid = fmt::format("b{:03}", i);
        batch1["uuids"].push_back(pid);
        if (i % 6 == 0) batch1["hits"].push_back(json::array({pid, "Robin"}));
    }
    batch1["hits"].push_back(json::array({"b001", "wren"}));      // another case is another keyword
    batch1["hits"].push_back(json::array({"b002", "Unrelated"}));  // not sent
    std::tie(status, got) = post("/lr-audit/report", batch1.dump());
    EXPECT_EQ(got, json({{"ok", true}, {"scanned", 150}, {"total", 550}, {"done", false}}));
    reports.push_back(batch1);

    // Until the audit is done the differences are null and not empty: with 150 of 300 photos seen,
    // the other 150 would look missing when they are only unread.
    const json before_done = get("/audit/counts").second;
    EXPECT_EQ(before_done["photos"], json({{"inLightroom", 150}, {"knownToQuillo", 300}, {"unknownToQuilloCount", nullptr},
                                           {"unknownToQuillo", nullptr}, {"missingFromLightroomCount", nullptr},
                                           {"missingFromLightroom", nullptr}}));
    EXPECT_EQ(before_done["done"], false);

    // Were this accepted, it would end the running audit and give Wren a photo that is a Blue Tit.
    // The pair is built with json::array because a plain braced list of string pairs would become
    // an object.
    json stale = {{"audit_id", replaced}, {"uuids", {"b200"}}, {"hits", json::array({json::array({"b200", "Wren"})})}, {"done", true}};
    EXPECT_EQ(post("/lr-audit/report", stale.dump()).second,
              json({{"ok", false}, {"error", "stale_or_unknown_audit"}}));

    json batch2 = {{"audit_id", id}, {"uuids", json::array()}, {"hits", json::array()}, {"scanned", 550}};
    // The remaining 150 known photos, then 250 that Quillo has never stored, sent from u249 down
    // to u000 so that the report has to sort them.
    for (int i = 150; i < 300; ++i) batch2["uuids"].push_back(fmt::format("b{:03}", i));
    for (int i = 0; i < 250; ++i) batch2["uuids"].push_back(fmt::format("u{:03}", 249 - i));
    // Covers the Wren photos below b250, 83 of them, and leaves 17 from b250 to b298 for
    // only_quillo.
    for (int i = 1; i < 250; i += 3) batch2["hits"].push_back(json::array({fmt::format("b{:03}", i), "Wren"}));
    // None of these ten ids is a stored photo, so Blue Tit's 10 hits share nothing with its 20
    // keyworded photos and are all listed as unknown to Quillo.
    for (int i = 0; i < 10; ++i) batch2["hits"].push_back(json::array({fmt::format("u{:03}", i), "Blue Tit"}));
    // Quillo knows o00 under Other only, so for this audit it is an unknown photo in Robin's
    // only_lr. It is not among the uuids, so the unknown count stays at 250.
    batch2["hits"].push_back(json::array({"o00", "Robin"}));  // a photo of another catalog
    std::tie(status, got) = post("/lr-audit/report", batch2.dump());
    EXPECT_EQ(got, json({{"ok", true}, {"scanned", 550}, {"total", 550}, {"done", false}})) << "total 0 is kept";
    reports.push_back(batch2);

    // Ends the audit without uuids or hits, both optional, and with figures lower than before: 10
    // must not replace 550, nor 0 the total.
    json batch3 = {{"audit_id", id}, {"scanned", 10}, {"total", 0}, {"done", true}};
    std::tie(status, got) = post("/lr-audit/report", batch3.dump());
    EXPECT_EQ(got, json({{"ok", true}, {"scanned", 550}, {"total", 550}, {"done", true}})) << "scanned only grows";
    reports.push_back(batch3);

    json report = get("/audit/counts").second;
    // The oracle supplies the photo lists and species figures; the id, catalog and progress are
    // checked directly.
    const json want = oracle(reports);
    ASSERT_TRUE(want.is_object());
    EXPECT_EQ(report["id"], id);
    EXPECT_EQ(report["catalog"], "Birds");
    EXPECT_EQ(report["done"], true);
    EXPECT_EQ(report["failed"], nullptr);
    EXPECT_EQ(report["scanned"], 550);
    EXPECT_EQ(report["total"], 550);
    EXPECT_TRUE(report["startedAt"].is_number_unsigned());
    for (const char* key : {"photos", "speciesChecked", "speciesDivergent", "divergent", "counts"})
        EXPECT_EQ(report[key], want[key]) << key;
    // The count is complete while the list stops at 200 ids, so after sorting it runs from u000 to
    // u199.
    EXPECT_EQ(report["photos"]["unknownToQuilloCount"], 250);
    EXPECT_EQ(report["photos"]["unknownToQuillo"].size(), 200u);
    EXPECT_EQ(report["photos"]["unknownToQuillo"][0], "u000");
    EXPECT_EQ(report["photos"]["unknownToQuillo"][199], "u199");

    // One species only; then one nobody validated.
    std::tie(status, got) = post("/audit/counts/start", R"({"species":"Wren"})");
    EXPECT_EQ(got["species"], 1);
    EXPECT_EQ(last_action()["keywords"], json({"Wren"}));
    // A species without detections still starts an audit and queues its action, with an empty
    // keyword list.
    std::tie(status, got) = post("/audit/counts/start", R"({"species":"Osprey"})");
    EXPECT_EQ(got["species"], 0);
    EXPECT_EQ(last_action()["keywords"], json::array());

    // A failure the plug-in reports ends the audit and opens its photo lists.
    const std::string failing = got["id"];
    // "failed" ends the audit even without "done". Of the 300 known photos only b000 was seen,
    // hence 299 missing, and with no Osprey on either side there is no row to count.
    std::tie(status, got) =
        post("/lr-audit/report", json({{"audit_id", failing}, {"uuids", {"b000"}}, {"failed", "catalog closed"}}).dump());
    EXPECT_EQ(got["done"], true);
    report = get("/audit/counts").second;
    EXPECT_EQ(report["failed"], "catalog closed");
    EXPECT_EQ(report["photos"]["missingFromLightroomCount"], 299);
    EXPECT_EQ(report["counts"], json::array());

    // In turn: no id, an id that is a number, a hit without its keyword, a negative count, a
    // "done" that is text. "a" is no running audit, so a 422 in place of the stale answer shows
    // that the body's form is checked first.
    for (const char* bad : {R"({"uuids":[]})", R"({"audit_id":3})", R"({"audit_id":"a","hits":[["b000"]]})",
                            R"({"audit_id":"a","scanned":-1})", R"({"audit_id":"a","done":"yes"})"})
        EXPECT_EQ(post("/lr-audit/report", bad).first, 422) << bad;
    EXPECT_EQ(post("/audit/counts/start", R"({"species":3})").first, 422);
}

// Each label hands the plug-in its own text and its lineage leaf (here the
// common name its stored candidate carries); two labels sharing a leaf
// leave it to the one handled last, and hits on it count for that one only.
TEST_F(KeywordAuditTest, LineageLeavesAreSentAndCountedForTheLastLabel) {
    // Both crows carry the common name "Fictional Crow", which makes it their shared leaf. The
    // nuthatch's common name equals its label, so its leaf adds no keyword.
    const std::string crow_a = R"([{"label":"Corvus fictus","commonName":"Fictional Crow",
        "taxonomy":{"kingdom":"Animalia","class":"Aves","order":"Passeriformes","family":"Corvidae"}}])";
    const std::string crow_b = R"([{"label":"Corvus imaginarius","commonName":"Fictional Crow"}])";
    const std::string nuthatch = R"([{"label":"Sitta nuda","commonName":"Sitta nuda"}])";
    struct Row {
        const char* lr_id;
        const char* species;
        std::string candidates;
    };
    // p3 has the same label as p1 but no candidates, so it counts for Corvus fictus without
    // supplying a leaf. These rows bypass store(), which writes empty candidates for every
    // detection.
    const Row rows[] = {{"p1", "Corvus fictus", crow_a},
                        {"p2", "Corvus imaginarius", crow_b},
                        {"p3", "Corvus fictus", "[]"},
                        {"p4", "Sitta nuda", nuthatch}};
    {
        auto w = state->writer->lock();
        namespace db = quillo_core::db;
        for (const auto& r : rows) {
            ASSERT_TRUE(w->execute("INSERT INTO images (lr_id, catalog) VALUES (?, 'Birds')", db::params(r.lr_id)));
            ASSERT_TRUE(w->execute("INSERT INTO detections (image_id, state, validated_species, keywords_written, "
                                   "candidates) SELECT id, 'validated', ?, TRUE, ? FROM images WHERE lr_id = ?",
                                   db::params(r.species, r.candidates, r.lr_id)));
        }
    }
    serve();
    quillo_test::plugin_heartbeat(*state);
    quillo_test::set_reported_name(*state, "Birds");

    // One label alone: its text, then its leaf.
    auto [status, got] = post("/audit/counts/start", R"({"species":"Corvus imaginarius"})");
    ASSERT_EQ(status, 200) << got.dump();
    EXPECT_EQ(last_action()["keywords"], json({"Corvus imaginarius", "Fictional Crow"}));

    std::tie(status, got) = post("/audit/counts/start", "{}");
    ASSERT_EQ(status, 200) << got.dump();
    const std::string id = got["id"];
    const std::vector<std::string> sent = last_action()["keywords"];
    // Three labels and one leaf.
    ASSERT_EQ(std::set<std::string>(sent.begin(), sent.end()),
              (std::set<std::string>{"Corvus fictus", "Corvus imaginarius", "Fictional Crow", "Sitta nuda"}));
    ASSERT_EQ(sent.size(), 4u) << "a leaf equal to its label, or shared, is listed once";
    // Position of a keyword in the sent list; the set comparison above guarantees that each one
    // looked up is there.
    const auto at = [&](const std::string& k) { return std::find(sent.begin(), sent.end(), k) - sent.begin(); };
    EXPECT_LT(at("Corvus fictus"), at("Fictional Crow")) << "the label that added the leaf comes before it";
    // The label listed later was handled later and took over the leaf. In the order Corvus fictus,
    // Fictional Crow, Corvus imaginarius, the owner is Corvus imaginarius.
    const std::string owner = at("Corvus fictus") > at("Corvus imaginarius") ? "Corvus fictus" : "Corvus imaginarius";

    const json report = {{"audit_id", id},
                         {"uuids", {"p1", "p2", "p3", "p4"}},
                         {"hits", json::array({json::array({"p1", "Fictional Crow"}),
                                               json::array({"p2", "Fictional Crow"}),
                                               json::array({"p3", "Corvus fictus"}), json::array({"p4", "Sitta nuda"})})},
                         {"done", true}};
    EXPECT_EQ(post("/lr-audit/report", report.dump()).second["ok"], true);

    // p3 and p4 were hit under their labels' own text, so they count there whoever owns the leaf;
    // p1 and p2 were hit on the leaf and both go to its owner. If that is Corvus imaginarius, it
    // shows 1 photo in Quillo and 2 in Lightroom.
    std::map<std::string, std::set<std::string>> lr = {{"Corvus fictus", {"p3"}}, {"Sitta nuda", {"p4"}}};
    lr[owner].insert({"p1", "p2"});
    const std::map<std::string, std::set<std::string>> quillo = {
        {"Corvus fictus", {"p1", "p3"}}, {"Corvus imaginarius", {"p2"}}, {"Sitta nuda", {"p4"}}};
    // The map yields labels in sorted order, as the report lists its rows; a label without hits
    // counts 0.
    json counts = json::array();
    for (const auto& [label, ids] : quillo)
        counts.push_back({{"species", label}, {"quillo", ids.size()}, {"lr", lr.count(label) ? lr[label].size() : 0}});
    const json got_report = get("/audit/counts").second;
    EXPECT_EQ(got_report["counts"], counts) << got_report.dump();
}

// The whole exchange with the stand-in plug-in: it polls the audit action,
// answers in three batches with a late report of the replaced audit in
// between, and the report equals the set differences over the same data.
TEST_F(KeywordAuditTest, StandInPluginReportsInBatchesAndAStaleOneIsRefused) {
    const char* species[] = {"Robin (Erithacus rubecula)", "Wren", "Blue Tit"};
    // Every seventh photo is not keyworded, 18 of the 120, which leaves 102 for the audit to
    // compare.
    for (int i = 0; i < 120; ++i) {
        const std::string id = fmt::format("b{:03}", i);
        photo(id, "Birds");
        detection(id, "Birds", species[i % 3], i % 7 != 0);
    }
    for (int i = 0; i < 30; ++i) {
        const std::string id = fmt::format("m{:02}", i);
        photo(id, "Mammals");
        detection(id, "Mammals", species[i % 3], true);
    }
    store();
    serve();

    // mu guards what the handler and the test body share. These are declared before the plug-in,
    // whose handler refers to them, so they are destroyed after it.
    std::mutex mu;
    std::vector<std::string> audits;
    json sent = json::array();
    std::vector<json> answers;
    quillo_test::FakePlugin plugin(server.port, "", "Birds");
    plugin.on("audit_keywords", [&](const json& action, quillo_test::PluginPoller& client) {
        std::lock_guard lock(mu);
        audits.push_back(action["audit_id"]);
        if (audits.size() < 2) return;  // the first audit is replaced before it is answered
        const std::string id = audits[1], stale = audits[0];
        std::vector<json> batches;
        // The hits are wrong on purpose for some photos: b002 is a Blue Tit reported as Wren, and
        // b000 a Robin that was never keyworded, so both end in an only_lr list.
        json b1 = {{"audit_id", id}, {"uuids", json::array()}, {"hits", json::array()}, {"scanned", 60}, {"total", 170}};
        for (int i = 0; i < 60; ++i) {
            const std::string pid = fmt::format("b{:03}", i);
            b1["uuids"].push_back(pid);
            if (i % 2 == 0) b1["hits"].push_back({pid, i % 3 == 0 ? "Robin" : "Wren"});
        }
        batches.push_back(b1);
        // Sent between two valid batches and marked done: if it counted, the audit would end
        // early, x1 would be a 51st unknown photo, and b001 would no longer lack its Wren hit.
        batches.push_back({{"audit_id", stale}, {"uuids", {"x1"}}, {"hits", json::array({json::array({"b001", "Wren"})})}, {"done", true}});
        json b2 = {{"audit_id", id}, {"uuids", json::array()}, {"hits", json::array()}, {"scanned", 170}};
        for (int i = 60; i < 120; ++i) b2["uuids"].push_back(fmt::format("b{:03}", i));
        for (int i = 0; i < 50; ++i) b2["uuids"].push_back(fmt::format("u{:02}", i));
        // Every fourth photo cycles through the three species, so only some of these 15 hits are
        // right: b068 is a Blue Tit, b060 a Robin.
        for (int i = 60; i < 120; i += 4) b2["hits"].push_back({fmt::format("b{:03}", i), "Blue Tit"});
        b2["hits"].push_back({"u07", "Wren"});
        batches.push_back(b2);
        batches.push_back({{"audit_id", id}, {"scanned", 170}, {"done", true}});
        // Every answer is kept in order, the refusal included, but only batches of the current
        // audit go to the oracle.
        for (const auto& b : batches) {
            auto r = client.client.request("POST", "/lr-audit/report", client.with_auth({"Content-Type: application/json"}),
                                           b.dump());
            answers.push_back(json::parse(r.body, nullptr, false));
            if (b["audit_id"] == id) sent.push_back(b);
        }
    });
    // The catalog the plug-in last named with a photo.
    quillo_test::set_reported_name(*state, "Birds");
    plugin.start();
    // Without a first heartbeat the start would be refused as not connected.
    ASSERT_TRUE(quillo_test::FakePlugin::wait_for([&] { return plugin.heartbeats() > 0; }, std::chrono::seconds(60)));

    auto [status, first] = post("/audit/counts/start", "{}");
    ASSERT_EQ(status, 200) << first.dump();
    // The first action must have reached the plug-in before the second start, as the handler
    // answers only once it has received two.
    ASSERT_TRUE(plugin.wait_until([](const auto& got) { return !got.empty(); }));
    auto [status2, second] = post("/audit/counts/start", "{}");
    ASSERT_EQ(status2, 200) << second.dump();
    EXPECT_EQ(second["catalog"], "Birds");
    EXPECT_EQ(second["species"], 3);
    ASSERT_TRUE(quillo_test::FakePlugin::wait_for([&] { return get("/audit/counts").second["done"] == true; },
                                                  std::chrono::seconds(60)));
    plugin.stop();

    // The handler holds mu from its first line to its last, so this lock also waits until the
    // final answer has been recorded, even though the server already says done.
    std::lock_guard lock(mu);
    ASSERT_EQ(audits, (std::vector<std::string>{first["id"], second["id"]}));
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], json({{"ok", true}, {"scanned", 60}, {"total", 170}, {"done", false}}));
    EXPECT_EQ(answers[1], json({{"ok", false}, {"error", "stale_or_unknown_audit"}}));
    EXPECT_EQ(answers[2], json({{"ok", true}, {"scanned", 170}, {"total", 170}, {"done", false}}));
    EXPECT_EQ(answers[3], json({{"ok", true}, {"scanned", 170}, {"total", 170}, {"done", true}}));
    const json report = get("/audit/counts").second;
    const json want = oracle(sent);
    ASSERT_TRUE(want.is_object());
    EXPECT_EQ(report["id"], second["id"]);
    for (const char* key : {"photos", "speciesChecked", "speciesDivergent", "divergent", "counts"})
        EXPECT_EQ(report[key], want[key]) << key;
    EXPECT_EQ(report["photos"]["unknownToQuilloCount"], 50);
}

}  // namespace
