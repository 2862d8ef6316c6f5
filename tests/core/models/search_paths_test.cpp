#include "core/models/search_paths.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/config.h"
#include "support/test_support.h"

using namespace quillo_core::models;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

TEST(SearchPaths, CandidateFilenames) {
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
    EXPECT_EQ(count_role(out, Role::Detector), 3);
    EXPECT_FALSE(out.by_id("det-new"));
    EXPECT_TRUE(out.by_id("detector-onnx"));
    EXPECT_EQ(out.resources.back().id, "detector-onnx");

    auto matching = base;
    matching.resources.push_back(res("det-new", Role::Detector, "3.0"));
    auto kept = backfill_missing_roles(matching);
    EXPECT_EQ(kept.resources, matching.resources);
}

}  // namespace
