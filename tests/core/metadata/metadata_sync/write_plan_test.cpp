/*
 * Runs the write planner on in-memory inputs: the field's current text, the new value, the write
 * mode and the record of the previous write go in, and a skip, a conflict or a write comes out.
 * The decision is flattened into one string so that a table of cases can be compared by text. One
 * test feeds a plan's text and record back into the planner, as two runs in a row would. The rest
 * checks how location facts become XMP values and Lightroom values, which have to agree on what is
 * left out.
 */
#include "core/metadata/metadata_sync/write_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/metadata/xmp/packet.h"

namespace ms = quillo_core::metadata_sync;
namespace xmp = quillo_core::xmp;
using Reason = ms::ConflictReason::Kind;

namespace {

// The time and the run id differ from those in prev(), so a plan that carried over the old record
// instead of making a new one would not compare equal.
const ms::WriteContext kCtx{"title", "@1700000000Z", "run-7", "x-default", "tpl-1"};

// Leaves the language and the template unset. The mode goes through from_text, so a text that
// names no known mode, such as "legacy" or an empty one, can stand in the record too.
std::optional<xmp::WrittenField> prev(std::string value, std::string mode = "append") {
    xmp::WrittenField r;
    r.field = "title";
    r.value = std::move(value);
    r.mode = xmp::WriteMode::from_text(mode);
    r.written_at = "@1600000000Z";
    r.run_id = "run-1";
    return r;
}

// The plan's outcome in one comparable line.
std::string outcome(const ms::FieldPlan& plan) {
    // Skip and Conflict are tested first, which leaves Write as the remaining alternative for
    // std::get below; a further alternative in the variant would make that call throw.
    if (std::holds_alternative<ms::FieldPlan::Skip>(plan.decision)) return "skip";
    if (auto* c = std::get_if<ms::FieldPlan::Conflict>(&plan.decision)) {
        // A kind other than the two named here prints as "appended", so a new kind needs its own
        // word before a case can tell it apart.
        const char* kind = c->reason.kind == Reason::ForeignContent        ? "foreign"
                           : c->reason.kind == Reason::UnknownPreviousMode ? "unknown-mode"
                                                                            : "appended";
        return fmt::format("conflict {} [{}]", kind, c->reason.text);
    }
    const auto& w = std::get<ms::FieldPlan::Write>(plan.decision);
    // The cases expect a note where the text was appended and no earlier value was taken out of
    // it.
    return fmt::format("write [{}]{}", w.text, w.note ? " without excision" : "");
}

}  // namespace

TEST(WritePlan, RecordCopiesTheContext) {
    xmp::WrittenField r = ms::record(kCtx, "Heron", xmp::WriteMode::append());
    // The positional order is field, value, language, mode, template, write time, run. It is not
    // the order of WriteContext, where time and run come directly after the field.
    EXPECT_EQ(r, (xmp::WrittenField{"title", "Heron", "x-default", xmp::WriteMode::append(), "tpl-1",
                                    "@1700000000Z", "run-7"}));
    ms::WriteContext bare{"headline", "@1Z", "r", std::nullopt, std::nullopt};
    // An empty value is recorded as it is, and a mode text that is not known keeps its spelling.
    r = ms::record(bare, "", xmp::WriteMode::from_text("legacy"));
    EXPECT_FALSE(r.lang);
    EXPECT_FALSE(r.template_id);
    EXPECT_EQ(r.mode.text(), "legacy");
}

// An unknown previous mode is a conflict only while the field holds text and the new mode is not
// replace. With an empty field there is nothing to lose, and replace does not ask who wrote the
// old text.
TEST(WritePlan, DecidesByModeContentAndPreviousRecord) {
    const auto fill = xmp::WriteMode::fill_if_empty();
    const auto replace = xmp::WriteMode::replace();
    const auto append = xmp::WriteMode::append();
    // Mode texts are case-sensitive: the capital A makes this an unknown mode, which the planner
    // answers with a skip.
    const auto other = xmp::WriteMode::from_text("Append");
    struct Case {
        const char* name;
        std::optional<std::string> current;
        std::string value;
        xmp::WriteMode mode;
        std::optional<xmp::WrittenField> previous;
        std::string want;
    };
    // A blank value skips even under replace, so it cannot clear a field. Fill overwrites text
    // equal to the recorded value ("Sunset") and refuses text that differs from it ("Sunset!").
    // Append takes the recorded value out only where it is a whole item between separators: "A ·
    // Mallard · B" loses Mallard and gains Heron at the end, giving "A · B · Heron". In "Barn Owl
    // · Tawny" the item is "Barn Owl", so a recorded "Owl" cuts nothing.
    const std::vector<Case> cases = {
        {"blank value skips whatever the mode", "x", " \t ", replace, std::nullopt, "skip"},
        {"blank value skips, fill", std::nullopt, "", fill, std::nullopt, "skip"},
        {"unknown mode of the configuration skips", std::nullopt, "Heron", other, std::nullopt, "skip"},

        {"fill an absent field", std::nullopt, " Heron ", fill, std::nullopt, "write [Heron]"},
        {"fill a blank field", "  ", "Heron", fill, std::nullopt, "write [Heron]"},
        {"fill refuses foreign text", " Sunset ", "Heron", fill, std::nullopt, "conflict foreign [Sunset]"},
        {"fill replaces its own earlier value", "Sunset", "Heron", fill, prev("Sunset", "fillIfEmpty"),
         "write [Heron]"},
        {"fill refuses text changed since", "Sunset!", "Heron", fill, prev("Sunset", "fillIfEmpty"),
         "conflict foreign [Sunset!]"},

        {"replace overwrites", "Sunset", "Heron", replace, std::nullopt, "write [Heron]"},
        {"replace ignores an unknown previous mode", "Sunset", "Heron", replace, prev("Sunset", "legacy"),
         "write [Heron]"},
        {"fill reports an unknown previous mode", "Sunset", "Heron", fill, prev("Sunset", "legacy"),
         "conflict unknown-mode [legacy]"},
        {"a record without a mode is an unknown mode", "Sunset", "Heron", append, prev("Sunset", ""),
         "conflict unknown-mode []"},
        {"unknown previous mode on an empty field writes", std::nullopt, "Heron", append, prev("Sunset", "legacy"),
         "write [Heron]"},

        {"append to an empty field", "", "Heron", append, std::nullopt, "write [Heron]"},
        {"append without a record", "My trip", "Heron", append, std::nullopt,
         "write [My trip \u00B7 Heron] without excision"},
        {"append with an empty recorded value", "My trip", "Heron", append, prev(""),
         "write [My trip \u00B7 Heron] without excision"},
        {"append over its own value alone", "Mallard", "Heron", append, prev("Mallard"), "write [Heron]"},
        {"append takes out the earlier value at the end", "My trip \u00B7 Mallard", "Heron", append, prev("Mallard"),
         "write [My trip \u00B7 Heron]"},
        {"append takes out the earlier value at the start", "Mallard \u00B7 My trip", "Heron", append,
         prev("Mallard"), "write [My trip \u00B7 Heron]"},
        {"append takes out the earlier value in the middle", "A \u00B7 Mallard \u00B7 B", "Heron", append,
         prev("Mallard"), "write [A \u00B7 B \u00B7 Heron]"},
        {"append keeps text when the earlier value is gone", "My trip", "Heron", append, prev("Mallard"),
         "write [My trip \u00B7 Heron] without excision"},
        {"append never cuts into the photographer's words", "Barn Owl \u00B7 Tawny", "Heron", append, prev("Owl"),
         "write [Barn Owl \u00B7 Tawny \u00B7 Heron] without excision"},
        {"append never cuts into a longer word", "Snowy Owlet at dusk", "Heron", append, prev("Owl"),
         "write [Snowy Owlet at dusk \u00B7 Heron] without excision"},
        {"append finds a later whole item past a partial one", "Owlet \u00B7 Owl", "Heron", append, prev("Owl"),
         "write [Owlet \u00B7 Heron]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(ms::plan_field_write(c.current, c.value, c.mode, c.previous, kCtx)), c.want);
    }
}

// If the joined text were recorded, the field would equal its own record at the next append, which
// is the case that replaces the whole text, and "My trip" would be lost.
TEST(WritePlan, TheRecordHoldsOnlyTheAppendedValue) {
    ms::FieldPlan plan =
        ms::plan_field_write("My trip \u00B7 Mallard", " Heron ", xmp::WriteMode::append(), prev("Mallard"), kCtx);
    // This reference points into plan. The second call reads the text and the record through it
    // before its result is assigned to plan, and after that assignment w must not be used.
    const auto& w = std::get<ms::FieldPlan::Write>(plan.decision);
    EXPECT_EQ(w.record, ms::record(kCtx, "Heron", xmp::WriteMode::append()));
    // So the next append finds and replaces it.
    plan = ms::plan_field_write(w.text, "Teal", xmp::WriteMode::append(), w.record, kCtx);
    EXPECT_EQ(outcome(plan), "write [My trip \u00B7 Teal]");
}

TEST(WritePlan, LocationOnlyWhenSetByHand) {
    // 0.9999999999 degrees is 59.999999994 minutes, which rounds to 60.000000 at six decimals and
    // has to carry into the next degree. The country and the code are trimmed, and the code is put
    // into upper case.
    ms::LocationFacts placed{-12.5, 0.9999999999, " France ", " fr ", true, false};
    auto values = ms::location_values(placed);
    EXPECT_EQ(values[0], (ms::LocationValue{"exif:GPSLatitude", xmp::kDeclExif, "12,30.000000S"}));
    EXPECT_EQ(values[1], (ms::LocationValue{"exif:GPSLongitude", xmp::kDeclExif, "1,0.000000E"}));
    EXPECT_EQ(values[2], (ms::LocationValue{"photoshop:Country", xmp::kDeclPhotoshop, "France"}));
    EXPECT_EQ(values[3], (ms::LocationValue{"Iptc4xmpCore:CountryCode", xmp::kDeclIptcCore, "FR"}));

    ms::LightroomLocation lr = ms::lightroom_location(placed);
    EXPECT_TRUE(lr.gps);
    // Lightroom gets the signed decimal number, not the text with a hemisphere letter.
    EXPECT_EQ(lr.lat, -12.5);

    struct Case {
        const char* name;
        ms::LocationFacts facts;
        bool gps;
        std::optional<std::string> country;
        std::optional<std::string> code;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The two flags at the end are "set by hand" and "country level". A position needs both
    // coordinates, present and finite; if one fails, both are left out. Country and code do not
    // depend on the position, and blank texts count as absent.
    for (const Case& c : std::vector<Case>{
             {"not set by hand", {1, 2, "France", "FR", false, false}, false, std::nullopt, std::nullopt},
             {"country level: no position", {1, 2, "France", "fr", true, true}, false, "France", "FR"},
             {"one coordinate only", {1, std::nullopt, std::nullopt, std::nullopt, true, false}, false, std::nullopt,
              std::nullopt},
             {"coordinate not finite", {nan, 2, " ", "", true, false}, false, std::nullopt, std::nullopt},
             {"everything", {1, 2, "France", "FR", true, false}, true, "France", "FR"}}) {
        SCOPED_TRACE(c.name);
        ms::LightroomLocation l = ms::lightroom_location(c.facts);
        EXPECT_EQ(l.gps, c.gps);
        EXPECT_EQ(l.country, c.country);
        EXPECT_EQ(l.country_code, c.code);
        auto v = ms::location_values(c.facts);
        // A value left out keeps its place in the list with an empty optional, so the indices 0 to
        // 3 mean the same in each case.
        EXPECT_EQ(v[0].value.has_value(), c.gps);
        EXPECT_EQ(v[1].value.has_value(), c.gps);
        EXPECT_EQ(v[2].value, c.country);
        EXPECT_EQ(v[3].value, c.code);
    }
}

TEST(WritePlan, CoordinateText) {
    struct Case {
        double value;
        const char* lat;
        const char* lon;
    };
    // Whole degrees, then minutes with six decimals: 48.858222 has a fraction of 0.858222, times
    // 60 is 51.493320. Negative zero must read as N and E, and -79.99999999999 rounds up to 80
    // degrees without showing 60 minutes.
    for (const Case& c : std::vector<Case>{{-12.5, "12,30.000000S", "12,30.000000W"},
                                           {0.0, "0,0.000000N", "0,0.000000E"},
                                           {-0.0, "0,0.000000N", "0,0.000000E"},
                                           {0.9999999999, "1,0.000000N", "1,0.000000E"},
                                           {-79.99999999999, "80,0.000000S", "80,0.000000W"},
                                           {48.858222, "48,51.493320N", "48,51.493320E"},
                                           {2.2945, "2,17.670000N", "2,17.670000E"}}) {
        SCOPED_TRACE(c.value);
        // The same number serves as latitude and longitude, so one row checks both hemisphere
        // letters. Rows therefore have to stay within the range of a latitude.
        auto v = ms::location_values({c.value, c.value, std::nullopt, std::nullopt, true, false});
        EXPECT_EQ(v[0].value, c.lat);
        EXPECT_EQ(v[1].value, c.lon);
    }
}
