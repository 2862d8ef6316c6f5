// The share presets, history and thumbnails over HTTP: replies, refusals,
// the limits and the thumbnail bytes as Python's base64 decoder gives them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using nlohmann::json;

namespace {

using ShareSettingsRoutes = quillo_test::batch::BatchFixture;

// Drives the stored share settings through PUT, GET and DELETE against a fresh database for each
// test. Presets and history are JSON objects that read as null until one is stored; thumbnails
// arrive as base64 data URLs in JSON and come back as raw image bytes. Refused writes are followed
// by a read where it matters that nothing was kept.
TEST_F(ShareSettingsRoutes, PresetsAndHistory) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type = {"Content-Type: application/json"};

    EXPECT_EQ(client.get("/share/presets").body, R"({"presets":null})");
    EXPECT_EQ(client.get("/share/history").body, R"({"history":null})");
    auto put = client.request("PUT", "/share/presets", json_type, R"({"z":1,"a":[true]})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, R"({"ok":true})");
    // The members come back sorted by name, so the reply is the same JSON value but not the text
    // that was sent.
    EXPECT_EQ(client.get("/share/presets").body, R"({"presets":{"a":[true],"z":1}})");

    auto arr = client.request("PUT", "/share/history", json_type, "[1,2]");
    EXPECT_EQ(arr.status, 400);
    EXPECT_EQ(arr.body, R"({"error":"not_an_object"})");
    // The wrapping {"a":""} takes 8 characters, so the whole text is 800,001 bytes, one over
    // 800,000.
    const std::string big = json{{"a", std::string(800'001 - 8, 'x')}}.dump();
    auto large = client.request("PUT", "/share/history", json_type, big);
    EXPECT_EQ(large.status, 400);
    EXPECT_EQ(large.body, R"({"error":"too_large"})");
    // A repeated member is refused before the handler and stores nothing.
    auto dup = client.request("PUT", "/share/history", json_type, R"({"a":1,"a":2})");
    EXPECT_EQ(dup.status, 422);
    // Still null after the array, the oversized object and the repeated member alike.
    EXPECT_EQ(client.get("/share/history").body, R"({"history":null})");
}

TEST_F(ShareSettingsRoutes, Thumbnails) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    const std::vector<std::string> json_type = {"Content-Type: application/json"};

    // A small PNG signature plus bytes that need every base64 symbol class.
    const std::string payload = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/q842AAAAAElFTkSuQmCC";
    // An independent decoder supplies the expected bytes; validate=True makes it fail on
    // characters outside the alphabet instead of skipping them.
    const auto decoded = quillo_test::command_output(
        {"python3", "-c", "import base64,sys; sys.stdout.buffer.write(base64.b64decode(sys.argv[1], validate=True))",
         payload});
    ASSERT_TRUE(decoded);

    EXPECT_EQ(client.get("/share/thumbs/never").status, 404);
    // Deleting a thumbnail that was never stored succeeds, so a DELETE can be repeated.
    EXPECT_EQ(client.request("DELETE", "/share/thumbs/never", {}, "").status, 204);
    auto put = client.request("PUT", "/share/thumbs/card-1_A", json_type,
                              json{{"url", "data:image/png;base64," + payload}}.dump());
    EXPECT_EQ(put.status, 200) << put.body;
    auto got = client.get("/share/thumbs/card-1_A");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, *decoded);
    EXPECT_EQ(got.header("content-type"), "image/png");
    EXPECT_EQ(got.header("cache-control"), "no-cache");

    // In turn: another image type, the right type in capitals, padding left off, and no base64
    // marker.
    for (const std::string& url : {std::string("data:image/gif;base64,R0lG"), std::string("data:IMAGE/PNG;base64,Zg=="),
                                  std::string("data:image/png;base64,Zg"), std::string("data:image/png,Zg==")}) {
        auto r = client.request("PUT", "/share/thumbs/x", json_type, json{{"url", url}}.dump());
        EXPECT_EQ(r.status, 400) << url;
        EXPECT_EQ(r.body, R"({"error":"not_an_image"})") << url;
    }
    // A url that isn't a string gets the same error as a malformed one.
    auto no_url = client.request("PUT", "/share/thumbs/x", json_type, R"({"url":5})");
    EXPECT_EQ(no_url.body, R"({"error":"not_an_image"})");
    // 300,000 bytes is the longest data URL taken.
    const std::string prefix = "data:image/png;base64,";
    // The prefix is 22 characters and base64 comes in groups of four, so an unpadded total must
    // leave 2 when divided by 4. 299,998 and 300,002 are the nearest such lengths around the
    // limit, so only the length can cause the refusal.
    auto sized = [&](std::size_t total) { return prefix + std::string(total - prefix.size(), 'A'); };
    EXPECT_EQ(client.request("PUT", "/share/thumbs/x", json_type, json{{"url", sized(299'998)}}.dump()).status, 200);
    EXPECT_EQ(client.request("PUT", "/share/thumbs/x", json_type, json{{"url", sized(300'002)}}.dump()).status,
              400);

    // One character too long, then characters outside letters, digits, hyphen and underscore. %40
    // and %60 are the characters just before "A" and "a" in ASCII, which catch a range check that
    // is off by one.
    for (const std::string& id : {std::string(65, 'a'), std::string("a.b"), std::string("a%20b"), std::string("%40"),
                                 std::string("%60"), std::string("%C3%A9")}) {
        EXPECT_EQ(client.get("/share/thumbs/" + id).status, 400) << id;
        EXPECT_EQ(client.request("DELETE", "/share/thumbs/" + id, {}, "").status, 400) << id;
    }
    // 64 characters is still a valid id, so the answer is "not found" rather than a refusal.
    EXPECT_EQ(client.get("/share/thumbs/" + std::string(64, 'a')).status, 404);

    EXPECT_EQ(client.request("DELETE", "/share/thumbs/card-1_A", {}, "").status, 204);
    EXPECT_EQ(client.get("/share/thumbs/card-1_A").status, 404);
}

}  // namespace
