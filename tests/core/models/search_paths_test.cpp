/*
 * Checks how model files are located and how the list of models to install is put together. File
 * names and extra folders settle where a model may lie, a manifest with gaps is completed from the
 * embedded one, and requested extras go ahead of the needed models unless already installed.
 * Tables of cases build a models folder from file names and the text of installed.json, because a
 * model counts as installed when both agree. The tests that read config isolate the home folder
 * first and reset config before and after, so that state from one home does not reach another
 * test.
 */
#include "core/models/search_paths.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/support/config.h"
#include "core/models/install.h"
#include "support/test_support.h"

using namespace quillo_core::models;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

TEST(SearchPaths, CandidateFilenames) {
    // The flag changes the order and not the set: both lists hold the same four names, with
    // 01ef96.pak last or first. A detector file for the other runtime is thus still a candidate.
    EXPECT_EQ(candidate_filenames(Role::Detector, true),
              (Names{"238bfa.mlmodelc", "ae142a.mlmodelc", "ae142a.mlpackage", "01ef96.pak"}));
    EXPECT_EQ(candidate_filenames(Role::Detector, false),
              (Names{"01ef96.pak", "ae142a.mlmodelc", "ae142a.mlpackage", "238bfa.mlmodelc"}));
    EXPECT_EQ(candidate_filenames(Role::Index, false), (Names{"f30b72.usearch", "c1d9a4.usearch", "species.usearch"}));
    EXPECT_EQ(candidate_filenames(Role::Breed, true), (Names{"67ace5.onnx"}));
    EXPECT_EQ(candidate_filenames(Role::Encoder, false),
              (Names{"BioCLIP2ImageEncoder_fp16.onnx", "BioCLIP2ImageEncoder.mlmodelc", "BioCLIP2ImageEncoder.mlpackage"}));
}

TEST(SearchPaths, ExtraDirsStartWithTheDataModelsFolder) {
    quillo_test::IsolatedHome home;
    quillo_core::config::reset_for_tests();
    auto dirs = extra_search_dirs();
    ASSERT_FALSE(dirs.empty());
    // Only the front is checked, because a development folder may follow it on some machines; the
    // exact count is checked once the sentinel hides it.
    EXPECT_EQ(dirs.front(), quillo_core::config::resolve_data_dir() / "models");
    // The first-run sentinel hides the development folder.
    fs::create_directories(first_run_sentinel().parent_path());
    std::ofstream(first_run_sentinel()) << "";
    EXPECT_TRUE(first_run_forced());
    EXPECT_FALSE(dev_model_dir());
    EXPECT_EQ(extra_search_dirs().size(), 1u);
    quillo_core::config::reset_for_tests();
}

ResourceSpec res(std::string id, Role role, std::string model_version = "3.0") {
    ResourceSpec r;
    r.id = std::move(id);
    r.file = r.id + ".zip";
    r.install_as = r.id;
    r.version = "1";
    r.role = role;
    r.model_version = std::move(model_version);
    return r;
}

int count_role(const ModelManifest& m, Role role) {
    return static_cast<int>(std::ranges::count_if(m.resources, [role](const ResourceSpec& r) { return r.role == role; }));
}

TEST(SearchPaths, BackfillFillsMissingRolesAtTheEnd) {
    quillo_test::IsolatedHome home;
    ModelManifest remote;
    for (Role r : {Role::Index, Role::Detector, Role::Encoder, Role::Gate, Role::GateFp, Role::Breed})
        remote.resources.push_back(res(std::string(role_json(r)), r));
    auto out = backfill_missing_roles(remote);
    // Six rows came in, and the embedded manifest adds two eye detectors and two focus masks,
    // whose roles were missing: 6 + 4 = 10. The size is asserted because the indexing below
    // depends on it.
    ASSERT_EQ(out.resources.size(), 10u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(out.resources[i], remote.resources[i]);
    EXPECT_EQ(out.resources[6].id, "eye-detector-coreml");
    EXPECT_EQ(out.resources[7].id, "eye-detector-onnx");
    EXPECT_EQ(out.resources[8].id, "focus-mask-coreml");
    EXPECT_EQ(out.resources[9].id, "focus-mask-onnx");
}

TEST(SearchPaths, BackfillDropsDetectorsOfAnotherVersion) {
    quillo_test::IsolatedHome home;
    auto base = ModelManifest::embedded();
    std::erase_if(base.resources, [](const ResourceSpec& r) { return r.role == Role::Detector; });
    auto mixed = base;
    mixed.resources.push_back(res("det-new", Role::Detector, "3.0"));
    mixed.resources.push_back(res("det-old", Role::Detector, "2.0"));
    auto out = backfill_missing_roles(mixed);
    // det-old is 2.0, and one such row costs the whole role: det-new goes too although its 3.0
    // matches. The embedded detectors, three of them, are appended at the end.
    EXPECT_EQ(count_role(out, Role::Detector), 3);
    EXPECT_FALSE(out.by_id("det-new"));
    EXPECT_TRUE(out.by_id("detector-onnx"));
    EXPECT_EQ(out.resources.back().id, "detector-onnx");

    auto matching = base;
    matching.resources.push_back(res("det-new", Role::Detector, "3.0"));
    auto kept = backfill_missing_roles(matching);
    // One detector of the right version is enough: the role is not missing, so the other embedded
    // detectors are not added.
    EXPECT_EQ(kept.resources, matching.resources);
}

// A models folder as a test describes it: the installed names present, and
// the text of installed.json (none: no file).
struct ModelsFolder {
    std::vector<std::string> present;
    std::optional<std::string> installed_json;

    void make(const fs::path& dir) const {
        fs::create_directories(dir);
        for (const auto& name : present) std::ofstream(dir / name) << "x";
        if (installed_json) std::ofstream(installed_json_path(dir)) << *installed_json;
    }
};

std::vector<std::string> ids_of(const std::vector<ResourceSpec>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.id);
    return out;
}

TEST(SearchPaths, WithExtrasAddsWhatIsNotInstalledFirst) {
    const auto manifest = ModelManifest::embedded();
    const std::vector<ResourceSpec> needed = {*manifest.by_id("gate-insect"), *manifest.by_id("index-rest")};
    // "index-insect" is installed as c1d9a4.usearch with version "1".
    struct Case {
        const char* name;
        ModelsFolder folder;
        std::vector<std::string> extras;
        Names want;
    };
    // index-insect is skipped just when c1d9a4.usearch exists and the record says "1". The number
    // 1 in the malformed case is not a string and counts as no revision. An id already in needed
    // is neither repeated nor moved, and an id the manifest lacks is dropped.
    const Case cases[] = {
        {"absent", {{}, std::nullopt}, {"index-insect"}, {"index-insect", "gate-insect", "index-rest"}},
        {"installed", {{"c1d9a4.usearch"}, R"({"index-insect": "1"})"}, {"index-insect"},
         {"gate-insect", "index-rest"}},
        {"present, no revision", {{"c1d9a4.usearch"}, R"({"index": "2"})"}, {"index-insect"},
         {"index-insect", "gate-insect", "index-rest"}},
        {"present, other revision", {{"c1d9a4.usearch"}, R"({"index-insect": "0"})"}, {"index-insect"},
         {"index-insect", "gate-insect", "index-rest"}},
        {"recorded but absent", {{}, R"({"index-insect": "1"})"}, {"index-insect"},
         {"index-insect", "gate-insect", "index-rest"}},
        {"malformed record", {{"c1d9a4.usearch"}, R"({"index-insect": 1})"}, {"index-insect"},
         {"index-insect", "gate-insect", "index-rest"}},
        {"already needed", {{}, std::nullopt}, {"index-rest"}, {"gate-insect", "index-rest"}},
        {"unknown id", {{}, std::nullopt}, {"nope"}, {"gate-insect", "index-rest"}},
        {"extras keep their order", {{}, std::nullopt}, {"breed", "index-insect"},
         {"breed", "index-insect", "gate-insect", "index-rest"}},
        {"no extras", {{}, std::nullopt}, {}, {"gate-insect", "index-rest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::TempDir dir;
        c.folder.make(dir / "models");
        auto out = with_extras(manifest, needed, c.extras, dir / "models");
        EXPECT_EQ(ids_of(out), c.want);
        if (!out.empty() && out.front().id == "index-insect") {
            EXPECT_EQ(out.front(), *manifest.by_id("index-insect"));
        }
    }
}

TEST(SearchPaths, OptionalInsectIndex) {
    quillo_test::IsolatedHome home;
    quillo_core::config::reset_for_tests();
    const auto manifest = ModelManifest::embedded();
    // Resolved after the home is isolated and config reset; earlier it could point outside the
    // test's home, and the loop below deletes this folder.
    const auto models = quillo_core::config::models_cache_dir();

    EXPECT_TRUE(optional_insect_index(ModelManifest{}).is_null());
    struct Case {
        const char* name;
        ModelsFolder folder;
        bool present;
    };
    const Case cases[] = {
        {"nothing", {{}, std::nullopt}, false},
        {"file, no revision", {{"c1d9a4.usearch"}, std::nullopt}, false},
        {"file, other revision", {{"c1d9a4.usearch"}, R"({"index-insect": "2"})"}, false},
        {"revision, no file", {{}, R"({"index-insect": "1"})"}, false},
        {"installed", {{"c1d9a4.usearch"}, R"({"index-insect": "1"})"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, since optional_insect_index takes only the manifest;
        // leftovers of one case could make a later one look installed.
        fs::remove_all(models);
        c.folder.make(models);
        auto j = optional_insect_index(manifest);
        // The size comes from the manifest and is given even when no file is there.
        EXPECT_EQ(j.dump(), fmt::format(R"({{"id":"index-insect","present":{},"size":556339377}})", c.present));
    }
    quillo_core::config::reset_for_tests();
}

}  // namespace
