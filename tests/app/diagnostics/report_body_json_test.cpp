// The report body as the route reads it: defaults, required keys and wrong
// types.
#include "app/diagnostics/report_body_json.h"

#include "support/test_support.h"

namespace {

using nlohmann::json;
using quillo_tauri::server::report_bug_body_from_json;

TEST(ReportBodyJson, FullBodyAndDefaults) {
    // Sets each optional key to something other than its default, and adds the unknown key
    // "extra", which must be ignored and not refused.
    auto full = report_bug_body_from_json(json::parse(R"({
      "title": "Crash", "description": "d", "email": "a@b.c",
      "attachments": [{"name": "x.png", "data": "Zm9v"}], "ui_locales": "fr-FR,en", "ui_state": "grid",
      "kind": "template", "report_id": "r1", "skip_diagnostics": true,
      "author": {"first": "Ann", "last": "Lee", "copyright": "Studio"}, "extra": [1, 2]})"));
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->title, "Crash");
    EXPECT_EQ(full->email, "a@b.c");
    ASSERT_EQ(full->attachments.size(), 1u);
    EXPECT_EQ(full->attachments[0].name, "x.png");
    EXPECT_EQ(full->attachments[0].data, "Zm9v");
    EXPECT_EQ(full->ui_locales, "fr-FR,en");
    EXPECT_EQ(full->kind, "template");
    EXPECT_EQ(full->report_id, "r1");
    EXPECT_TRUE(full->skip_diagnostics);
    ASSERT_TRUE(full->author);
    EXPECT_EQ(full->author->copyright, "Studio");

    // Only the title is required. A null ui_state or kind counts the same as a missing key, and an
    // author with a first name alone gets an empty last name.
    auto bare = report_bug_body_from_json(
        json::parse(R"({"title": " ", "ui_state": null, "kind": null, "author": {"first": "A"}})"));
    ASSERT_TRUE(bare) << bare.error().to_string();
    EXPECT_EQ(bare->title, " ");  // blank titles are the route's to refuse
    EXPECT_EQ(bare->description, "");
    EXPECT_TRUE(bare->attachments.empty());
    EXPECT_FALSE(bare->ui_state);
    EXPECT_FALSE(bare->kind);
    EXPECT_FALSE(bare->report_id);
    EXPECT_FALSE(bare->skip_diagnostics);
    ASSERT_TRUE(bare->author);
    EXPECT_EQ(bare->author->first, "A");
    EXPECT_EQ(bare->author->last, "");
}

TEST(ReportBodyJson, Refusals) {
    // The second text only has to occur somewhere in the error. Missing keys are pinned by their
    // full wording, most wrong types just by the field's name, so the rest of the message may
    // change.
    const struct Case {
        const char* body;
        const char* why;
    } cases[] = {
        {R"({})", "missing field `title`"},
        {R"({"title": 5})", "title"},
        {R"([])", "expected an object"},
        {R"({"title": "t", "attachments": [{"name": "a"}]})", "missing field `data`"},
        {R"({"title": "t", "attachments": [{"data": "Zm9v"}]})", "missing field `name`"},
        {R"({"title": "t", "attachments": {"name": "a", "data": "b"}})", "expected a sequence"},
        {R"({"title": "t", "attachments": [{"name": "a", "data": 1}]})", "data"},
        {R"({"title": "t", "skip_diagnostics": "yes"})", "skip_diagnostics"},
        {R"({"title": "t", "kind": 1})", "kind"},
        {R"({"title": "t", "author": "Ann"})", "author"},
        {R"({"title": "t", "author": {"first": 1}})", "first"},
    };
    for (const auto& c : cases) {
        auto r = report_bug_body_from_json(json::parse(c.body));
        // Must be fatal: the next line reads the error, which exists only when the body was
        // refused.
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().to_string().find(c.why), std::string::npos) << c.body << ": " << r.error().to_string();
    }
}

}  // namespace
