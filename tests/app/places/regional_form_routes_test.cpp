// The regional-form routes over HTTP: the forms of a species with the
// photo's place and the detection's confirmed form, the detail of one form,
// and the user's chosen names laid over both.
#include "app/places/regional_form_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/taxonomy/served_taxonomy.h"

namespace {

using nlohmann::json;

// Seeds photos and boxes but loads no taxonomy: a test that needs one calls install() itself, and
// the first test relies on its absence.
struct RegionalFormRoutes : taxonomy_test::ServedTaxonomy {
    void SetUp() override {
        ServedTaxonomy::SetUp();
        // Photos with a place of several accuracies, and one without.
        exec("INSERT INTO images (id, lr_id, lat, lon, location_accuracy_m) VALUES "
             "(1, 'fp:exact', 48.85, 2.35, 25000), (2, 'fp:vague', 48.85, 2.35, 25001), "
             "(3, 'fp:unknown', 48.85, 2.35, NULL), (4, 'fp:nowhere', NULL, NULL, NULL), (5, 'fp:null-island', 0, 0, 10)");
        // Box 10 carries a form of its own species, box 11 one of another.
        exec("INSERT INTO detections (id, image_id, state, validated_species, validated_form) VALUES "
             "(10, 1, 'validated', 'Canis lupus', 'Canis lupus arctos'), "
             "(11, 1, 'validated', 'Canis lupus', 'Cygnus columbianus bewickii')");
    }
    // Hides the base's call and fixes the method to GET. Use it where the status matters, and get
    // where only the body does.
    std::pair<long, json> call(const std::string& path) { return ServedTaxonomy::call("GET", path); }
};

TEST_F(RegionalFormRoutes, WithoutATaxonomy) {
    // Compares the whole reply, so an extra member would fail too. Without a taxonomy the species
    // comes back as it was sent, parenthesis included, and box 10's stored form is not reported.
    EXPECT_EQ(get("/taxonomy/regional-forms?species=Canis%20lupus%20(Gray%20Wolf)&detId=10"),
              (json{{"species", "Canis lupus (Gray Wolf)"},
                    {"forms", json::array()},
                    {"decision", {{"kind", "none"}}},
                    {"confirmed", nullptr}}));
    // Unlike the list, which still answers with empty forms, the detail of a form has nothing to
    // fall back on and gives 503.
    EXPECT_EQ(call("/taxonomy/regional-form?trinomial=Canis%20lupus%20arctos"),
              (std::pair<long, json>{503, {{"error", "taxonomy not loaded"}}}));
    EXPECT_EQ(call("/taxonomy/regional-forms").first, 400) << "species is required";
    // A species is given here, so the refusal comes from the detId that is no number.
    EXPECT_EQ(call("/taxonomy/regional-forms?species=x&detId=ten").first, 400);
    EXPECT_EQ(call("/taxonomy/regional-form").first, 400) << "trinomial is required";
}

TEST_F(RegionalFormRoutes, FormsOfASpeciesWithPlaceAndConfirmedForm) {
    install();
    const json wolf = get("/taxonomy/regional-forms?species=Canis%20lupus%20(Gray%20Wolf)&detId=10&lrId=fp:exact");
    EXPECT_EQ(wolf["species"], "Canis lupus") << "the binomial before the parenthesis";
    std::set<std::string> trinomials;
    for (const auto& f : wolf["forms"]) trinomials.insert(f["trinomial"]);
    // Compared as a set, since the order of the forms is not part of what is checked; a form
    // listed twice would go unnoticed.
    EXPECT_EQ(trinomials, (std::set<std::string>{"Canis lupus familiaris", "Canis lupus arctos", "Canis lupus lupus"}));
    EXPECT_EQ(wolf["confirmed"], "Canis lupus arctos");
    EXPECT_TRUE(wolf["decision"].is_object());

    EXPECT_EQ(get("/taxonomy/regional-forms?species=Canis%20lupus&detId=11")["confirmed"], nullptr)
        << "a form of another species";
    // No box has this id: the reply is the same null as for a form that does not fit, not an
    // error.
    EXPECT_EQ(get("/taxonomy/regional-forms?species=Canis%20lupus&detId=999")["confirmed"], nullptr);

    struct Case {
        const char* lr_id;
        json place;
    };
    // A build without geography tables has no index to name the country. Accuracy and precision
    // are still checked then, with a null country.
    const json country = state.geo_index ? json("FR") : json(nullptr);
    // The limit is inclusive: 25000 m is precise, 25001 m is not. An unknown accuracy counts as
    // precise, and a photo id that does not exist gives a null place like a photo without
    // coordinates.
    const Case cases[] = {
        {"fp:exact", {{"accuracyM", 25000}, {"precise", true}, {"country", country}}},
        {"fp:vague", {{"accuracyM", 25001}, {"precise", false}, {"country", country}}},
        {"fp:unknown", {{"accuracyM", nullptr}, {"precise", true}, {"country", country}}},
        {"fp:nowhere", nullptr},
        {"fp:null-island", nullptr},
        {"fp:not-a-photo", nullptr},
    };
    for (const auto& k : cases)
        EXPECT_EQ(get(std::string("/taxonomy/regional-forms?species=Canis%20lupus&lrId=") + k.lr_id)["place"], k.place)
            << k.lr_id;
    EXPECT_EQ(get("/taxonomy/regional-forms?species=Canis%20lupus")["place"], nullptr);
}

TEST_F(RegionalFormRoutes, ChosenNamesReplaceTheFormsOwn) {
    install();
    // Chosen only in a language later in the cascade (fr, then English).
    exec("INSERT INTO settings (key, value) VALUES ('name_languages', 'de')");
    state.naming->name_language.set("fr");
    // The odd capitals check that a choice is found whatever the case of its trinomial. Neither
    // form has a French choice: arctos is reached through English, bewickii through the German of
    // the settings row.
    exec("INSERT INTO form_name_choice (trinomial, language, name) VALUES "
         "('canis lupus ARCTOS', 'en', 'Polar Wolf'), ('Cygnus columbianus bewickii', 'de', 'Bewick-Schwan')");
    const json detail = get("/taxonomy/regional-form?trinomial=Canis%20lupus%20arctos");
    EXPECT_EQ(detail["form"]["name"], "Polar Wolf");
    EXPECT_EQ(detail["speciesId"], 62);
    EXPECT_EQ(get("/taxonomy/regional-form?trinomial=Cygnus%20columbianus%20bewickii")["form"]["name"],
              "Bewick-Schwan");
    // With the taxonomy loaded, an unknown form is a 404, where the same route gave 503 without
    // one.
    EXPECT_EQ(call("/taxonomy/regional-form?trinomial=Canis%20lupus%20nemo"),
              (std::pair<long, json>{404, {{"error", "no such subspecies"}}}));

    const json wolf = get("/taxonomy/regional-forms?species=Canis%20lupus");
    // Keyed by trinomial, so the checks do not depend on order. A form missing from the reply
    // reads as a null name and fails the comparison.
    std::map<std::string, json> names;
    for (const auto& f : wolf["forms"]) names[f["trinomial"]] = f["name"];
    EXPECT_EQ(names["Canis lupus arctos"], "Polar Wolf");
    EXPECT_EQ(names["Canis lupus lupus"], "Gray Wolf") << "the form's own name without a choice";
}

}  // namespace
