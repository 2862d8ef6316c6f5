// The subject cut-out in the running program: the mask model installed from
// a loopback model server through the token-guarded route, then the eagle's
// cut-out read back by pngcheck and Pillow.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "support/file_server.h"
#include "support/test_support.h"
#include "tests/app/quillo_process.h"
#include "tests/core/inference/inference_support.h"
#include "tests/core/models/archive_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pillow's reading: mode, size, grey values other than 255, and alpha
// outside the region the boxes give (grown by 20 % of their union on each
// side, clamped to the frame).
constexpr const char* kOracle = R"PY(
import json, math, sys
from PIL import Image
im = Image.open(sys.argv[1]); im.load()
boxes = json.loads(sys.argv[2])
W, H = im.size
x0 = min(b[0] for b in boxes); y0 = min(b[1] for b in boxes)
x1 = max(b[0] + b[2] for b in boxes); y1 = max(b[1] + b[3] for b in boxes)
mx = 0.2 * (x1 - x0); my = 0.2 * (y1 - y0)
clamp = lambda v: min(max(v, 0.0), 1.0)
lx = math.floor(clamp(x0 - mx) * W); hx = min(W, math.ceil(clamp(x1 + mx) * W))
ly = math.floor(clamp(y0 - my) * H); hy = min(H, math.ceil(clamp(y1 + my) * H))
px = im.load()
grey = sum(1 for y in range(H) for x in range(W) if px[x, y][0] != 255)
outside = sum(1 for y in range(H) for x in range(W)
              if not (lx <= x < hx and ly <= y < hy) and px[x, y][1] != 0)
inside = sum(1 for y in range(ly, hy) for x in range(lx, hx) if px[x, y][1] != 0)
print(json.dumps({"mode": im.mode, "size": [W, H], "grey_not_white": grey, "alpha_outside": outside,
                  "alpha_inside_nonzero": inside}))
)PY";

// The program runs as a separate process here, so what it needs is laid out on disk first: the
// photo's row and boxes in the database, the zipped model and its manifest on the loopback server.
// The requests then go in a fixed order, since each answer depends on the state before it: refused
// while there is no model, installed, ready, served.
TEST(SubjectCutoutProcess, InstallFromTheModelServerThenCutOutTheEagle) {
    const fs::path eagle = quillo_test::fixtures_dir() / "darknet" / "eagle.jpg";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle}, "run tools/fetch_detector_data"));
    QUILLO_NEED_FIXTURES(models_test::run("command -v zip pngcheck")
                             ? std::optional<std::string>()
                             : std::optional<std::string>("missing zip or pngcheck: run scripts/bootstrap"));
    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    fs::copy_file(eagle, home / "eagle.jpg");

    // The eagle, with one box the detector is sure of and one below the floor.
    const std::vector<std::array<double, 4>> counted = {{0.12, 0.10, 0.55, 0.75}};
    {
        // The gate and its writer lock live in a block of their own and are gone before the
        // program starts. DuckDB does not let a second process open a file that another one holds
        // for writing.
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        // No cached JPEG is written for this photo, so its thumbnail_path is what leads to the
        // picture.
        ASSERT_TRUE(w->execute("INSERT INTO images (id, lr_id, catalog, thumbnail_path) VALUES (1, 'fp:eagle', 'cat', ?)",
                               quillo_core::db::params((home / "eagle.jpg").string())));
        // If the faint box counted, the union would run from 0.12 to 0.95 across and, once grown,
        // cover the whole frame. With the first box alone it is 0.12 - 0.11 = 0.01 to 0.67 + 0.11
        // = 0.78 across, columns 7 to 602 of 773.
        ASSERT_TRUE(w->exec(
            "INSERT INTO detections (image_id, bbox_x, bbox_y, bbox_w, bbox_h, animal_class, rtdetr_confidence, state, "
            "candidates) VALUES (1, 0.12, 0.10, 0.55, 0.75, 'bird', 0.9, 'to_review', '[]'), "
            "(1, 0.85, 0.85, 0.1, 0.1, 'bird', 0.01, 'to_review', '[]')"));
    }

    // The mask model as published: zipped, its digest in the manifest.
    const fs::path pub = home / "publish";
    fs::create_directories(pub);
    fs::copy_file(quillo_test::tiny_models_dir() / "mask_tiny.onnx", pub / "6c4f2b.onnx");
    ASSERT_TRUE(models_test::zip_entries(pub, pub / "6c4f2b.onnx.zip", "6c4f2b.onnx"));
    const auto row = models_test::resource_for(pub / "6c4f2b.onnx.zip", "focus-mask-onnx", "6c4f2b.onnx", "1",
                                               quillo_core::models::Role::FocusMask);
    quillo_test::FileServer server;
    server.serve_file(row.file, pub / "6c4f2b.onnx.zip");
    // The extra braces around the pairs make "resources" an array of one object. Size and digest
    // come from the row made for the zip, so the zip must be finished before this.
    server.serve_bytes("manifest.json",
                       json{{"resources",
                             {{{"id", row.id}, {"file", row.file}, {"install_as", row.install_as},
                               {"version", "1"}, {"model_version", "1.0"}, {"role", "focusmask"},
                               {"backend", "onnx"}, {"size", row.size}, {"sha256", *row.sha256}}}}}
                           .dump());

    // The server has to be up by now, because its address is handed over in the environment at
    // start.
    quillo_test::Program p(home.path(), "cutout", {"QUILLO_MODEL_DOWNLOAD_URL=" + server.base()});
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();

    // %3A is the colon of "fp:eagle". Without the token header the answer is 401, whatever the
    // state of the model.
    EXPECT_EQ(c.get("/subject-mask/fp%3Aeagle").status, 401);
    auto r = c.get("/share/capabilities", {p.auth});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["subjectMask"]["ready"], false);
    r = c.get("/subject-mask/fp%3Aeagle", {p.auth});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"mask_model_missing"})");

    // The request returns when the install is over, so the readiness check after it needs no
    // polling.
    r = c.request("POST", "/share/subject-mask/install", {p.auth}, "", 120000);
    ASSERT_EQ(r.status, 200) << r.body << quillo_test::slurp(p.proc.err);
    EXPECT_EQ(r.body, R"({"ok":true})");
    r = c.get("/share/capabilities", {p.auth});
    // sizeBytes stays at the embedded manifest's figure although the zip served here has another
    // size; received and total are back at 0 once the download is done.
    EXPECT_EQ(json::parse(r.body)["subjectMask"],
              json({{"error", nullptr}, {"installing", false}, {"ready", true}, {"received", 0},
                    {"sizeBytes", 165114970}, {"total", 0}}));

    r = c.get("/subject-mask/fp%3Aeagle", {p.auth});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    const fs::path png = home / "cutout.png";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // pngcheck opens it.
    std::ofstream(png, std::ios::binary) << r.body;
    EXPECT_TRUE(quillo_test::command_output({"pngcheck", "-q", png.string()}));
    // The oracle gets the counted box alone, so a zero in alpha_outside also shows that the faint
    // box was left out.
    json boxes = json::array();
    for (const auto& b : counted) boxes.push_back(b);
    const auto out = quillo_test::command_output({"/usr/bin/python3", "-c", kOracle, png.string(), boxes.dump()});
    ASSERT_TRUE(out);
    const json got = json::parse(*out);
    EXPECT_EQ(got["mode"], "LA");
    EXPECT_EQ(got["size"], json({773, 512}));
    EXPECT_EQ(got["grey_not_white"], 0);
    EXPECT_EQ(got["alpha_outside"], 0);
    // A fully transparent PNG would pass the two checks above, so some alpha must be present too.
    EXPECT_GT(got["alpha_inside_nonzero"], 0);
    // The process is stopped before its stderr is searched, so that late output is in the file as
    // well.
    p.stop();
    EXPECT_NE(quillo_test::slurp(p.proc.err).find("[share] subject mask installed"), std::string::npos);
}

}  // namespace
