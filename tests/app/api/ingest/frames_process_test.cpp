// Pushed frames on the running program, sent by the curl command line with
// a `meta` part in UTF-16: Debian's darknet photos enlarged by ImageMagick
// to 1600 px, first as files of a folder the host declared (the photo id is
// the folder scan's, computed here by Python and b3sum), then as photos of
// the sibling application, whose write-back exiftool reads and whose
// deletion takes everything recorded for them.
//
// Needs the sample photos, the stand-in models bootstrap installs, the built
// taxonomy, curl, convert, python3, b3sum and exiftool; without them the
// test skips (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/support/config.h"
#include "tests/app/api/frame_host.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillo_test::frame_host::push_frame;
using quillo_test::frame_host::Pushed;

const std::string kSourceUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kHorsesRef = "0F8FAD5B-D9CB-469F-A165-70867728950E";  // capitals, as a host may send it
const std::string kHorsesId = "vt:0f8fad5b-d9cb-469f-a165-70867728950e";
// The animals a folder batch finds, copied as many times as it needs.
constexpr const char* kBatchPhotos[] = {"dog.jpg", "eagle.jpg", "giraffe.jpg", "horses.jpg"};

// The folder photo id of `master` under `root`, laid out by Python from the
// file's own status as the folder scan lays it out, hashed by b3sum.
std::string python_folder_id(const fs::path& master, const fs::path& root, const fs::path& scratch) {
    const fs::path bytes = scratch / "id.bin";
    const auto ok = quillo_test::command_output(
        {"python3", "-c",
         "import os, struct, sys\n"
         "p, root, out = sys.argv[1:4]\n"
         "st = os.stat(p)\n"
         "rel = os.path.relpath(os.path.dirname(p), root)\n"
         "rel = '' if rel == '.' else rel\n"
         "le = lambda n: struct.pack('<Q', n)\n"
         "open(out, 'wb').write(rel.encode() + b'\\0' + p.encode() + b'\\0' + le(st.st_ino) + b'\\0' +\n"
         "                      le(int(st.st_mtime)) + b'\\0' + le(st.st_size))\n",
         master.string(), root.string(), bytes.string()});
    if (!ok) return "python failed";
    const auto sum = quillo_test::command_output({"b3sum", "--no-names", bytes.string()});
    if (!sum) return "b3sum failed";
    return "fp:" + sum->substr(0, sum->find_first_of(" \n"));
}

// A JPEG of a few hundred bytes whose frame header declares 65,535 x 65,535
// pixels, padded to 2 KiB with a comment; the header patched by Python.
bool huge_declared_jpeg(const fs::path& out) {
    if (!quillo_test::command_output({"convert", "-size", "16x16", "xc:white", out.string()})) return false;
    return quillo_test::command_output(
               {"python3", "-c",
                "import sys\n"
                "p = sys.argv[1]\n"
                "b = bytearray(open(p, 'rb').read())\n"
                "i = b.index(b'\\xff\\xc0')\n"
                "b[i + 5:i + 9] = b'\\xff\\xff\\xff\\xff'\n"
                "pad = 2048 - len(b) - 4\n"
                "b[2:2] = b'\\xff\\xfe' + (pad + 2).to_bytes(2, 'big') + b'x' * pad\n"
                "open(p, 'wb').write(b)\n",
                out.string()})
        .has_value();
}

struct Setup {
    quillo_test::TempDir home;
    fs::path darknet;
};

// A home whose database is migrated, with the settings every case wants.
bool prepare(const fs::path& home, const std::string& settings) {
    fs::create_directories(home / "data");
    fs::copy_file(quillo_test::real_taxonomy_file(), home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json")
        << json{{"resources_dir", quillo_core::config::resources_root().string()}}.dump();
    auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
    if (!gate) return false;
    auto w = gate->writer->lock();
    if (!quillo_core::database_migrations::run_migrations(*w)) return false;
    return static_cast<bool>(w->exec("INSERT INTO settings (key, value) VALUES " + settings));
}

std::optional<std::string> missing_tools() {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    return quillo_test::missing_fixture(
        {resources / "models" / "01ef96.pak", resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx",
         quillo_test::real_taxonomy_file(), fx / "darknet" / "dog.jpg", fx / "darknet" / "eagle.jpg",
         fx / "darknet" / "giraffe.jpg", fx / "darknet" / "horses.jpg",
         "/usr/bin/curl", "/usr/bin/b3sum", "/usr/bin/exiftool", "/usr/local/bin/convert"});
}

// Pushes a frame, waiting out the start while the models load.
Pushed push_ready(const quillo_test::Program& p, const fs::path& meta, const fs::path& image,
                  const std::string& method = "POST", const std::string& path = "/v1/frames") {
    Pushed r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
        r = push_frame(quillo_test::test_port(), quillo_test::read_token(p.proc.err.parent_path()), meta, image,
                       method, path);
        if (r.status != 503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    return r;
}

// The /v1 change feed from the start, every page.
std::vector<json> feed(quillo_test::Client& c, const std::string& auth) {
    std::vector<json> out;
    std::int64_t since = 0;
    for (int page = 0; page < 100; ++page) {
        auto r = c.get("/v1/changes?since=" + std::to_string(since), {auth});
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) break;
        const json j = json::parse(r.body);
        for (const auto& ch : j["changes"]) out.push_back(ch);
        since = j["next"].get<std::int64_t>();
        if (!j["more"].get<bool>()) break;
    }
    return out;
}

std::size_t count_kind(const std::vector<json>& changes, const std::string& id, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& ch : changes)
        if (ch["photoId"] == id && ch["kind"] == kind) ++n;
    return n;
}

}  // namespace

TEST(FramesProcess, FolderFramesInARun_VerdictsIdsAndAHugeDeclaredFrame) {
    QUILLO_NEED_FIXTURES(missing_tools());
    quillo_test::TempDir home;
    ASSERT_TRUE(prepare(home.path(), "('rtdetr_min_confidence', '0')"));
    // The master lies two folders below the declared root; the host sends
    // a rendering of it, enlarged to 1600 px.
    const fs::path root = home / "Safari";
    const fs::path master = root / "2024" / "Kenya" / "dog.jpg";
    fs::create_directories(master.parent_path());
    fs::copy_file(quillo_test::fixtures_dir() / "darknet" / "dog.jpg", master);
    const fs::path frame = home / "dog-1600.jpg";
    ASSERT_TRUE(quillo_test::frame_host::enlarge(master, frame, 1600));

    quillo_test::Program p(home.path(), "frames");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const std::vector<std::string> json_body{p.auth, "Content-Type: application/json"};

    auto declared = c.request("POST", "/v1/sources/declare", json_body,
                              json{{"kind", "folder"}, {"catalog_path", root.string() + "/"}, {"label", "Safari"}}.dump());
    ASSERT_TRUE(declared.status == 200 || declared.status == 201) << declared.body;
    const std::string source = json::parse(declared.body)["id"];
    auto opened = c.request("POST", "/v1/analysis/runs", json_body, R"({"client": "vantor", "total": 3})");
    ASSERT_EQ(opened.status, 201) << opened.body;
    const std::string run = json::parse(opened.body)["runId"];

    struct stat st{};
    ASSERT_EQ(::stat(master.c_str(), &st), 0);
    auto meta = [&](json more) {
        json m{{"run_id", run},
               {"host", {{"kind", "folder"}, {"catalog", source}}},
               {"basis", "master"},
               {"edited", false},
               {"master",
                {{"path", master.string()},
                 {"size", st.st_size},
                 {"ino", st.st_ino},
                 {"mtime", st.st_mtim.tv_sec},
                 {"width", 768},
                 {"height", 576}}}};
        m.merge_patch(more);
        const fs::path file = home / ("m" + std::to_string(more.dump().size()) + ".json");
        EXPECT_TRUE(quillo_test::frame_host::write_utf16(file, m));
        return file;
    };
    const std::string expected_id = python_folder_id(master, root, home.path());
    ASSERT_TRUE(expected_id.starts_with("fp:") && expected_id.size() == 67) << expected_id;

    struct Step {
        const char* name;
        json more;
        long status;
        const char* verdict;
    };
    const Step steps[] = {
        {"a new photo", {{"render_sig_kind", "folder_file"}, {"render_sig", "r1"}}, 202, "analyse"},
        {"the same stamp", {{"render_sig_kind", "folder_file"}, {"render_sig", "r1"}}, 200, "same_render_sig"},
        {"no stamp, the same pixels", json::object(), 200, "same_pixels"},
    };
    std::int64_t done = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const Pushed r = push_ready(p, meta(s.more), frame);
        ASSERT_EQ(r.status, s.status) << r.body << quillo_test::slurp(p.proc.err);
        EXPECT_EQ(r.json["photoId"], expected_id) << r.body;
        EXPECT_EQ(r.json["verdict"], s.verdict) << r.body;
        EXPECT_EQ(r.json["analysed"], s.status == 202) << r.body;
        auto got = c.get("/v1/analysis/runs/" + run, {p.auth});
        ASSERT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(json::parse(got.body)["done"], ++done) << got.body;
    }

    auto doc = c.get("/v1/photos/" + expected_id, {p.auth});
    ASSERT_EQ(doc.status, 200) << doc.body;
    const json d = json::parse(doc.body);
    EXPECT_FALSE(d["detections"].empty()) << doc.body;
    EXPECT_EQ(d["frame"]["basis"], "master") << doc.body;
    EXPECT_EQ(d["frame"]["edited"], false) << doc.body;
    EXPECT_EQ(d["frame"]["width"], 1600) << doc.body;
    EXPECT_EQ(d["frame"]["height"], 1200) << doc.body;
    EXPECT_EQ(d["frame"]["geometry"], (json{{"crop", "0:0:1:1"}, {"rotation", 0}, {"straighten", 0}}))
        << doc.body;
    EXPECT_EQ(d["renderSigs"], (json{{"folder_file", "r1"}})) << doc.body;
    EXPECT_EQ(d["catalog"], source) << doc.body;
    const auto changes = feed(c, p.auth);
    EXPECT_GE(count_kind(changes, expected_id, "analysis_done"), 1u);

    // A frame declaring 65,535 x 65,535 pixels is refused before any pixel
    // of it is held: the program's peak memory does not move.
    const fs::path huge = home / "huge.jpg";
    ASSERT_TRUE(huge_declared_jpeg(huge));
    ASSERT_EQ(fs::file_size(huge), 2048u);
    const auto before = quillo_test::frame_host::status_kib(p.proc.pid, "VmHWM");
    ASSERT_TRUE(before);
    const Pushed r = push_ready(p, meta({{"render_sig_kind", "folder_file"}, {"render_sig", "huge"}}), huge);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["error"]["code"], "frame_undecodable") << r.body;
    const auto after = quillo_test::frame_host::status_kib(p.proc.pid, "VmHWM");
    ASSERT_TRUE(after);
    // Under AddressSanitizer its shadow memory and quarantine hold the
    // resident peak above a gigabyte whatever is decoded: there only the
    // growth says whether the frame's pixels were held.
    if (!quillo_test::kSanitized) EXPECT_LT(*after, 1024 * 1024) << "peak " << *after << " KiB";
    EXPECT_LT(*after - *before, 64 * 1024) << "peak grew from " << *before << " to " << *after << " KiB";
    // Refused frames are not counted in the run.
    EXPECT_EQ(json::parse(c.get("/v1/analysis/runs/" + run, {p.auth}).body)["done"], done);
    EXPECT_EQ(p.stop(), 0);
}

TEST(FramesProcess, VantorPhotoWrittenBackThenDeletedWithAllItsFacts) {
    QUILLO_NEED_FIXTURES(missing_tools());
    quillo_test::TempDir home;
    // Keywords reach a JPEG only when asked (send-metadata), never on their own.
    ASSERT_TRUE(prepare(home.path(), "('auto_write_keywords', '0'), "
                                     "('auto_write_keywords_jpeg', '1'), ('auto_write_hierarchical', '1')"));
    const fs::path master = home / "Vantor" / "horses.jpg";
    fs::create_directories(master.parent_path());
    fs::copy_file(quillo_test::fixtures_dir() / "darknet" / "horses.jpg", master);
    const fs::path frame = home / "horses-1600.jpg";
    ASSERT_TRUE(quillo_test::frame_host::enlarge(master, frame, 1600));
    const fs::path blank = home / "blank.jpg";
    ASSERT_TRUE(quillo_test::command_output({"convert", "-size", "1600x1200", "xc:gray50", blank.string()}));

    quillo_test::Program p(home.path(), "vantor");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const std::vector<std::string> json_body{p.auth, "Content-Type: application/json"};
    auto meta = [&](const std::string& name, json more) {
        json m{{"host", {{"kind", "vantor"}, {"vantor_source_uuid", kSourceUuid}, {"label", "Vantor library"}}},
               {"basis", "vantor_thumbnail"},
               {"geometry", {{"crop", "0:0:1:1"}}}};
        m.merge_patch(more);
        const fs::path file = home / (name + ".json");
        EXPECT_TRUE(quillo_test::frame_host::write_utf16(file, m));
        return file;
    };

    // A raw file whose frame is uniform is skipped by the analysis: a photo
    // never seen is then refused, and nothing is stored under its id.
    const Pushed skipped = push_ready(
        p, meta("raw", {{"vantor_ref", "11111111-2222-4333-8444-555555555555"},
                        {"master", {{"path", "/Volumes/Card/DSC_0001.NEF"}}}}),
        blank);
    EXPECT_EQ(skipped.status, 422) << skipped.body;
    EXPECT_EQ(skipped.json["error"]["code"], "not_analysed") << skipped.body;
    EXPECT_EQ(c.get("/v1/photos/vt:11111111-2222-4333-8444-555555555555", {p.auth}).status, 404);

    const Pushed analysed = push_ready(
        p, meta("horses", {{"vantor_ref", kHorsesRef},
                           {"render_sig_kind", "vantor_thumb"},
                           {"render_sig", "t1"},
                           {"master", {{"path", master.string()}, {"width", 773}, {"height", 512}}}}),
        frame);
    ASSERT_EQ(analysed.status, 202) << analysed.body << quillo_test::slurp(p.proc.err);
    EXPECT_EQ(analysed.json["photoId"], kHorsesId);
    auto doc = c.get("/v1/photos/" + kHorsesId, {p.auth});
    ASSERT_EQ(doc.status, 200) << doc.body;
    const json d = json::parse(doc.body);
    EXPECT_EQ(d["renderSigs"], (json{{"vantor_thumb", "t1"}})) << doc.body;
    EXPECT_EQ(d["externalRefs"].size(), 1u) << doc.body;
    std::vector<std::int64_t> boxes;
    for (const auto& det : d["detections"]) boxes.push_back(std::stoll(det["detectionId"].get<std::string>().substr(4)));
    ASSERT_GE(boxes.size(), 2u) << "the horses are found: " << doc.body;

    // Every box named a horse; the file is left alone until asked.
    auto validated = c.request("POST", "/detections/batch-validate", json_body,
                               json{{"detection_ids", boxes}, {"species", "Equus caballus"}}.dump());
    ASSERT_EQ(validated.status, 200) << validated.body;
    ASSERT_EQ(json::parse(validated.body)["ok"], true) << validated.body;
    // The analysis and the keyword template's common name, as exiftool reads them.
    auto tags = [&](const fs::path& f) {
        const json j = quillo_test::xmp_util::exiftool_json(f, "-XMP-quillo:all -XMP-dc:Subject");
        return j.is_object() ? j : json::object();
    };
    ASSERT_FALSE(tags(master).contains("XMP-quillo:AnalysisPhotoId")) << "validating leaves the file alone";
    auto sent = c.request("POST", "/v1/photos/" + kHorsesId + "/send-metadata", {p.auth}, "");
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(json::parse(sent.body)["photoId"], kHorsesId);
    EXPECT_EQ(json::parse(sent.body)["fileSync"]["pending"], false) << sent.body;
    const json written = tags(master);
    EXPECT_EQ(written.value("XMP-quillo:AnalysisPhotoId", ""), kHorsesId) << written.dump(1);
    // Every stored box is counted, the ones above the listing's floor written.
    const std::size_t stored = written.value("XMP-quillo:AnalysisDetectionCount", std::size_t{0});
    EXPECT_GE(stored, boxes.size()) << written.dump(1);
    EXPECT_EQ(written.value("XMP-quillo:AnalysisWrittenCount", 0), boxes.size()) << written.dump(1);
    EXPECT_EQ(written.value("XMP-quillo:AnalysisSpeciesSummary", ""), fmt::format("{} × Equus caballus", boxes.size()))
        << written.dump(1);
    EXPECT_EQ(written.value("XMP-dc:Subject", json()), "horse") << written.dump(1);

    // The file moved away: the write waits.
    fs::rename(master, home / "horses-moved.jpg");
    sent = c.request("POST", "/v1/photos/" + kHorsesId + "/send-metadata", {p.auth}, "");
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(json::parse(sent.body)["fileSync"]["pending"], true) << sent.body;
    auto status = c.get("/v1/photos/" + kHorsesId + "/file-sync", {p.auth});
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(json::parse(status.body)["fileSync"]["pending"], true) << status.body;

    // The deletion takes the photo, its boxes, its stamps and references,
    // and journals it once.
    auto removed = c.request("DELETE", "/v1/photos/" + kHorsesId, {p.auth});
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(removed.body, json({{"detections", stored}, {"photoId", kHorsesId}, {"removed", 1}}).dump());
    EXPECT_EQ(c.get("/v1/photos/" + kHorsesId, {p.auth}).status, 404);
    EXPECT_EQ(count_kind(feed(c, p.auth), kHorsesId, "photo_removed"), 1u);
    EXPECT_EQ(p.stop(), 0);

    auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
    ASSERT_TRUE(gate) << gate.error().to_string();
    auto w = gate->writer->lock();
    for (const char* sql : {"SELECT COUNT(*) FROM images WHERE lr_id = ?",
                            "SELECT COUNT(*) FROM image_render_sigs WHERE lr_id = ?",
                            "SELECT COUNT(*) FROM external_refs WHERE lr_id = ?"}) {
        auto n = w->query_i64(sql, quillo_core::db::params(kHorsesId));
        ASSERT_TRUE(n && *n) << sql;
        EXPECT_EQ(**n, 0) << sql;
    }
    // The photo was the only one: no box is left behind.
    auto left = w->query_i64("SELECT COUNT(*) FROM detections");
    ASSERT_TRUE(left && *left);
    EXPECT_EQ(**left, 0);
}

namespace {

// `project_box` as written down for the link, in double precision: the
// box's corners undone out of the source frame's turns and crop into the
// master, then into the target crop and its turns; the bounding rectangle.
// Reads a JSON list of {box, from, to} (each geometry {crop, rotation})
// from argv[1] and prints the projected boxes as a JSON list.
constexpr const char* kProjectBoxOracle = R"PY(
import json, sys

def geometry(g):
    x, y, w, h = (float(t) for t in g.get('crop', '0:0:1:1').split(':'))
    return x, y, w, h, (int(g.get('rotation', 0)) % 360) // 90

def project(box, src, dst):
    sx, sy, sw, sh, sk = geometry(src)
    tx, ty, tw, th, tk = geometry(dst)
    bx, by, bw, bh = box
    us, vs = [], []
    for u, v in ((bx, by), (bx + bw, by), (bx, by + bh), (bx + bw, by + bh)):
        for _ in range(sk):
            u, v = v, 1 - u
        mx, my = sx + u * sw, sy + v * sh
        u, v = (mx - tx) / tw, (my - ty) / th
        for _ in range(tk):
            u, v = 1 - v, u
        us.append(u)
        vs.append(v)
    return [min(us), min(vs), max(us) - min(us), max(vs) - min(vs)]

cases = json.load(open(sys.argv[1]))
print(json.dumps([project(c['box'], c['from'], c['to']) for c in cases]))
)PY";

}  // namespace

// Two frames of one photo, each with its own geometry, sent at once, round
// after round: whichever the program kept last, the photographer's own box
// sits exactly where one projection from the whole master puts it into that
// frame, never moved twice. The projections come from Python.
TEST(FrameGeometryProcess, ConcurrentFramesLeaveTheDrawnBoxAtOneProjection) {
    QUILLO_NEED_FIXTURES(missing_tools());
    quillo_test::TempDir home;
    ASSERT_TRUE(prepare(home.path(), "('rtdetr_min_confidence', '0')"));
    const fs::path frame = home / "horses-800.jpg";
    ASSERT_TRUE(quillo_test::frame_host::enlarge(quillo_test::fixtures_dir() / "darknet" / "horses.jpg", frame, 800));

    quillo_test::Program p(home.path(), "geometry");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const json whole{{"crop", "0:0:1:1"}, {"rotation", 0}};
    // Both crops hold the drawn box whole, so no projection clips it.
    const json turned{{"crop", "0.1:0.05:0.8:0.9"}, {"rotation", 90}};
    const json upturned{{"crop", "0.05:0.1:0.9:0.85"}, {"rotation", 270}, {"straighten", 1.5}};
    auto meta = [&](const std::string& name, const json& geometry) {
        json m{{"host", {{"kind", "vantor"}, {"vantor_source_uuid", kSourceUuid}}},
               {"vantor_ref", kHorsesRef},
               {"basis", "vantor_thumbnail"},
               {"edited", true},
               {"force", true},
               {"geometry", geometry}};
        const fs::path file = home / (name + ".json");
        EXPECT_TRUE(quillo_test::frame_host::write_utf16(file, m));
        return file;
    };
    const fs::path whole_meta = meta("whole", whole), turned_meta = meta("turned", turned),
                   upturned_meta = meta("upturned", upturned);
    const Pushed first = push_ready(p, whole_meta, frame);
    ASSERT_EQ(first.status, 202) << first.body << quillo_test::slurp(p.proc.err);

    // A box drawn by hand on the whole master.
    const json drawn{0.3, 0.3, 0.2, 0.25};
    auto made = c.request("POST", "/detections/manual", {p.auth, "Content-Type: application/json"},
                          json{{"lr_id", kHorsesId}, {"bbox_x", drawn[0]}, {"bbox_y", drawn[1]},
                               {"bbox_w", drawn[2]}, {"bbox_h", drawn[3]}}
                              .dump());
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string drawn_id = fmt::format("det:{}", json::parse(made.body)["id"].get<std::int64_t>());

    const int rounds = quillo_test::kSanitized ? 8 : 50;
    json cases = json::array(), seen = json::array();
    std::set<std::string> kept;
    const int port = quillo_test::test_port();
    const std::string token = quillo_test::read_token(home.path());
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Pushed a, b;
        std::thread ta([&] { a = push_frame(port, token, turned_meta, frame); });
        std::thread tb([&] { b = push_frame(port, token, upturned_meta, frame); });
        ta.join();
        tb.join();
        ASSERT_EQ(a.status, 202) << a.body;
        ASSERT_EQ(b.status, 202) << b.body;
        auto doc = c.get("/v1/photos/" + kHorsesId, {p.auth});
        ASSERT_EQ(doc.status, 200) << doc.body;
        const json d = json::parse(doc.body);
        const json geometry = d["frame"]["geometry"];
        ASSERT_TRUE(geometry["crop"] == turned["crop"] || geometry["crop"] == upturned["crop"]) << doc.body;
        kept.insert(geometry["crop"].get<std::string>());
        json area;
        for (const auto& det : d["detections"])
            if (det["detectionId"] == drawn_id) area = det["area"];
        ASSERT_TRUE(area.is_object()) << "the drawn box is kept: " << doc.body;
        cases.push_back({{"box", drawn}, {"from", whole}, {"to", geometry}});
        seen.push_back({area["x"], area["y"], area["w"], area["h"]});
    }
    EXPECT_EQ(p.stop(), 0);

    const fs::path input = home / "cases.json";
    std::ofstream(input) << cases.dump();
    const auto out = quillo_test::command_output({"python3", "-c", kProjectBoxOracle, input.string()});
    ASSERT_TRUE(out);
    const json expected = json::parse(*out);
    ASSERT_EQ(expected.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(fmt::format("round {}: {}", i, cases[i]["to"].dump()));
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(seen[i][k].get<double>(), expected[i][k].get<double>(), 1e-4);
    }
    // Python's turn: the box drawn at (0.3, 0.3) is nowhere near there in
    // either turned frame, so a box left unmoved cannot pass.
    EXPECT_GT(std::abs(expected[0][0].get<double>() - 0.3), 0.05);
    // Both geometries won some round, or the race was never run.
    if (!quillo_test::kSanitized) {
        EXPECT_EQ(kept.size(), 2u);
    }
}

// Analysis runs of the program under another zone: a run last seen 599 s
// ago is active and one seen 601 s ago has expired, the times being set by
// SQL while the program is down; during a folder batch an active run waits,
// and a frame sent in it is refused.
class RunZonesProcess : public ::testing::TestWithParam<const char*> {};

TEST_P(RunZonesProcess, IdleRunsAndAFolderBatch) {
    QUILLO_NEED_FIXTURES(missing_tools());
    quillo_test::TempDir home;
    ASSERT_TRUE(prepare(home.path(), "('rtdetr_min_confidence', '0'), ('skip_small_images', '0')"));
    const std::vector<std::string> zone{std::string("TZ=") + GetParam()};
    // The folder batch's photos: enough that it is still running when the
    // pause arrives.
    const fs::path photos = home / "Safari";
    fs::create_directories(photos);
    for (int i = 0; i < 40; ++i)
        fs::copy_file(quillo_test::fixtures_dir() / "darknet" / kBatchPhotos[i % std::size(kBatchPhotos)],
                      photos / fmt::format("{:02}.jpg", i));

    std::string young, old;
    // How long the program took to start here, timed from its launch to
    // its listening.
    std::chrono::steady_clock::duration first_start{};
    {
        const auto launched = std::chrono::steady_clock::now();
        quillo_test::Program p(home.path(), "open", zone);
        first_start = std::chrono::steady_clock::now() - launched;
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        auto c = p.client();
        for (std::string* id : {&young, &old}) {
            auto r = c.request("POST", "/v1/analysis/runs", {p.auth}, "");
            ASSERT_EQ(r.status, 201) << r.body;
            *id = json::parse(r.body)["runId"];
        }
        EXPECT_EQ(p.stop(), 0);
    }
    // The moment of the reads, far enough ahead for the program to start
    // again: four times its first start on this machine now, at least 10 s,
    // at most the 40 s (90 s under the sanitizers) any start is given. The
    // run times are UTC microseconds, as a clock knows them.
    using namespace std::chrono;
    const milliseconds longest = seconds(quillo_test::kSanitized ? 90 : 40);
    const auto read_at =
        system_clock::now() + std::clamp(duration_cast<milliseconds>(4 * first_start), milliseconds(10000), longest);
    {
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        for (const auto& [id, age] : {std::pair{young, 599}, std::pair{old, 601}}) {
            const auto us = duration_cast<microseconds>((read_at - seconds(age)).time_since_epoch()).count();
            auto n = w->execute("UPDATE api_runs SET last_seen = make_timestamp(?) WHERE id = ?",
                                quillo_core::db::params(static_cast<std::int64_t>(us), id));
            ASSERT_TRUE(n) << n.error().to_string();
            ASSERT_EQ(*n, 1);
        }
    }

    quillo_test::Program p(home.path(), "zone", zone);
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    auto run = [&](const std::string& id) {
        auto r = c.get("/v1/analysis/runs/" + id, {p.auth});
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    };
    ASSERT_LT(system_clock::now(), read_at - milliseconds(500)) << "the program started too late for the reads";
    std::this_thread::sleep_until(read_at);
    EXPECT_EQ(run(young)["state"], "active");
    const json expired = run(old);
    EXPECT_EQ(expired["state"], "expired") << expired.dump();
    EXPECT_EQ(expired["control"], "cancel") << expired.dump();
    ASSERT_LT(system_clock::now(), read_at + milliseconds(900)) << "the reads came too late to tell";

    // A folder batch holds the young run back, running or paused.
    const std::vector<std::string> json_body{p.auth, "Content-Type: application/json"};
    auto batch = [&] { return json::parse(c.get("/batch", {p.auth}).body, nullptr, false); };
    auto until = [&](auto&& done, const char* what) {
        const auto deadline = steady_clock::now() + minutes(3);
        while (!done()) {
            if (steady_clock::now() > deadline) {
                ADD_FAILURE() << what << ": " << batch().dump();
                return false;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return true;
    };
    auto added = c.request("POST", "/source/add", json_body, json{{"path", photos.string()}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(until([&] { return batch().value("status", "") == "running"; }, "the folder batch"));
    const json waiting = run(young);
    const json during = batch();
    EXPECT_EQ(waiting["state"], "waiting") << waiting.dump();
    EXPECT_EQ(waiting["control"], "pause") << waiting.dump();
    ASSERT_EQ(during["status"], "running") << "the batch ended before the run was read: " << during.dump();
    auto control = [&](const char* action) {
        auto r = c.request("POST", "/batch/control", json_body, json{{"action", action}}.dump());
        EXPECT_EQ(r.status, 200) << action << ": " << r.body;
    };
    control("pause");
    ASSERT_TRUE(until([&] { return batch().value("status", "") == "paused"; }, "the paused batch"));
    const fs::path meta = home / "m.json";
    ASSERT_TRUE(quillo_test::frame_host::write_utf16(
        meta, {{"run_id", young},
               {"host", {{"kind", "vantor"}, {"vantor_source_uuid", kSourceUuid}}},
               {"vantor_ref", kHorsesRef}}));
    const Pushed refused = push_ready(p, meta, quillo_test::fixtures_dir() / "darknet" / "horses.jpg");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.json["error"]["code"], "run_not_active") << refused.body;
    EXPECT_EQ(refused.json["error"]["details"], (json{{"control", "pause"}, {"state", "waiting"}})) << refused.body;
    // Once the batch is cancelled the run takes frames again.
    control("cancel");
    ASSERT_TRUE(until([&] { return !batch().value("active", true); }, "the cancelled batch"));
    EXPECT_EQ(run(young)["state"], "active");
    EXPECT_EQ(c.get("/v1/photos/" + kHorsesId, {p.auth}).status, 404) << "the refused frame stored nothing";
    EXPECT_EQ(p.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Zones, RunZonesProcess, ::testing::Values("America/Los_Angeles", "Asia/Tokyo"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (ch == '/') ch = '_';
                             return n;
                         });

// The program killed with SIGKILL ten times while a host pushes frames (new
// photos, and known ones in a new geometry) and deletes its photos: after
// each kill the database opens, a deleted photo is wholly gone or wholly
// there, each photographer's box sits where the stored geometry puts it
// (Python's projection), and no "analysis_done" names a missing photo;
// re-sending every frame afterwards completes the library.
TEST(FramesKillLoop, FramesAndDeletionsSurviveTenKills) {
    QUILLO_NEED_FIXTURES(missing_tools());
    constexpr int kKnown = 20, kFrames = 100, kDeletions = 300;
    const int rounds = quillo_test::kSanitized ? 3 : 10;
    quillo_test::TempDir home;
    ASSERT_TRUE(prepare(home.path(), "('rtdetr_min_confidence', '0')"));
    const fs::path db_file = home / "data" / "quillo.duckdb";
    auto deleted_id = [](int n) { return fmt::format("vt:d{:03}", n); };
    {
        // The photos the host will delete: each with three boxes, a stamp
        // and a reference.
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(w->exec("INSERT INTO catalogs (name, path, kind) VALUES ('Vantor', NULL, 'vantor')"));
        ASSERT_TRUE(w->exec(fmt::format(
            "INSERT INTO images (lr_id, catalog) SELECT 'vt:d' || lpad(i::VARCHAR, 3, '0'), 'Vantor' FROM range({}) t(i);"
            "INSERT INTO detections (image_id, state) SELECT id, 'to_review' FROM images, range(3) WHERE lr_id LIKE 'vt:d%';"
            "INSERT INTO image_render_sigs (lr_id, kind, sig) SELECT lr_id, 'vt_edit', 's' FROM images;"
            "INSERT INTO external_refs (lr_id, app, ref) SELECT lr_id, 'vantor', 'r' FROM images",
            kDeletions)));
    }
    const fs::path frame = home / "horses-800.jpg";
    ASSERT_TRUE(quillo_test::frame_host::enlarge(quillo_test::fixtures_dir() / "darknet" / "horses.jpg", frame, 800));
    const json whole{{"crop", "0:0:1:1"}, {"rotation", 0}};
    const json geometries[] = {{{"crop", "0.1:0.05:0.8:0.9"}, {"rotation", 90}},
                               {{"crop", "0.05:0.1:0.9:0.85"}, {"rotation", 270}}};
    auto frame_ref = [](int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); };
    auto frame_id = [&](int n) { return "vt:" + frame_ref(n); };
    auto meta = [&](int n, const json& geometry) {
        const fs::path file = home / fmt::format("m{}-{}.json", n, geometry["crop"].get<std::string>());
        if (fs::exists(file)) return file;
        EXPECT_TRUE(quillo_test::frame_host::write_utf16(
            file, {{"host", {{"kind", "vantor"}, {"vantor_source_uuid", kSourceUuid}}},
                   {"vantor_ref", frame_ref(n)},
                   {"basis", "vantor_thumbnail"},
                   {"edited", true},
                   {"force", true},
                   {"geometry", geometry}}));
        return file;
    };
    const json drawn{0.3, 0.3, 0.2, 0.25};

    // The known photos, each with a box drawn on the whole master.
    {
        quillo_test::Program p(home.path(), "known");
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        auto c = p.client();
        for (int n = 0; n < kKnown; ++n) {
            const Pushed r = push_ready(p, meta(n, whole), frame);
            ASSERT_EQ(r.status, 202) << r.body;
            auto made = c.request("POST", "/detections/manual", {p.auth, "Content-Type: application/json"},
                                  json{{"lr_id", frame_id(n)}, {"bbox_x", drawn[0]}, {"bbox_y", drawn[1]},
                                       {"bbox_w", drawn[2]}, {"bbox_h", drawn[3]}}
                                      .dump());
            ASSERT_EQ(made.status, 200) << made.body;
        }
        EXPECT_EQ(p.stop(), 0);
    }

    std::mt19937 rng(20261229);
    json cases = json::array(), seen = json::array();
    int frames_answered = 0, deletions_answered = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto proc = quillo_test::start_quillo(home.path(), fmt::format("round{}", round));
        ASSERT_TRUE(quillo_test::wait_for_text(proc.err, "listening on", std::chrono::seconds(120)))
            << quillo_test::slurp(proc.err);
        const int port = quillo_test::test_port();
        const std::string token = quillo_test::read_token(home.path());
        std::atomic<bool> stop{false};
        std::atomic<int> frames_ok{0}, deletions_ok{0};
        const unsigned seed = rng();
        std::thread frames([&] {
            std::mt19937 local(seed);
            // New photos in order, then a known photo in a new geometry.
            for (int i = 0; !stop && i < 400; ++i) {
                const int n = i % 2 ? static_cast<int>(local() % kKnown) : kKnown + static_cast<int>(local() % (kFrames - kKnown));
                const Pushed r = push_frame(port, token, meta(n, n < kKnown ? geometries[local() % 2] : whole), frame);
                if (r.status == 202) ++frames_ok;
                else if (r.status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::thread deletions([&] {
            quillo_test::Client c(static_cast<std::uint16_t>(port));
            for (int n = round * kDeletions / rounds; !stop && n < kDeletions; ++n)
                if (c.request("DELETE", "/v1/photos/" + deleted_id(n), {"X-Quillo-Token: " + token}, "", 5000).status ==
                    200)
                    ++deletions_ok;
        });
        // The kill falls while frames are being stored: the detector loads
        // after the listener opens, and a kill before the first frame is
        // answered would try nothing of the frame road.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(quillo_test::kSanitized ? 240 : 90);
        while (frames_ok == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 3000));
        kill(proc.pid, SIGKILL);
        quillo_test::wait_exit(proc.pid);
        stop = true;
        frames.join();
        deletions.join();
        frames_answered += frames_ok;
        deletions_answered += deletions_ok;

        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << "round " << round << ": " << gate.error().to_string();
        auto r = gate->read_pool->lock();
        // A deletion is whole or absent. The five counts of every photo the
        // host deletes come from one statement: a statement per count and
        // photo cost seconds after each kill.
        std::string ids;
        for (int n = 0; n < kDeletions; ++n) ids += fmt::format("{}('{}')", n ? ", " : "", deleted_id(n));
        std::map<std::string, std::vector<std::int64_t>> counts;
        auto rows = r->query(
            "WITH ids(lr_id) AS (VALUES " + ids + ") SELECT ids.lr_id, "
            "(SELECT COUNT(*) FROM images i WHERE i.lr_id = ids.lr_id), "
            "(SELECT COUNT(*) FROM detections d JOIN images i ON i.id = d.image_id WHERE i.lr_id = ids.lr_id), "
            "(SELECT COUNT(*) FROM image_render_sigs s WHERE s.lr_id = ids.lr_id), "
            "(SELECT COUNT(*) FROM external_refs e WHERE e.lr_id = ids.lr_id), "
            "(SELECT COUNT(*) FROM changes c WHERE c.lr_id = ids.lr_id AND c.kind = 'photo_removed') FROM ids");
        ASSERT_TRUE(rows) << rows.error().to_string();
        ASSERT_TRUE(rows->for_each([&](const quillo_core::db::Row& row) {
            counts[row.str(0)] = {row.i64(1, -1), row.i64(2, -1), row.i64(3, -1), row.i64(4, -1), row.i64(5, -1)};
            return true;
        }));
        for (int n = 0; n < kDeletions; ++n) {
            const std::string id = deleted_id(n);
            const auto it = counts.find(id);
            ASSERT_NE(it, counts.end()) << id;
            const std::int64_t photo = it->second[0], boxes = it->second[1], sigs = it->second[2],
                               refs = it->second[3], removed = it->second[4];
            if (photo == 1) EXPECT_EQ((std::vector<std::int64_t>{boxes, sigs, refs, removed}),
                                      (std::vector<std::int64_t>{3, 1, 1, 0})) << id;
            else EXPECT_EQ((std::vector<std::int64_t>{photo, sigs, refs, removed}),
                           (std::vector<std::int64_t>{0, 0, 0, 1})) << id;
        }
        auto orphans = r->query_i64("SELECT COUNT(*) FROM detections WHERE image_id NOT IN (SELECT id FROM images)");
        ASSERT_TRUE(orphans && *orphans);
        EXPECT_EQ(**orphans, 0) << "boxes left without their photo";
        auto missing = r->query_i64("SELECT COUNT(DISTINCT lr_id) FROM changes WHERE kind = 'analysis_done' "
                                    "AND lr_id NOT IN (SELECT lr_id FROM images)");
        ASSERT_TRUE(missing && *missing);
        EXPECT_EQ(**missing, 0) << "an analysis_done names a missing photo";
        // Each drawn box beside the geometry stored with it.
        for (int n = 0; n < kKnown; ++n) {
            auto row = r->query_row("SELECT i.frame_geometry, d.bbox_x, d.bbox_y, d.bbox_w, d.bbox_h FROM images i "
                                    "JOIN detections d ON d.image_id = i.id AND d.manual WHERE i.lr_id = ?",
                                    quillo_core::db::params(frame_id(n)));
            ASSERT_TRUE(row && *row) << frame_id(n) << " lost its drawn box";
            const json geometry = json::parse((*row)->opt_str(0).value_or("{}"), nullptr, false);
            cases.push_back({{"box", drawn}, {"from", whole}, {"to", geometry}});
            seen.push_back({(*row)->f64(1), (*row)->f64(2), (*row)->f64(3), (*row)->f64(4)});
        }
        std::cerr << fmt::format("[round {}] {} frames analysed, {} photos deleted\n", round, frames_ok.load(),
                                 deletions_ok.load());
    }
    EXPECT_GT(frames_answered, 0) << "no frame was analysed between the kills";
    EXPECT_GT(deletions_answered, 0) << "no deletion was answered between the kills";

    // Every frame sent again completes the library.
    {
        quillo_test::Program p(home.path(), "after");
        ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
        for (int n = kKnown; n < kFrames; ++n) {
            const Pushed r = push_ready(p, meta(n, whole), frame);
            EXPECT_EQ(r.status, 202) << frame_id(n) << ": " << r.body;
        }
        EXPECT_EQ(p.stop(), 0);
        auto gate = quillo_core::db::DbGate::open(db_file.string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto r = gate->read_pool->lock();
        auto done = r->query_i64("SELECT COUNT(*) FROM images WHERE lr_id LIKE 'vt:00000000-%' AND frame_phash IS NOT NULL");
        ASSERT_TRUE(done && *done);
        EXPECT_EQ(**done, kFrames);
    }

    const fs::path input = home / "cases.json";
    std::ofstream(input) << cases.dump();
    const auto out = quillo_test::command_output({"python3", "-c", kProjectBoxOracle, input.string()});
    ASSERT_TRUE(out);
    const json expected = json::parse(*out);
    ASSERT_EQ(expected.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} after round {}: {}", frame_id(static_cast<int>(i) % kKnown), i / kKnown,
                                 cases[i]["to"].dump()));
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(seen[i][k].get<double>(), expected[i][k].get<double>(), 1e-4);
    }
}
