// The model status tells the interface what identification still lacks.
#include "core/models/model_status.h"

#include <gtest/gtest.h>

#include "core/models/install.h"
#include "support/test_support.h"
#include "tests/core/models/archive_fixture.h"

using namespace quillo_core::models;
using namespace models_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the rows, so comparing the result with a list checks their order as well as
// which ids are there.
std::vector<std::string> ids(const json& status) {
    std::vector<std::string> out;
    for (const auto& r : status["resources"]) out.push_back(r["id"]);
    return out;
}

TEST(ModelStatus, AFreshInstallLacksEveryRequiredModelOfTheChosenRuntime) {
    const auto m = ModelManifest::embedded();
    struct Case {
        bool coreml;
        std::vector<std::string> want;
    };
    // The fourth id is the detector in both cases; the check of resources[3] below counts on that
    // place.
    const Case cases[] = {
        {true, {"index-rest", "gate-insect", "gate-fp", "detector-coreml-enc", "encoder-coreml"}},
        {false, {"index-rest", "gate-insect", "gate-fp", "detector-onnx", "encoder-onnx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coreml);
        quillo_test::TempDir dir;
        const json s = model_status(m, c.coreml, dir / "models", {dir / "search"});
        EXPECT_EQ(ids(s), c.want);
        std::uint64_t bytes = 0;
        // by_id gives a pointer that is read at once, so each wanted id has to exist in the
        // embedded manifest.
        for (const auto& id : c.want) bytes += m.by_id(id)->size;
        EXPECT_EQ(s["downloadBytes"], bytes);
        EXPECT_EQ(s["missingCount"], 5);
        EXPECT_EQ(s["missingCritical"], true);
        EXPECT_EQ(s["ready"], false);
        EXPECT_EQ(s["updateAvailable"], false);
        EXPECT_EQ(s["updateBytes"], 0);
        EXPECT_EQ(s["updateCount"], 0);
        EXPECT_EQ(s["updateIds"], json::array());
        // The insect index is reported on its own: it is not among the five rows, and its size is
        // not part of downloadBytes, which must equal the sum over those rows alone.
        EXPECT_EQ(s["insectIndex"], (json{{"id", "index-insect"}, {"present", false}, {"size", 556339377}}));
        for (const auto& r : s["resources"]) {
            EXPECT_EQ(r["need"], "absent");
            EXPECT_EQ(r["present"], false);
        }
        const auto& det = s["resources"][3];
        const auto* spec = m.by_id(c.want[3]);
        EXPECT_EQ(det, (json{{"id", spec->id}, {"installAs", spec->install_as}, {"modelVersion", "3.0"},
                             {"need", "absent"}, {"present", false}, {"size", spec->size}}));
    }
}

TEST(ModelStatus, PresentOutdatedAndCopiesElsewhere) {
    const auto m = ModelManifest::embedded();
    const std::vector<std::string> onnx = {"index-rest", "gate-insect", "gate-fp", "detector-onnx", "encoder-onnx"};
    quillo_test::TempDir dir;
    const fs::path models = dir / "models", search = dir / "search";
    InstalledState st;
    for (const auto& id : onnx) {
        // A one-byte file is enough here: the ready status below comes from the file name and the
        // recorded revision, not from the contents.
        write_file(m.by_id(id)->dest(models), "x");
        st.versions[id] = m.by_id(id)->version;
    }
    ASSERT_TRUE(st.save(models));

    json s = model_status(m, false, models, {search});
    EXPECT_EQ(s["ready"], true);
    EXPECT_EQ(s["missingCount"], 0);
    EXPECT_EQ(s["downloadBytes"], 0);
    for (const auto& r : s["resources"]) {
        EXPECT_EQ(r["need"], nullptr);
        EXPECT_EQ(r["present"], true);
    }

    // An older revision is an update, not a lack.
    st.versions["gate-fp"] = "0";
    // model_status is given the folder and not st, so the changed revision counts once it has been
    // saved.
    ASSERT_TRUE(st.save(models));
    s = model_status(m, false, models, {search});
    EXPECT_EQ(s["ready"], true);
    EXPECT_EQ(s["missingCritical"], false);
    EXPECT_EQ(s["updateAvailable"], true);
    EXPECT_EQ(s["updateCount"], 1);
    EXPECT_EQ(s["updateBytes"], m.by_id("gate-fp")->size);
    EXPECT_EQ(s["updateIds"], json::array({"gate-fp"}));
    EXPECT_EQ(s["resources"][2]["need"], "outdated");
    // An outdated row says present false although the file is in the folder; need is what tells it
    // from an absent one.
    EXPECT_EQ(s["resources"][2]["present"], false);

    // The detector gone from the models folder, but a copy in a search folder.
    fs::remove(models / "01ef96.pak");
    // The record still names detector-onnx with its current revision, but without the file that
    // does not make it present.
    EXPECT_EQ(model_status(m, false, models, {search})["resources"][3]["need"], "absent");
    write_file(search / "01ef96.pak", "copy");
    s = model_status(m, false, models, {search});
    EXPECT_EQ(s["resources"][3]["present"], true);
    EXPECT_EQ(s["ready"], true);

    // The same folders with CoreML on ask for other rows.
    s = model_status(m, true, models, {search});
    EXPECT_EQ(s["missingCount"], 1);  // encoder-coreml; the detector copy counts for every detector
    // gate-fp is still outdated at this point, yet its size stays out of the sum: downloadBytes
    // covers missing models, updateBytes outdated ones.
    EXPECT_EQ(s["downloadBytes"], m.by_id("encoder-coreml")->size);
}

TEST(ModelStatus, TheInsectIndexEntry) {
    auto m = ModelManifest::embedded();
    quillo_test::TempDir dir;
    const fs::path models = dir / "models", search = dir / "search";
    // A copy in a search folder does not count for it; an unrecorded one neither.
    write_file(search / "c1d9a4.usearch", "copy");
    write_file(models / "c1d9a4.usearch", "shard");
    EXPECT_EQ(model_status(m, false, models, {search})["insectIndex"]["present"], false);
    InstalledState st;
    st.versions["index-insect"] = "1";
    // The file was there before; the saved revision is what turns the entry to present.
    ASSERT_TRUE(st.save(models));
    EXPECT_EQ(model_status(m, false, models, {search})["insectIndex"]["present"], true);

    std::erase_if(m.resources, [](const ResourceSpec& r) { return r.id == "index-insect"; });
    // A manifest without the index gives null and not an object with present false, so readers of
    // the status must allow for both.
    EXPECT_EQ(model_status(m, false, models, {search})["insectIndex"], nullptr);
}

TEST(PacksStatus, KeysInTheirOrderAndABrokenListingEmpty) {
    quillo_test::TempDir dir;
    const PackManager pm(dir / "packs", dir.path());
    EXPECT_EQ(packs_status(pm).dump(), R"({"globalIndexReady":false,"packs":[]})");
    write_file(dir / "global.usearch", "g");
    write_file(dir / "packs/p/manifest.json",
               R"({"species_count": 3, "animal_class": "insect", "version": "2", "name": "moths"})");
    // The dumped text is compared, so key order counts: the manifest starts with species_count,
    // the answer with name.
    EXPECT_EQ(packs_status(pm).dump(),
              R"({"globalIndexReady":true,"packs":[{"name":"moths","version":"2","animal_class":"insect","species_count":3}]})");
    write_file(dir / "packs/q/manifest.json", "{}");
    // q lacks the required fields, and that empties the list although p is still valid;
    // globalIndexReady is judged apart and stays true.
    EXPECT_EQ(packs_status(pm).dump(), R"({"globalIndexReady":true,"packs":[]})");
}

}  // namespace
