// The regional-form routes over HTTP: one box (set, cleared by a blank, an
// absent or a null form, refused with the service's status), a batch that
// counts what was applied and what was refused, and the framework's
// refusals of malformed requests.
#include "app/keywords/form_routes.h"

#include <gtest/gtest.h>

#include "app/taxonomy/taxonomy_slot.h"
#include "core/keywords/forms_fixture.h"
#include "core/store/detections.h"
#include "tests/app/bridge/plugin_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

namespace {

using nlohmann::json;

// Photo P (a Lightroom Classic catalog, no plug-in heard) with a validated
// wolf (10) and an unconfirmed one (11); photo Q with a validated wolf (13).
struct FormRoutes : quillo_test::PluginFixture {
    // Declared before the client because the client's initialiser reads server.port: members are
    // initialised in declaration order and destroyed in reverse, so the client also goes before
    // its server.
    quillo_test::TestServer server = quillo_test::serve_routes(*state);
    quillo_test::Client client{server.port};

    FormRoutes() {
        {
            // The inner scope releases the writer's guard before install_taxonomy below, which is
            // given the writer itself.
            auto w = state->writer->lock();
            // The ids are fixed so that the cases can name the boxes in their paths and bodies.
            // Each SELECT finds its photo by lr_id. A photo that did not exist would give no row
            // and the statement would still succeed, so a missing box shows only in the later
            // checks.
            EXPECT_TRUE(w->exec("INSERT INTO detections (id, image_id, state, validated_species) "
                                "SELECT 10, id, 'validated', 'Canis lupus' FROM images WHERE lr_id = 'P' "
                                "UNION ALL SELECT 11, id, 'to_review', 'Canis lupus' FROM images WHERE lr_id = 'P' "
                                "UNION ALL SELECT 13, id, 'overridden', 'Canis lupus' FROM images WHERE lr_id = 'Q'"));
        }
        auto tax = quillo_test::open_forms_taxonomy(tmp.path());
        // A constructor cannot use ASSERT_*, which returns from the function, so the failed open
        // is reported here and the if keeps it from being dereferenced.
        EXPECT_TRUE(tax);
        if (tax) quillo_tauri::server::install_taxonomy(*state->taxonomy, std::move(*tax), *state->writer);
    }
    // With json_type false the request goes out without a Content-Type header, which is how the
    // 415 refusal is provoked.
    quillo_test::Reply post(const std::string& path, const std::string& body, bool json_type = true) {
        std::vector<std::string> headers;
        if (json_type) headers.push_back("Content-Type: application/json");
        return client.request("POST", path, headers, body);
    }
    // Reads the stored value through the read pool and not from a reply, so the cases check what
    // reached the table. No value means the box holds no form.
    std::optional<std::string> form(std::int64_t id) {
        auto r = state->read_pool->lock();
        return *quillo_core::store::detection_validated_form(*r, id);
    }
    // Writes the column directly, so a case's starting point does not depend on the route under
    // test. The writer's guard is released on return, before the request is sent.
    void set_form(std::int64_t id, const std::string& f) {
        auto w = state->writer->lock();
        EXPECT_TRUE(w->execute("UPDATE detections SET validated_form = ? WHERE id = ?", quillo_core::db::params(f, id)));
    }
};

const std::string kArctos = "Canis lupus arctos";
// Replies are compared as text, so the key order matters. Setting and clearing a form give this
// same reply.
const std::string kPending = R"({"fileSync":{"status":"pending","target":"lightroom"},"ok":true})";

TEST(FormRoute, SetsClearsAndRefusesOneBox) {
    // All the cases share one database and run in order. Box 10 starts without a form, which the
    // first case relies on.
    FormRoutes f;
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        bool stored_before;  // the box holds a form when the request comes
        int status;
        std::string reply;                 // exact; empty: not compared
        std::optional<std::string> after;  // box 10's form afterwards
    };
    // In the first case the outer blanks go but the sender's capitals stay: " canis lupus ARCTOS "
    // is stored as "canis lupus ARCTOS" and still matches the species Canis lupus.
    const Case cases[] = {
        {"a form", "/detections/10/form", R"({"form":" canis lupus ARCTOS "})", false, 200, kPending,
         "canis lupus ARCTOS"},
        {"empty text clears", "/detections/10/form", R"({"form":""})", true, 200, kPending, std::nullopt},
        {"null clears", "/detections/10/form", R"({"form":null})", true, 200, kPending, std::nullopt},
        {"absent clears", "/detections/10/form", R"({})", true, 200, kPending, std::nullopt},
        {"unconfirmed box", "/detections/11/form", R"({"form":"Canis lupus arctos"})", true, 409,
         R"({"error":"confirm the species first"})", kArctos},
        {"unknown box", "/detections/99/form", R"({"form":"Canis lupus arctos"})", true, 404,
         R"({"error":"no such detection"})", kArctos},
        {"not a form of the species", "/detections/10/form", R"({"form":"Cygnus columbianus bewickii"})", true, 400,
         R"({"error":"Cygnus columbianus bewickii is not a form of Canis lupus"})", kArctos},
        {"id not an integer", "/detections/ten/form", R"({"form":""})", true, 400, "", kArctos},
        {"form not a text", "/detections/10/form", R"({"form":5})", true, 422, "", kArctos},
        {"repeated key", "/detections/10/form", R"({"form":"","form":""})", true, 422, "", kArctos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Box 10 gets the form even when the request names box 11 or 99, so finding kArctos there
        // afterwards shows that the refusal did not spill over to it.
        if (c.stored_before) f.set_form(10, kArctos);
        auto r = f.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
        EXPECT_EQ(f.form(10), c.after);
    }
    // The body alone would clear the box, but the missing content type stops the request first.
    // Box 10 still holds the form set for the last case, so the check below would notice a clear.
    EXPECT_EQ(f.post("/detections/10/form", R"({"form":""})", false).status, 415);
    EXPECT_EQ(f.form(10), kArctos);
}

TEST(FormRoute, ABatchCountsAppliedAndRefusedIds) {
    FormRoutes f;
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string reply;  // exact; empty: not compared
        // The expectations build up, since nothing is reset between cases: the second sets 10 and
        // 13, the third clears 10 and leaves 13, the fourth clears 13.
        std::vector<std::optional<std::string>> forms;  // of boxes 10, 11, 13 afterwards
    };
    const std::optional<std::string> none;
    // A refused id does not fail the request. For 10, 11 and 13 the unconfirmed 11 is skipped,
    // giving done 2 and skipped 1 with status 200. A body of the wrong shape is refused whole with
    // 422.
    const Case cases[] = {
        {"no ids", R"({"detectionIds":[],"form":"Canis lupus arctos"})", 200, R"({"done":0,"ok":true,"skipped":0})",
         {none, none, none}},
        {"one unconfirmed among three", R"({"detectionIds":[10,11,13],"form":"Canis lupus arctos"})", 200,
         R"({"done":2,"ok":true,"skipped":1})", {kArctos, none, kArctos}},
        {"unknown ids do not stop the others", R"({"detectionIds":[99,10,98],"form":null})", 200,
         R"({"done":1,"ok":true,"skipped":2})", {none, none, kArctos}},
        {"a blank form clears", R"({"detectionIds":[13],"form":"  "})", 200, R"({"done":1,"ok":true,"skipped":0})",
         {none, none, none}},
        {"ids missing", R"({"form":"Canis lupus arctos"})", 422, "", {none, none, none}},
        {"ids not integers", R"({"detectionIds":["10"],"form":"Canis lupus arctos"})", 422, "", {none, none, none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = f.post("/detections/batch-form", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
        // The extra parentheses keep the commas between the braces from being taken as separators
        // of macro arguments.
        EXPECT_EQ((std::vector<std::optional<std::string>>{f.form(10), f.form(11), f.form(13)}), c.forms);
    }
}

}  // namespace
