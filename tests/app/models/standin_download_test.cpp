// The stand-in models served by the loopback file server and installed by
// the runner with the real installer, through transfer faults: each
// installed tree is what zipinfo lists, each file what sha256sum says.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/model_downloads.h"
#include "core/models/install.h"
#include "support/file_server.h"
#include "support/test_support.h"
#include "tests/core/models/archive_fixture.h"

namespace {

using namespace quillo_tauri::server;
using namespace models_test;
namespace models = quillo_core::models;
using nlohmann::json;
using quillo_test::Fault;

// Packs fixture files into two zips and one bare file, describes them as specs, and serves them
// beside a manifest whose rows row_of builds from those same specs. run_download_id then installs
// them one after another into a single models folder while the server plays back queued faults.
// The checks compare digests of the installed files with the fixtures they were copied from.
// row_of dereferences sha256 unchecked, so a spec passed to it must have one.
json row_of(const models::ResourceSpec& r, const std::string& backend) {
    return {{"id", r.id},       {"file", r.file},       {"install_as", r.install_as},
            {"version", r.version}, {"model_version", r.model_version},
            {"role", std::string(models::role_json(r.role))}, {"backend", backend},
            {"size", r.size},   {"sha256", *r.sha256}};
}

TEST(StandinDownload, RealModelsArriveWholeThroughDropsAndBadRanges) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path encoder = fx / "engine/encoder.onnx", detector = fx / "detector/centernet-animals.onnx";
    const fs::path index = fx / "engine/index";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({encoder, detector, index}));
    // Directory order is unspecified, so with several shards the last one listed wins. The final
    // check therefore compares with this path, not with a fixed name.
    fs::path shard;
    for (const auto& e : fs::directory_iterator(index))
        if (e.path().extension() == ".usearch") shard = e.path();
    ASSERT_FALSE(shard.empty());

    quillo_test::IsolatedHome home;
    quillo_test::TempDir dir;
    const fs::path src = dir / "src", served = dir / "served";
    fs::create_directories(src / "BioCLIP2ImageEncoder.mlmodelc");
    fs::create_directories(served);
    fs::copy_file(encoder, src / "BioCLIP2ImageEncoder.mlmodelc/model.onnx");
    fs::copy_file(shard, src / "c1d9a4.usearch");
    ASSERT_TRUE(zip_entries(src, served / "enc.zip", "BioCLIP2ImageEncoder.mlmodelc"));
    ASSERT_TRUE(zip_entries(src, served / "insects.zip", "c1d9a4.usearch"));
    // The detector is served as it is, so the run also covers a download with nothing to unpack.
    fs::copy_file(detector, served / "01ef96.pak");

    auto enc = resource_for(served / "enc.zip", "encoder-coreml", "BioCLIP2ImageEncoder.mlmodelc", "1");
    auto ins = resource_for(served / "insects.zip", "index-insect", "c1d9a4.usearch", "1", models::Role::Index);
    auto det = resource_for(served / "01ef96.pak", "detector-onnx", "01ef96.pak", "3", models::Role::Detector);
    enc.model_version = ins.model_version = "2.5";
    det.model_version = "3.0";
    quillo_test::FileServer server;
    for (const auto* r : {&enc, &ins, &det}) server.serve_file(r->file, served / fs::path(r->file).filename());
    server.serve_bytes("manifest.json",
                       json{{"resources", {row_of(enc, "coreml"), row_of(ins, "any"), row_of(det, "onnx")}}}.dump());

    ModelDownloads d;
    d.base = server.base();
    d.models_dir = dir / "models";
    // Waits the download asks for take no time here.
    d.pause = [](std::chrono::seconds) {};
    struct Case {
        const models::ResourceSpec* spec;
        std::vector<Fault> faults;  // after the manifest request
    };
    const Case cases[] = {
        {&enc, {Fault::drop(0.3)}},
        {&ins, {Fault::drop(0.5), Fault::of(Fault::wrong_range)}},
        {&det, {Fault::of_status(503), Fault::of(Fault::no_content_length)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec->id);
        // Faults are used up in request order and the manifest is asked for first. Without this
        // plain entry the first fault would hit the manifest instead of the model file.
        server.queue(Fault{});  // the manifest
        for (const auto& f : c.faults) server.queue(f);
        auto r = run_download_id(d, c.spec->id);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_FALSE(fs::exists(d.models_dir / (c.spec->id + ".part")));
        // The state is loaded from the folder again, so this checks what was saved there.
        EXPECT_EQ(models::InstalledState::load(d.models_dir).version_of(c.spec->id), c.spec->version);
    }
    // The encoder's folder holds what zipinfo lists under its top folder.
    const Tree tree = tree_of(d.models_dir / "BioCLIP2ImageEncoder.mlmodelc");
    EXPECT_EQ(tree, (Tree{{"model.onnx", sha256sum(encoder)}}));
    std::set<std::string> listed;
    for (const auto& name : zipinfo_names(served / "enc.zip")) {
        // "BioCLIP2ImageEncoder.mlmodelc/model.onnx" becomes "model.onnx". An entry for the top
        // folder itself becomes empty and is skipped below. A name without a slash stays whole, as
        // npos + 1 wraps to 0.
        const auto rest = name.substr(name.find('/') + 1);
        if (!rest.empty()) listed.insert(rest);
    }
    std::set<std::string> installed;
    for (const auto& [name, digest] : tree) installed.insert(name);
    EXPECT_EQ(installed, listed);
    // Compared with the fixture, not the zip, so packing and unpacking are both covered.
    EXPECT_EQ(sha256sum(d.models_dir / "c1d9a4.usearch"), sha256sum(shard));
    EXPECT_EQ(sha256sum(d.models_dir / "01ef96.pak"), sha256sum(detector));
}

}  // namespace
