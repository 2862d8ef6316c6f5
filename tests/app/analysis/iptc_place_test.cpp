// A photo's place from its IPTC texts: placeholder road names are no place,
// a region counts only for a photo without a point, nothing usable clears
// the stored place, and a place set by hand is left whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/analysis/place.h"
#include "tests/app/metadata/metadata_state.h"

namespace {

using quillo_core::db::params;
using quillo_tauri::server::apply_iptc_place;
using Text = std::optional<std::string>;

// Every case gets its own state with one photo already placed at 'Old', so an expected place of
// nullopt proves the stored text was cleared, not merely never set.
TEST(IptcPlace, FirstUsableTextBecomesThePlace) {
    struct Case {
        const char* name;
        bool manual;
        bool has_point;
        Text location, city, state, code;
        Text location_after, code_after;
    };
    // Texts are tried in the order location, city, state, after trimming. In the fourth row there
    // is no location, "route sans nom" is refused as a city and the point rules out "Provence", so
    // nothing is left and 'Old' goes.
    const Case cases[] = {
        {"placeholder road gives way to the city", false, false, "Unnamed Road", "Arles", std::nullopt, std::nullopt,
         "Arles", "ES"},
        {"trimmed location wins", false, true, "  Camargue ", "Arles", "PACA", std::nullopt, "Camargue", "ES"},
        {"state only without a point", false, false, " ", std::nullopt, "Provence", std::nullopt, "Provence", "ES"},
        {"state ignored with a point: place cleared", false, true, std::nullopt, "route sans nom", "Provence",
         std::nullopt, std::nullopt, "ES"},
        {"stored code kept", false, false, "Arles", std::nullopt, std::nullopt, "fr", "Arles", "ES"},
        {"placed by hand: nothing moves", true, false, "Arles", std::nullopt, std::nullopt, "fr", "Old", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::MetadataState m;
        m.add_photo("fp:1", "", "/p/1.jpg");
        // The photo placed by hand starts with a null country code while the others start with
        // 'ES'. Its row passes "fr", so a code filled in despite the manual flag would show up as
        // well as a changed place.
        m.exec("UPDATE images SET location = 'Old', location_manual = ?, lat = ?, lon = ?, country_code = ? "
               "WHERE lr_id = 'fp:1'",
               params(c.manual, c.has_point ? std::optional<double>(43.6) : std::nullopt,
                      c.has_point ? std::optional<double>(4.6) : std::nullopt,
                      c.manual ? std::optional<std::string>() : std::optional<std::string>("ES")));
        auto w = m.state->writer->lock();
        // The call must report success even when it clears the place or leaves a manual one alone;
        // neither outcome is an error.
        ASSERT_TRUE(apply_iptc_place(*w, "fp:1", c.location, c.city, c.state, c.code));
        auto row = w->query_row("SELECT location, country_code FROM images WHERE lr_id = 'fp:1'");
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->opt_str(0), c.location_after);
        EXPECT_EQ((*row)->opt_str(1), c.code_after);
    }
}

// Counterpart of the "stored code kept" row: with no code stored, the given "fr" is taken and
// written as "FR".
TEST(IptcPlace, EmptyCodeIsFilledUpperCased) {
    quillo_test::MetadataState m;
    m.add_photo("fp:1", "", "/p/1.jpg");
    auto w = m.state->writer->lock();
    ASSERT_TRUE(apply_iptc_place(*w, "fp:1", std::nullopt, "Arles", std::nullopt, "fr"));
    EXPECT_EQ(*w->query_row("SELECT country_code FROM images")->value().opt_str(0), "FR");
}

}  // namespace
