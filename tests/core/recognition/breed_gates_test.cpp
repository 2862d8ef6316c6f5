/*
 * Checks the breed list and text rules, the breed classifier, the stored-vector comparison and the
 * small gates that score an embedding, as much by what they refuse as by what they return. Loaders
 * and scorers give back either a value or an error, so the tests look at the error text or at the
 * missing value before they use a result. The models come from the tiny test directory and answer
 * with known numbers, which lets one frame or vector be followed to its score. Most messages are
 * compared whole, so rewording one fails a test here.
 */
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "core/recognition/animal_gate.h"
#include "core/recognition/bioclip/bioclip_support.h"
#include "core/recognition/breed/classifier.h"
#include "core/recognition/breed/labels.h"
#include "core/recognition/breed/prototypes.h"
#include "core/inference/inference_support.h"
#include "core/recognition/insect_gate.h"
#include "core/recognition/plant_gate.h"
#include "support/test_support.h"

using namespace quillo_core;

namespace {

// Corners are fractions of the frame: (0, 0, 1, 1) is the whole picture, whatever its size in
// pixels. The other fields of the detection keep their defaults.
inference::Detection box(float x1, float y1, float x2, float y2) {
    inference::Detection d;
    d.x1 = x1;
    d.y1 = y1;
    d.x2 = x2;
    d.y2 = y2;
    return d;
}

}  // namespace

// The classifier's 346 outputs are read against this list, so its size and order are part of the
// contract. The double blank in entry 21 is kept on purpose by this check: tidying the entry would
// fail it.
TEST(BreedLabels, ListAndTextRules) {
    const auto labels = breed::known_labels();
    ASSERT_EQ(labels.size(), 346u);
    EXPECT_EQ(labels.front(), "affenpinscher");
    EXPECT_EQ(labels.back(), "dingo");
    EXPECT_EQ(labels[21], "austrian  pinscher");

    // Outer blanks and letter case are forgiven, spelling is not: a hyphen does not stand for a
    // blank, and a blank text names no breed.
    EXPECT_EQ(breed::canonical_label("  German SHEPHERD "), "german shepherd");
    EXPECT_FALSE(breed::canonical_label("german-shepherd"));
    EXPECT_FALSE(breed::canonical_label("   "));

    // The first letter of each word is raised and punctuation stays as it is. In the last case the
    // two-byte "ö" must not count as a word break, or the "v" after it would become a capital.
    EXPECT_EQ(breed::pretty_label("st. bernard"), "St. Bernard");
    EXPECT_EQ(breed::pretty_label("french white & black hound"), "French White & Black Hound");
    EXPECT_EQ(breed::pretty_label("yugoslavian shepherd dog - sharplanina"), "Yugoslavian Shepherd Dog - Sharplanina");
    EXPECT_EQ(breed::pretty_label("hamiltonstövare"), "Hamiltonstövare");

    // After outer blanks are dropped, "Canis lupus" must end the text or be followed by a blank or
    // an opening parenthesis. A plain prefix test would also take "Canis lupusx", and the
    // comparison keeps letter case.
    for (const char* yes : {"Canis lupus familiaris", "Canis lupus lupus", "Canis lupus (note)", "Canis lupus(x)",
                            "  Canis lupus  ", "Canis lupus"})
        EXPECT_TRUE(breed::is_dog(yes)) << yes;
    for (const char* no : {"Canis lupusx", "Canis lupus_x", "canis lupus", "Canis"}) EXPECT_FALSE(breed::is_dog(no)) << no;

    // A card breed needs a dog species, the flag set and a breed that is neither blank nor "wolf"
    // in any letter case. What comes back is trimmed, and each of the conditions is broken in turn
    // below.
    const std::string dog = "Canis lupus familiaris";
    EXPECT_FALSE(breed::dog_card_breed(dog, " WOLF ", true));
    EXPECT_FALSE(breed::dog_card_breed(dog, "Wolf", true));
    EXPECT_EQ(breed::dog_card_breed(dog, "  labrador ", true), "labrador");
    EXPECT_FALSE(breed::dog_card_breed(dog, "   ", true));
    EXPECT_FALSE(breed::dog_card_breed(dog, std::nullopt, true));
    EXPECT_FALSE(breed::dog_card_breed(dog, "labrador", false));
    EXPECT_FALSE(breed::dog_card_breed("Felis catus", "labrador", true));

    // The SQL form states the same rules for use inside a query. With the flag off it still yields
    // a column, a NULL typed as VARCHAR, so the surrounding SELECT keeps its shape.
    EXPECT_EQ(breed::dog_card_breed_sql("d", "d.validated_species", false), "CAST(NULL AS VARCHAR)");
    EXPECT_EQ(breed::dog_card_breed_sql("d", "s", true),
              "CASE WHEN (s = 'Canis lupus' OR s LIKE 'Canis lupus %' OR s LIKE 'Canis lupus(%') AND "
              "NULLIF(TRIM(d.breed), '') IS NOT NULL AND lower(TRIM(d.breed)) <> 'wolf' THEN TRIM(d.breed) END");
    // Both arguments become part of the statement text instead of being bound as parameters, so
    // text that is more than a column name throws and no SQL is built from it.
    EXPECT_THROW(breed::dog_card_breed_sql("d; DROP", "s", true), std::invalid_argument);
    EXPECT_THROW(breed::dog_card_breed_sql("d", "s' OR 1=1 --", true), std::invalid_argument);
}

TEST(BreedClassifier, LoadProbabilitiesAndTopK) {
    const auto dir = quillo_test::tiny_models_dir();
    // The output count is compared with the list when the model is loaded, so a mismatched model
    // fails here and not at the first picture.
    auto short_model = breed::BreedClassifier::load(dir / "breed_short.onnx");
    ASSERT_FALSE(short_model);
    EXPECT_EQ(short_model.error().to_string(),
              "le modèle rend 10 probabilités, la liste embarquée compte 346 races — modèle et libellés ne correspondent "
              "pas");
    auto missing = breed::BreedClassifier::load(dir / "none.onnx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().contexts().back(), "chargement du modèle de race: " + (dir / "none.onnx").string());

    auto c = breed::BreedClassifier::load(dir / "breed_tiny.onnx");
    ASSERT_TRUE(c) << c.error().to_string();
    // 196,608 is 256 x 256 x 3, a square of three-byte pixels. One byte less and one byte more are
    // both refused, so the check is for equality, not for a minimum.
    for (std::size_t n : {196607u, 196609u}) {
        auto r = c->probabilities(std::vector<std::uint8_t>(n, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), fmt::format("carré de {} octets, 196608 attendus", n));
    }
    const auto red = quillo_test::solid_frame(50, 20, 255, 0, 0);
    // 1.001 shows that scores leave the model as they are, neither clamped to 1 nor rescaled.
    auto top = c->top_k(red, 50, 20, box(0, 0, 1, 1), 2);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 2u);
    EXPECT_EQ((*top)[0].label, "beagle");
    EXPECT_NEAR((*top)[0].probability, 1.001f, 1e-5);
    EXPECT_EQ((*top)[1].label, "affenpinscher");  // equal scores keep list order
    // Asking for none gives an empty list, not an error, and asking for 500 stops at the 346
    // labels there are.
    EXPECT_TRUE(c->top_k(red, 50, 20, box(0, 0, 1, 1), 0)->empty());
    EXPECT_EQ(c->top_k(red, 50, 20, box(0, 0, 1, 1), 500)->size(), 346u);
    EXPECT_FALSE(c->top_k(red, 50, 20, box(1.0f, 0, 1.0f, 1), 1));  // empty crop refused

    // One column: x1 = x2 = 0.1 on a 1,000-pixel-wide frame crops column 100.
    std::vector<std::uint8_t> frame(1000 * 2 * 4, 0);
    // Pixels take four bytes, so column 100 of the first row starts at byte 400, and only its red
    // is set. A crop that began one column to either side would put 0 in the first output byte
    // instead of 200.
    frame[100 * 4] = 200;
    auto sq = breed::crop_to_square_rgb(frame, 1000, 2, box(0.1f, 0, 0.1f, 0.5f));
    ASSERT_TRUE(sq);
    ASSERT_EQ(sq->size(), breed::kBreedSquareBytes);
    EXPECT_EQ((*sq)[0], 200);
}

TEST(BreedPrototypes, DecodingAndFelidCosine) {
    // Eight floats read with dimension 4 make two vectors. Byte 4 starts the second float, which
    // is why the 1 turns up at [0][1].
    std::vector<std::uint8_t> bytes(8 * 4, 0);
    const float one = 1.0f;
    std::memcpy(&bytes[4], &one, 4);  // little-endian on this machine
    auto v = breed::decode_embeddings(bytes, 4);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0][1], 1.0f);
    // 12 bytes hold three floats, less than one vector of four, and a partial vector is refused.
    EXPECT_FALSE(breed::decode_embeddings(std::span(bytes).first(12), 4));
    const std::vector<breed::Embedding> felids{{0, 1, 0, 0}, {0.5f, 0.5f, 0, 0}};
    // The best match counts, not the average: the cosines are 1 with the first vector and about
    // 0.71 with the second, and the answer is 1. Vectors of another length have no cosine at all.
    EXPECT_EQ(breed::cosine_to_felids(std::vector<float>{0, 1, 0, 0}, felids), 1.0f);
    EXPECT_FALSE(breed::cosine_to_felids(std::vector<float>(512, 0.1f), felids));
    // This build ships no reference vectors.
    EXPECT_FALSE(breed::dog_prototype());
    EXPECT_FALSE(breed::cosine_to_felids(std::vector<float>(1024, 0.1f)));
}

TEST(PlantGate, DocumentChecksScoreAndSwitches) {
    quillo_test::IsolatedHome home;
    // Starts from a document that parses and patches it, so a failing case differs from the good
    // one by a single member.
    auto doc = [](nlohmann::json patch) {
        nlohmann::json d = {{"format", 1},      {"encoder_model_version", "2.5"}, {"embedding_dim", 4},
                            {"threshold", 1.8}, {"intercept", -0.5},              {"weights", {1, 0, 0, 0}},
                            {"encoder", "x"},   {"trained", "note"}};
        d.merge_patch(patch);
        return d.dump();
    };
    EXPECT_EQ(plant_gate::PlantGate::parse(doc({{"format", 2}})).error().to_string(), "plant_gate.json: unknown format 2");
    EXPECT_EQ(plant_gate::PlantGate::parse(doc({{"embedding_dim", 5}})).error().to_string(),
              "plant_gate.json: 4 weights for dim 5");
    EXPECT_FALSE(plant_gate::PlantGate::parse(doc({{"threshold", nullptr}})));  // merge_patch removes it
    EXPECT_FALSE(plant_gate::PlantGate::parse(R"({"format":1,"format":1})"));
    EXPECT_FALSE(plant_gate::PlantGate::parse("nope"));

    auto g = plant_gate::PlantGate::parse(doc(nlohmann::json::object()));
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_FLOAT_EQ(g->threshold(), 1.8f);
    EXPECT_NEAR(*g->score(std::vector<float>{3, 4, 0, 0}), 0.1f, 1e-6);  // -0.5 + 3/5
    // A score divides by the vector's length, which a zero vector does not have. A wrong size or a
    // NaN also gives no score, so the caller never compares a meaningless number with the
    // threshold.
    EXPECT_FALSE(g->score(std::vector<float>{0, 0, 0, 0}));
    EXPECT_FALSE(g->score(std::vector<float>{1, 0, 0}));
    EXPECT_FALSE(g->score(std::vector<float>{std::nanf(""), 1, 0, 0}));

    // No trained asset ships: the gate is off whatever the encoder.
    EXPECT_FALSE(plant_gate::PlantGate::embedded());
    {
        quillo_test::ScopedEnv env("QUILLO_PLANT_GATE", nullptr);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(plant_gate::PlantGate::for_encoder(std::nullopt));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[plant-gate] embedded asset unreadable, gate off: "),
                  std::string::npos);
    }
    // The switch is read before the asset: standard error holds this one line and nothing about an
    // unreadable asset.
    for (const char* off : {"0", "off"}) {
        quillo_test::ScopedEnv env("QUILLO_PLANT_GATE", off);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(plant_gate::PlantGate::for_encoder("2.5"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[plant-gate] disabled by QUILLO_PLANT_GATE\n");
    }
}

TEST(EmbeddingGates, LoadAndProbability) {
    const auto dir = quillo_test::tiny_models_dir();
    auto gate = animal_gate::AnimalGate::load(dir / "animal_gate_tiny.onnx");
    ASSERT_TRUE(gate) << gate.error().to_string();
    // The vector already has length 1, and the tiny model answers with its first component, 0.6.
    auto p = gate->p_false_positive(quillo_test::unit({0.6f, 0.8f}));
    ASSERT_TRUE(p);
    EXPECT_NEAR(*p, 0.6f, 1e-6);
    auto bad = gate->p_false_positive(std::vector<float>(512, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "embedding de 512 valeurs, 1024 attendues");
    auto missing = animal_gate::AnimalGate::load(dir / "none.onnx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().contexts().back(), "chargement du portillon faux-positif: " + (dir / "none.onnx").string());
    // The same file loads as either gate, so both accept a model of this shape and a failed load
    // is told apart by its context text.
    EXPECT_TRUE(insect_gate::InsectGate::load(dir / "animal_gate_tiny.onnx"));
    auto no_insect = insect_gate::InsectGate::load(dir / "none.onnx");
    ASSERT_FALSE(no_insect);
    EXPECT_EQ(no_insect.error().contexts().back(), "chargement du portillon insecte: " + (dir / "none.onnx").string());
}
