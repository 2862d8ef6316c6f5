/*
 * Pins the JSON form of a pending action in both directions. Text is parsed into a typed action
 * and written out again, and the result is compared as a string, so member order and number format
 * count as well as values. Defaults are also checked on the typed value itself, and refusals by
 * their full error text. The tables run under SCOPED_TRACE, so a failure names its case.
 */
#include "app/runtime/pending_action.h"

#include <gtest/gtest.h>

namespace {

namespace bridge = quillo_tauri::server::bridge;
using nlohmann::json;

// Text in, written text out: what the plug-in receives for what a producer sent.
struct RoundTrip {
    const char* name;
    const char* in;
    // Compared with the output of dump(), so it has to be compact, without spaces, and with its
    // members in alphabetical order.
    const char* written;
};

// Absent optional members stay absent, while members with a default are written out: a
// request_hires without size or prio comes back with "size":0 and "prio":"background". An empty
// root counts as absent, but an empty keyword list is kept. A null gps_lat is dropped like a
// missing one, and the integer -2 returns as -2.0 because positions are written as floating point.
TEST(PendingActionForm, WrittenFormIsSortedAndLeavesOutWhatIsAbsent) {
    const RoundTrip cases[] = {
        {"member order", R"({"type":"write_keywords","lr_id":"P","keywords":["a"]})",
         R"({"keywords":["a"],"lr_id":"P","type":"write_keywords"})"},
        {"type after the fields, unknown member ignored", R"({"lr_id":"P","type":"dump_keywords","extra":1})",
         R"({"lr_id":"P","type":"dump_keywords"})"},
        {"write_fields with only the photo", R"({"type":"write_fields","lr_id":"P"})",
         R"({"lr_id":"P","type":"write_fields"})"},
        {"empty root left out", R"({"type":"remove_keywords","lr_id":"P","keywords":[],"root":""})",
         R"({"keywords":[],"lr_id":"P","type":"remove_keywords"})"},
        {"root kept", R"({"type":"remove_keywords","lr_id":"P","keywords":["x"],"root":"R"})",
         R"({"keywords":["x"],"lr_id":"P","root":"R","type":"remove_keywords"})"},
        {"hires defaults", R"({"type":"request_hires","lr_id":"P"})",
         R"({"lr_id":"P","prio":"background","size":0,"type":"request_hires"})"},
        {"open_in_lr without a selection", R"({"type":"open_in_lr","lr_id":"P"})",
         R"({"lr_id":"P","lr_ids":[],"type":"open_in_lr"})"},
        {"analyze defaults", R"({"type":"analyze_catalog","scope":"all"})",
         R"({"scope":"all","selection_count":0,"selection_token":"","type":"analyze_catalog"})"},
        {"kinds without fields", R"({"type":"sync_collections","lr_id":"ignored"})", R"({"type":"sync_collections"})"},
        {"rewrite with signed marks",
         R"({"type":"rewrite_keywords","lr_id":"P","keywords":[],"roots":["R"],"chains":[],"groups":[],"leaves":[],"mark":[-3,9]})",
         R"({"chains":[],"groups":[],"keywords":[],"leaves":[],"lr_id":"P","mark":[-3,9],"roots":["R"],"type":"rewrite_keywords"})"},
        {"location without position", R"({"type":"write_location","lr_id":"P","country":"France","gps_lat":null})",
         R"({"country":"France","lr_id":"P","type":"write_location"})"},
        {"location floats", R"({"type":"write_location","lr_id":"P","gps_lat":48.5,"gps_lon":-2})",
         R"({"gps_lat":48.5,"gps_lon":-2.0,"lr_id":"P","type":"write_location"})"},
        {"fields with an empty keyword list",
         R"({"type":"write_fields","lr_id":"P","keywords":[],"keywords_mode":"replace","keywords_prev":["a"],"title":"T","title_mode":"append"})",
         R"({"keywords":[],"keywords_mode":"replace","keywords_prev":["a"],"lr_id":"P","title":"T","title_mode":"append","type":"write_fields"})"},
        {"audit", R"({"type":"audit_keywords","audit_id":"A1","keywords":["k"]})",
         R"({"audit_id":"A1","keywords":["k"],"type":"audit_keywords"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = bridge::parse_pending_action(c.in);
        // ASSERT leaves the whole test here, since a failed parse has no action to dereference
        // below; the remaining cases then do not run.
        ASSERT_TRUE(a) << a.error().to_string();
        const std::string out = bridge::write_pending_action(*a).dump();
        EXPECT_EQ(out, c.written);
        // Read back, the action writes the same text again.
        auto again = bridge::parse_pending_action(out);
        // Parsing the written text proves that the writer produces nothing its own reader refuses,
        // for example a list it left out but the reader requires.
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(bridge::write_pending_action(*again).dump(), out);
    }
}

// Covers both entrances: read_pending_action takes a JSON value that is already built,
// parse_pending_action takes text.
TEST(PendingActionForm, DefaultsOfAReadAction) {
    auto hires = bridge::read_pending_action(json{{"type", "request_hires"}, {"lr_id", "P"}});
    ASSERT_TRUE(hires);
    // std::get throws if the variant holds another kind, so this line also checks that the type
    // member chose the right one. The reference points into hires, which must stay alive while h
    // is used.
    const auto& h = std::get<bridge::action::RequestHires>(*hires);
    EXPECT_EQ(h.prio, bridge::HiresPrio::background);
    EXPECT_EQ(h.size, 0u);
    auto removed = bridge::parse_pending_action(R"({"type":"remove_keywords","lr_id":"P","keywords":[]})");
    ASSERT_TRUE(removed);
    // A missing root reads as an empty string, which is why the writer can leave an empty root out
    // without losing anything.
    EXPECT_EQ(std::get<bridge::action::RemoveKeywords>(*removed).root, "");
}

// Messages are compared whole, so a change of wording or a new kind in the list of expected
// variants has to be carried over here. A missing member is named in backquotes, while a bad value
// is prefixed with its member, as in "size: ...". The size case uses 4294967296, one more than the
// largest u32. A repeated lr_id is refused instead of letting the last value win.
TEST(PendingActionForm, RefusalsNameTheMember) {
    const struct {
        const char* name;
        const char* in;
        const char* error;
    } cases[] = {
        {"keywords missing", R"({"type":"write_keywords","lr_id":"P"})", "missing field `keywords`"},
        {"lr_id missing", R"({"type":"open_in_lr"})", "missing field `lr_id`"},
        {"type missing", R"({"lr_id":"P"})", "missing field `type`"},
        {"scope missing", R"({"type":"analyze_catalog"})", "missing field `scope`"},
        {"rewrite list missing", R"({"type":"rewrite_keywords","lr_id":"P","keywords":[],"roots":[],"chains":[],"groups":[]})",
         "missing field `leaves`"},
        {"audit id missing", R"({"type":"audit_keywords","keywords":[]})", "missing field `audit_id`"},
        {"duplicate", R"({"type":"dump_keywords","lr_id":"P","lr_id":"Q"})", "duplicate field `lr_id`"},
        {"unknown kind", R"({"type":"hires","lr_id":"P"})",
         "unknown variant `hires`, expected one of `write_keywords`, `remove_keywords`, `rewrite_keywords`, "
         "`open_in_lr`, `request_hires`, `analyze_catalog`, `sync_collections`, `sync_metadata`, `dump_keywords`, "
         "`dump_selection`, `audit_keywords`, `write_location`, `write_fields`"},
        {"size out of range", R"({"type":"request_hires","lr_id":"P","size":4294967296})",
         "size: invalid value: integer `4294967296`, expected u32"},
        {"negative count", R"({"type":"analyze_catalog","scope":"s","selection_count":-1})",
         "selection_count: invalid value: integer `-1`, expected u64"},
        {"keyword not text", R"({"type":"write_keywords","lr_id":"P","keywords":[1]})",
         "keywords: invalid type: integer, expected a string"},
        {"not an object", R"(["write_keywords"])", "invalid type: sequence, expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = bridge::parse_pending_action(c.in);
        // error() is only meaningful on a refusal, so an action that parses by mistake has to stop
        // the test before the next line.
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().to_string(), c.error);
    }
}

}  // namespace
