// The breed routes over HTTP: a user's breed (matched in any letter case,
// stored as the breed list writes it), clearing back to the classifier's
// first guess or to nothing, the refusals, the breed keyword reaching the
// photo's source, and the naming of one photo's dogs with its refusals.
#include "app/classify/breed_routes.h"

#include <gtest/gtest.h>

#include "app/runtime/plugin_state.h"
#include "app/runtime/settings_mirrors.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "classify_support.h"
#include "core/inference/detector.h"
#include "core/support/atomic_file.h"
#include "tests/core/keywords/forms_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

namespace {

using namespace quillo_tauri::server;
using nlohmann::json;
namespace db = quillo_core::db;

// The raw strings use the delimiter j because the label ends in a parenthesis followed by a quote,
// which would close a plain raw string early. A wolf passes as a dog for these routes; the cat
// below is the one that is turned away.
constexpr const char* kWolf = R"j([{"label":"Canis lupus (Wolf)"}])j";
constexpr const char* kCat = R"j([{"label":"Felis catus (Cat)"}])j";
// Unlike the wolf, this candidate carries its taxonomy and a common name; the delivery test
// expects "Dog" right before the breed in the keywords.
constexpr const char* kDog =
    R"j([{"label":"Canis lupus familiaris","commonName":"Dog","confidence":0.9,"taxonomy":{"kingdom":"Animalia",)j"
    R"j("phylum":"Chordata","class":"Mammalia","order":"Carnivora","family":"Canidae","genus":"Canis",)j"
    R"j("species":"lupus"}}])j";
// The long number is the float nearest 0.81 written as a double. Replies must repeat it digit for
// digit, while the stored value is compared after rounding to 0.81.
constexpr const char* kBeagleFirst = R"j([{"label":"beagle","p":0.8100000023841858},{"label":"wolf","p":0.1}])j";

// Photo "p1" (no catalog: the plug-in takes its keywords at once) with a
// red thumbnail, "p3" without a thumbnail path.
struct BreedRoutes : ::testing::Test {
    // The order of these members matters: the server is built on the state and the client on the
    // server's port, and destruction runs the other way, so the state outlives the server that
    // uses it.
    quillo_test::StateFixture fx;
    quillo_test::TestServer server = quillo_test::serve_routes(fx.state);
    quillo_test::Client client{server.port};

    void SetUp() override {
        fx.state.mirrors->auto_write_hierarchical.set(true);
        quillo_test::write_red_jpeg(fx.tmp / "p1.jpg");
        fx.exec(fmt::format("INSERT INTO images (id, lr_id, thumbnail_path) VALUES (1, 'p1', '{}'), (3, 'p3', NULL)",
                            (fx.tmp / "p1.jpg").string()));
    }
    // Adds a box covering the whole photo under an id the test picks. A null pointer becomes a
    // NULL column, and passing a validated species also sets the state to validated. The writer
    // lock ends with the call, before the test posts a request that may need it.
    void box(int id, int image, const char* candidates, const char* alts = nullptr, const char* validated = nullptr,
             const char* breed = nullptr) {
        auto w = fx.state.writer->lock();
        auto r = w->execute(
            "INSERT INTO detections (id, image_id, bbox_x, bbox_y, bbox_w, bbox_h, candidates, breed_alts, "
            "validated_species, state, breed) VALUES (?, ?, 0, 0, 1, 1, ?, ?, ?, ?, ?)",
            db::params(id, image, std::string(candidates), alts ? std::optional<std::string>(alts) : std::nullopt,
                       validated ? std::optional<std::string>(validated) : std::nullopt,
                       validated ? "validated" : "to_review",
                       breed ? std::optional<std::string>(breed) : std::nullopt));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    quillo_test::Reply post(const std::string& path, const std::string& body) {
        return client.request("POST", path, {"Content-Type: application/json"}, body);
    }
    std::vector<json> plugin_actions() {
        // The server handles requests on its own threads, so the queue is copied under its mutex
        // and callers look through the copy without holding it.
        std::lock_guard lock(fx.state.plugin->queue_mu);
        return {fx.state.plugin->pending_actions.begin(), fx.state.plugin->pending_actions.end()};
    }
};

// The cases share the boxes and run in order. Box 1 first gets a user's breed, then falls back to
// "beagle", and the later refusals rely on finding that "beagle" unchanged.
TEST_F(BreedRoutes, SetClearAndRefuse) {
    box(1, 1, kWolf, kBeagleFirst);
    box(2, 1, kWolf, "[]");
    box(3, 1, kWolf);  // breed_alts NULL
    box(4, 1, kCat);
    // Boxes 2 and 3 start with a breed set by hand, so clearing them has something to remove; with
    // an empty list or NULL guesses there is nothing to fall back to.
    fx.exec("UPDATE detections SET breed = 'poodle', breed_prob = 1.0, breed_manual = TRUE WHERE id IN (2, 3)");
    const std::string sent = R"("fileSync":{"status":"sent","target":"lightroom"})";
    const auto reply = [&](const std::string& breed, const std::string& manual, const std::string& prob) {
        // Bodies are compared as exact text, so the keys stand in the alphabetical order in which
        // nlohmann::json writes them. Doubled braces are fmt's escape for a single one.
        return fmt::format(R"({{"breed":{},"breedManual":{},"breedProb":{},{},"ok":true}})", breed, manual, prob, sent);
    };
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        int status;
        std::string reply;  // exact; empty: not compared
        std::string stored;  // "breed|prob|manual" of the box afterwards; empty: not compared
    };
    // Spaces around the breed are ignored, in the error text too. A bad id in the path answers 400
    // and a breed of the wrong JSON type 422, while a known breed on a box that is not a dog
    // answers 409.
    const Case cases[] = {
        {"another letter case", "/detections/1/breed", R"({"breed":"  GOLDEN retriever "})", 200,
         reply(R"("golden retriever")", "true", "1.0"), "golden retriever|1.0|true"},
        {"blank: back to the first guess", "/detections/1/breed", R"({"breed":"  "})", 200,
         reply(R"("beagle")", "false", "0.8100000023841858"), "beagle|0.81|false"},
        {"absent: the same", "/detections/1/breed", R"({})", 200, reply(R"("beagle")", "false", "0.8100000023841858"),
         "beagle|0.81|false"},
        {"cleared with empty guesses", "/detections/2/breed", R"({"breed":null})", 200,
         reply("null", "false", "null"), "none|none|false"},
        {"cleared without guesses", "/detections/3/breed", R"({})", 200, reply("null", "false", "null"),
         "none|none|false"},
        {"a cat", "/detections/4/breed", R"({"breed":"beagle"})", 409, R"({"error":"not a dog"})", "none|none|false"},
        {"not a breed", "/detections/1/breed", R"({"breed":" labradoodle "})", 400,
         R"({"error":"labradoodle is not a known breed"})", "beagle|0.81|false"},
        {"unknown box", "/detections/99/breed", R"({"breed":"beagle"})", 404, R"({"error":"no such detection"})", ""},
        {"id not an integer", "/detections/one/breed", R"({"breed":"beagle"})", 400, "", ""},
        {"breed not a text", "/detections/1/breed", R"({"breed":7})", 422, "", "beagle|0.81|false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
        if (!c.stored.empty()) {
            // Cutting the 12 characters of the prefix leaves "1/breed", and stoi stops at the
            // slash. The path with "one" would make stoi throw, which is why that case has no
            // stored text and does not get here.
            const auto id = std::to_string(std::stoi(c.path.substr(std::string_view("/detections/").size())));
            EXPECT_EQ(fx.rows("SELECT concat_ws('|', coalesce(breed, 'none'), coalesce(round(breed_prob, 2)::TEXT, "
                              "'none'), coalesce(breed_manual::TEXT, 'none')) FROM detections WHERE id = " + id)[0]
                          .str(0),
                      c.stored);
        }
    }
}

// A validated dog's breed reaches the photo's source as its lineage with
// the breed's keyword, and the box counts as written.
TEST_F(BreedRoutes, TheBreedKeywordIsDelivered) {
    box(5, 1, kDog, nullptr, "Canis lupus familiaris");
    auto r = post("/detections/5/breed", R"({"breed":"GOLDEN retriever"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The checks sit inside a loop over the queue, so without this flag the test would pass when
    // no keywords were handed over at all.
    bool handed = false;
    for (const auto& a : plugin_actions())
        if (a["type"] == "write_keywords") {
            handed = true;
            EXPECT_EQ(a["lr_id"], "p1");
            ASSERT_FALSE(a["keywords"].empty());
            // The lineage runs from broad to narrow, so the breed comes last, written in title
            // case although the breed list stores it in lower case.
            EXPECT_EQ(a["keywords"].back(), "Golden Retriever") << a.dump();
            EXPECT_EQ(a["keywords"][a["keywords"].size() - 2], "Dog") << a.dump();
        }
    EXPECT_TRUE(handed);
    EXPECT_EQ(fx.rows("SELECT keywords_written::INT FROM detections WHERE id = 5")[0].i64(0), 1);
}

// The expected answers fix the order of the checks: the photo id first, then the engine, then its
// breed model, and the thumbnail last. Each step supplies just what the previous refusal asked
// for.
TEST_F(BreedRoutes, NamingOnePhotosDogs) {
    box(1, 1, kWolf);
    box(2, 1, kWolf, nullptr, nullptr, "poodle");  // named already
    const auto one = [&](const std::string& body) {
        auto r = post("/models/breed/one", body);
        return fmt::format("{} {}", r.status, r.body);
    };
    // The photo is not read before the engine is there.
    EXPECT_EQ(one(R"({"lrId":42})"), R"(400 {"error":"lr_id_missing"})");
    EXPECT_EQ(one(R"({})"), R"(400 {"error":"lr_id_missing"})");
    EXPECT_EQ(one(R"(["p1"])"), R"(400 {"error":"lr_id_missing"})");
    EXPECT_EQ(one(R"({"lrId":"p1"})"), R"(409 {"error":"bioclip_not_loaded"})");

    install_engine(*fx.state.species, quillo_test::test_engine(fx.tmp / "plain", false));
    EXPECT_EQ(one(R"({"lrId":"p1"})"), R"(409 {"error":"breed_not_installed"})");

    install_engine(*fx.state.species, quillo_test::test_engine(fx.tmp / "breeds", true));
    // An unknown photo and a known one without a thumbnail path get the same answer.
    EXPECT_EQ(one(R"({"lrId":"nobody"})"), R"(404 {"error":"no_thumbnail"})");
    EXPECT_EQ(one(R"({"lrId":"p3"})"), R"(404 {"error":"no_thumbnail"})");
    // Only box 1 is named; box 2 keeps its "poodle", so a breed already present is not
    // overwritten.
    EXPECT_EQ(one(R"({"lrId":"p1"})"), R"(200 {"named":1,"ok":true})");
    EXPECT_EQ(fx.rows("SELECT string_agg(breed, ',' ORDER BY id) FROM detections")[0].str(0), "beagle,poodle");
    EXPECT_EQ(one(R"({"lrId":"p1"})"), R"(200 {"named":0,"ok":true})") << "every dog has a breed";
    // The post helper sends the JSON content type, so this request is made directly to leave it
    // out.
    EXPECT_EQ(client.request("POST", "/models/breed/one", {}, R"({"lrId":"p1"})").status, 415);
}


// A breed whose keyword change cannot be planned is not stored: the photo's
// other box cannot be named (the taxonomy's read of its species' common
// names fails), so what it keeps on the photo is unknown.
TEST_F(BreedRoutes, WithoutAKeywordPlanTheBreedIsNotStored) {
    auto tax = quillo_test::open_forms_taxonomy(fx.tmp.path());
    ASSERT_TRUE(tax);
    install_taxonomy(*fx.state.taxonomy, std::move(*tax), *fx.state.writer);
    box(5, 1, kDog, nullptr, "Canis lupus familiaris", "beagle");
    box(6, 1, R"j([{"label":"Turdus merula"}])j", nullptr, "Turdus merula");
    // Both boxes count as already written to the photo, so changing the dog's breed means working
    // out which keywords the other box still needs.
    fx.exec("UPDATE detections SET keywords_written = TRUE, breed_prob = 0.9 WHERE id IN (5, 6)");
    auto& taxonomy = fx.state.taxonomy->db->conn();
    const auto catalog = taxonomy.query_str("SELECT current_database()");
    ASSERT_TRUE(catalog && *catalog);
    // The temporary view takes the place of the real table for unqualified reads and raises an
    // error only for node 52. Its own source is named with catalog and schema, so that it reads
    // the real table and not itself.
    ASSERT_TRUE(taxonomy.exec(fmt::format(
        "CREATE TEMP VIEW vernacular_names AS SELECT * REPLACE (CASE WHEN node_id = 52 "
        "THEN error('the taxonomy cannot be read') ELSE name END AS name) FROM {}.main.vernacular_names",
        db::quote_ident(**catalog))));
    const auto stored = [&] {
        return fx.rows("SELECT concat_ws('|', breed, breed_manual::TEXT) FROM detections WHERE id = 5")[0].str(0);
    };
    const auto journal = [&] {
        return fx.rows("SELECT count(*) FROM changes WHERE kind = 'detections_changed'")[0].i64(0);
    };

    auto refused = post("/detections/5/breed", R"({"breed":"golden retriever"})");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("taxonomy"), std::string::npos) << refused.body;
    // The refusal must leave all three places untouched: the row, the journal and the queue to the
    // plug-in.
    EXPECT_EQ(stored(), "beagle|false");
    EXPECT_EQ(journal(), 0);
    EXPECT_TRUE(plugin_actions().empty());

    // Readable again, the same edit goes through and is delivered.
    ASSERT_TRUE(taxonomy.exec("DROP VIEW temp.vernacular_names"));
    auto done = post("/detections/5/breed", R"({"breed":"golden retriever"})");
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(stored(), "golden retriever|true");
    // Exactly one entry, from the edit that succeeded.
    EXPECT_EQ(journal(), 1);
    EXPECT_FALSE(plugin_actions().empty());
}

}  // namespace
