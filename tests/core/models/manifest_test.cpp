/*
 * Checks the list of model resources: how it is parsed from JSON, how a row is looked up, and
 * which rows are chosen for a set of flags. The selection tests take the embedded list and remove
 * rows from it, which shows what each choice falls back to. The parsing tests use short texts of
 * their own, for the defaults of optional fields and for flaws that must refuse the manifest as a
 * whole.
 */
#include "core/models/manifest.h"

#include <gtest/gtest.h>

using namespace quillo_core::models;

namespace {

std::vector<std::string> ids(const std::vector<ResourceSpec>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.id);
    return out;
}

// Works on its own copy, so one embedded list can be thinned in several ways within a test. An id
// that is not in the list is passed over without notice.
ModelManifest without(ModelManifest m, std::initializer_list<const char*> drop) {
    for (const char* id : drop) std::erase_if(m.resources, [&](const ResourceSpec& r) { return r.id == id; });
    return m;
}

TEST(ModelManifest, EmbeddedHoldsSixteenRowsInOrder) {
    auto m = ModelManifest::embedded();
    ASSERT_EQ(m.resources.size(), 16u);
    EXPECT_EQ(m.resources.front().id, "index");
    EXPECT_EQ(m.resources.back().id, "encoder-onnx");
    const auto* det = m.by_id("detector-onnx");
    ASSERT_TRUE(det);
    EXPECT_EQ(det->install_as, "01ef96.pak");
    EXPECT_EQ(det->model_version, "3.0");
    EXPECT_EQ(det->size, 130962767u);
    EXPECT_FALSE(det->is_zip());
    EXPECT_TRUE(m.by_id("detector-coreml-enc")->encrypted);
    EXPECT_TRUE(m.by_id("encoder-coreml-enc")->encrypted);
    // Rows 14 and 15 share an installed name: the first wins a lookup.
    EXPECT_EQ(m.spec_for_install_as("BioCLIP2ImageEncoder.mlmodelc")->id, "encoder-coreml");
    EXPECT_EQ(m.by_id("nope"), nullptr);
}

TEST(ModelManifest, RequiredFollowsTheCoreMLFlags) {
    auto m = ModelManifest::embedded();
    // Even with all three flags set, the encoder is the plain CoreML row, although the list also
    // holds an encrypted one. The detector does take its encrypted row.
    EXPECT_EQ(ids(m.required(true, true, true)),
              (std::vector<std::string>{"index-rest", "gate-insect", "gate-fp", "detector-coreml-enc", "encoder-coreml"}));
    EXPECT_EQ(ids(m.required(false, true, true)),
              (std::vector<std::string>{"index-rest", "gate-insect", "gate-fp", "detector-onnx", "encoder-onnx"}));
    // Position 3 is the detector, after index-rest and the two gates. Removing rows shows the
    // order of preference: encrypted CoreML, then plain CoreML, then ONNX.
    EXPECT_EQ(ids(without(m, {"detector-coreml-enc"}).required(true, true, true))[3], "detector-coreml");
    EXPECT_EQ(ids(without(m, {"detector-coreml-enc", "detector-coreml"}).required(true, true, true))[3],
              "detector-onnx");
    // The rows are all present here, so the flags alone decide. Without the third the encrypted
    // detector is passed over for the plain one; without the second both CoreML detectors are.
    EXPECT_EQ(ids(m.required(true, true, false))[3], "detector-coreml");
    EXPECT_EQ(ids(m.required(true, false, true))[3], "detector-onnx");
}

TEST(ModelManifest, IndexShardRule) {
    auto m = ModelManifest::embedded();
    // Only "index" and "index-insect": the shard rule applies and yields no index.
    auto only = without(m, {"index-rest"});
    // index-insect counts as a shard for the rule but is not itself required, so the list starts
    // with a gate and does not fall back to "index".
    auto r = ids(only.required(false, true, true));
    EXPECT_EQ(r.front(), "gate-insect");
    // No shard at all: the single index.
    auto single = without(m, {"index-rest", "index-insect"});
    EXPECT_EQ(ids(single.required(false, true, true)).front(), "index");
    // An empty manifest requires nothing; it is not an error.
    EXPECT_TRUE(ModelManifest{}.required(true, true, true).empty());
}

TEST(ModelManifest, OptionalBackendPick) {
    auto m = ModelManifest::embedded();
    EXPECT_EQ(m.optional_backend_pick(Role::EyeDetector, true)->id, "eye-detector-coreml");
    EXPECT_EQ(m.optional_backend_pick(Role::EyeDetector, false)->id, "eye-detector-onnx");
    // Null is a normal answer here, so a caller has to test the pick before using it.
    EXPECT_EQ(m.optional_backend_pick(Role::Breed, true), nullptr);
    auto no_coreml = without(m, {"focus-mask-coreml"});
    // CoreML is a preference and not a condition: when its row is missing, the ONNX one is picked
    // even with the flag set.
    EXPECT_EQ(no_coreml.optional_backend_pick(Role::FocusMask, true)->id, "focus-mask-onnx");
}

TEST(ModelManifest, UrlDestAndZip) {
    ResourceSpec r;
    r.file = "packs/a.ZIP";
    r.install_as = "a.onnx";
    EXPECT_EQ(r.url("https://models.example/"), "https://models.example/packs/a.ZIP");
    // The base and the file are joined as they are, with no slash added, so the base has to end in
    // one.
    EXPECT_EQ(r.url("https://models.example"), "https://models.examplepacks/a.ZIP");
    EXPECT_TRUE(r.is_zip());
    EXPECT_EQ(r.dest("/m"), std::filesystem::path("/m/a.onnx"));
    r.file = "zip";
    EXPECT_FALSE(r.is_zip());
    // The test is on the ending ".zip", whatever its case. A bare ".zip" passes although
    // std::filesystem sees no extension in it, and "zip" fails for want of the dot.
    r.file = ".zip";
    EXPECT_TRUE(r.is_zip());
}

TEST(ModelManifest, ParsesDefaultsAndOptionalFields) {
    auto m = ModelManifest::parse(R"({"resources":[
        {"id":"a","file":"f","install_as":"i","version":"1","role":"detector","backend":"onnx","extra":7},
        {"id":"b","file":"f","install_as":"i","version":"1","role":"gatefp","backend":"any",
         "sha256":null,"size":12,"encrypted":true,"model_version":"2"},
        {"id":"c","file":"f","install_as":"i","version":"1","role":"focusmask","backend":"coreml",
         "sha256":"ab"}]})");
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_EQ(m->resources.size(), 3u);
    EXPECT_EQ(m->resources[0].model_version, "");
    // A missing sha256 and a null one both read as no digest, and the unknown key "extra" is
    // ignored.
    EXPECT_FALSE(m->resources[0].sha256);
    EXPECT_EQ(m->resources[0].size, 0u);
    EXPECT_FALSE(m->resources[0].encrypted);
    EXPECT_FALSE(m->resources[1].sha256);
    EXPECT_EQ(m->resources[1].size, 12u);
    EXPECT_TRUE(m->resources[1].encrypted);
    EXPECT_EQ(m->resources[1].role, Role::GateFp);
    // The parser takes a digest of two characters as it is; its length is not checked at this
    // stage.
    EXPECT_EQ(*m->resources[2].sha256, "ab");
    EXPECT_EQ(m->resources[2].backend, Backend::CoreML);
    EXPECT_TRUE(ModelManifest::parse(R"({"resources":[]})")->resources.empty());
}

TEST(ModelManifest, RejectsBadManifests) {
    // Leaves out id and role, so that a case can supply them, one of them wrongly or not at all.
    // The rest of the row is valid, so the named flaw is the one cause of the refusal.
    const std::string ok_row = R"("file":"f","install_as":"i","version":"1","backend":"any")";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"malformed", "{"},
        {"no resources", "{}"},
        {"missing id", R"({"resources":[{)" + ok_row + R"(,"role":"gate"}]})"},
        {"unknown role", R"({"resources":[{"id":"a",)" + ok_row + R"(,"role":"Gate"}]})"},
        {"unknown backend", R"({"resources":[{"id":"a","file":"f","install_as":"i","version":"1","role":"gate","backend":"cuda"}]})"},
        {"wrong type", R"({"resources":[{"id":1,)" + ok_row + R"(,"role":"gate"}]})"},
        {"negative size", R"({"resources":[{"id":"a",)" + ok_row + R"(,"role":"gate","size":-1}]})"},
        {"duplicate key", R"({"resources":[{"id":"a","id":"b",)" + ok_row + R"(,"role":"gate"}]})"},
        {"duplicate top key", R"({"resources":[],"resources":[]})"},
    };
    // Repeated keys are refused both in a row and at the top, unlike in the installed record,
    // where the last one wins.
    for (const auto& c : cases) {
        auto m = ModelManifest::parse(c.text);
        ASSERT_FALSE(m) << c.name;
        // The last context names the operation, so this holds whatever the flaw was and leaves the
        // detailed message free to differ.
        EXPECT_EQ(m.error().contexts().back(), "parse model manifest") << c.name;
    }
}

}  // namespace
