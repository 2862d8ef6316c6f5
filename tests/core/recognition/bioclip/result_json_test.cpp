/*
 * Turns recognition results into the JSON text to be stored and compares it character by
 * character, so key order and number format count too.
 */
#include "core/recognition/bioclip/result_json.h"

#include <limits>

#include <gtest/gtest.h>

using namespace quillo_core::bioclip;

TEST(CandidatesToStore, FixedKeysShortestFloats) {
    SpeciesResult fox;
    fox.label = "Vulpes vulpes (Red Fox)";
    fox.taxonomy = {{"species", "vulpes"}, {"genus", "Vulpes"}, {"kingdom", "Animalia"}, {"class", "Mammalia"}};
    fox.commonName = "Red Fox";
    fox.confidence = 0.8f;
    fox.cosineSimilarity = 0.31f;
    // The largest unsigned 64-bit value must come out in full, neither rounded nor negative.
    fox.catalogId = 18446744073709551615ull;
    // The embedding is set here but must not appear in the output.
    fox.embedding = std::make_shared<const std::vector<float>>(4, 1.0f);

    SpeciesResult dog;
    dog.label = "Canis lupus";
    // JSON has no NaN, so it is written as null.
    dog.confidence = std::numeric_limits<float>::quiet_NaN();
    dog.cosineSimilarity = 1.0f;
    dog.catalogId = 2;
    dog.viaDogPrototype = true;
    dog.dogPrototypeCos = 0.55f;

    EXPECT_EQ(candidates_to_store(std::vector<SpeciesResult>{fox, dog}),
              R"j([{"label":"Vulpes vulpes (Red Fox)","taxonomy":{"class":"Mammalia","genus":"Vulpes",)j"
              R"j("kingdom":"Animalia","species":"vulpes"},"commonName":"Red Fox","confidence":0.8,)j"
              R"j("cosineSimilarity":0.31,"catalogId":18446744073709551615},)j"
              R"j({"label":"Canis lupus","taxonomy":{},"commonName":null,"confidence":null,"cosineSimilarity":1.0,)j"
              R"j("catalogId":2,"viaDogPrototype":true,"dogPrototypeCos":0.55}])j");
    // An empty list gives null, not an empty array.
    EXPECT_EQ(candidates_to_store({}), "null");
    SpeciesResult bad;
    // These bytes are not valid UTF-8; one such label turns the whole output into null.
    bad.label = "\xff\xfe";
    EXPECT_EQ(candidates_to_store(std::vector<SpeciesResult>{bad}), "null");
}
