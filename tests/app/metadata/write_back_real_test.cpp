// The write-back on real files, read back by exiftool: the title and
// caption a photographer put in a JPEG's IIM block beside other XMP values
// survive the program's writes, which mirror only the text they set; and
// photos whose file names are not UTF-8 get their validated species and
// leave the backlog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/metadata/file_sync.h"
#include "app/metadata/file_target.h"
#include "app/metadata/file_writes.h"
#include "app/metadata/route_metadata.h"
#include "app/runtime/settings_mirrors.h"
#include "core/metadata/xmp/container.h"
#include "core/sources/path_text.h"
#include "tests/app/metadata/metadata_state.h"
#include "tests/core/decode/image_source/fixtures.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace srv = quillo_tauri::server;
namespace xmp = quillo_core::xmp;
namespace fs = std::filesystem;
using nlohmann::json;
using quillo_test::xmp_util::exiftool_write;
using V = std::vector<std::string>;

const char* kHeron =
    R"([{"label":"Ardea cinerea","commonName":"Grey Heron","confidence":0.9,)"
    R"("taxonomy":{"kingdom":"Animalia","phylum":"Chordata","class":"Aves","order":"Pelecaniformes",)"
    R"("family":"Ardeidae","genus":"Ardea","species":"cinerea"}}])";
const std::string kHeronPath = "Quillo|Animalia|Chordata|Aves|Pelecaniformes|Ardeidae|Ardea|Ardea cinerea|Grey Heron";

V texts(const json& v) {
    V out;
    if (v.is_array()) {
        for (const auto& x : v) out.push_back(x.is_string() ? x.get<std::string>() : x.dump());
    } else if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (!v.is_null()) {
        out.push_back(v.dump());
    }
    return out;
}
bool has(const V& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// exiftool's reading of a file handed on its standard input, so that a
// name that is not UTF-8 never reaches its JSON; null on failure.
json exiftool_of(const fs::path& p) {
    const std::string out = quillo_test::xmp_util::run("exiftool -j -G1 - < " + quillo_test::xmp_util::quote(p.string()) +
                                                       " 2>/dev/null");
    const auto j = json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.empty()) return nullptr;
    return j[0];
}

void write_jpeg(const fs::path& p) {
    const auto bytes = ::fixtures::encode_jpeg_solid(32, 24);
    quillo_test::xmp_util::write_text(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A 4 x 4 RGB Photoshop document without resources.
void write_psd(const fs::path& p) {
    ::fixtures::PsdSpec spec;
    spec.planes.assign(3, ::fixtures::Bytes(16, 0x80));
    const auto bytes = ::fixtures::build_psd(spec);
    quillo_test::xmp_util::write_text(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

struct WriteBackReal : ::testing::Test {
    quillo_test::MetadataState s;
    srv::MetadataContext ctx{*s.state};

    WriteBackReal() {
        s.add_catalog("F", "folder");
        s.exec("INSERT INTO settings (key, value) VALUES ('sync_analysis_block', '0')");
        ctx.naming->keyword_root_node.set("Quillo");
        ctx.mirrors->auto_write_keywords_jpeg.set(true);
    }
    // A photo at `path` (stored as the folder scan stores it) with one
    // validated heron.
    void photo(const std::string& lr_id, const fs::path& path) {
        s.add_photo(lr_id, "F", quillo_core::path_text::path_text(path.native()));
        s.exec("INSERT INTO detections (image_id, state, validated_species, candidates, keywords_written) "
               "SELECT id, 'validated', 'Ardea cinerea', ?, TRUE FROM images WHERE lr_id = ?",
               quillo_core::db::params(kHeron, lr_id));
    }
};

}  // namespace

TEST_F(WriteBackReal, TheIimTextsOfThePhotographerStayAndTheProgramsOwnGoIn) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}));
    struct Case {
        const char* name;
        const char* ext;
        V described;          // exiftool's assignments before the program writes
        const char* title_mode;
        std::function<bool(const std::string&, const fs::path&)> write;
        V want_xmp_title, want_iim_title, want_iim_caption;
        const char* keyword = "Grey Heron";  // one the program writes
    };
    const auto route = [&](const std::string& id, const fs::path&) {
        return srv::route_metadata_with(ctx, id, false, nullptr);
    };
    const auto replay = [&](const std::string& id, const fs::path&) { return srv::resync_photo_files(ctx, id); };
    // A Photoshop file written itself takes each keyword edit at once.
    const auto lineage = [&](const std::string& id, const fs::path& photo) {
        return srv::write_keywords_into_file(ctx, id, "folder", photo.string(), false, V{"Quillo", "Aves", "Ardea"},
                                             "", false) == srv::KeywordWrite::Written;
    };
    const V two_titles{"-XMP-dc:Title=Dawn on the marsh", "-IPTC:ObjectName=Marsh 2024-05",
                       "-XMP-dc:Description=From the hide", "-IPTC:Caption-Abstract=Hide 3, north bank"};
    const std::vector<Case> cases{
        {"routing: the XMP title and caption are not the program's", "jpg", two_titles, "fillIfEmpty", route,
         {"Dawn on the marsh"}, {"Marsh 2024-05"}, {"Hide 3, north bank"}},
        {"replay: a lineage rewrite sets no text", "jpg", two_titles, "fillIfEmpty", replay, {"Dawn on the marsh"},
         {"Marsh 2024-05"}, {"Hide 3, north bank"}},
        {"routing: a title the program writes goes into the IIM block too", "jpg", two_titles, "replace", route,
         {"Ardea cinerea"}, {"Ardea cinerea"}, {"Hide 3, north bank"}},
        {"routing: an IIM title alone comes into the XMP and stays", "jpg", {"-IPTC:ObjectName=Marsh 2024-05"},
         "fillIfEmpty", route, {"Marsh 2024-05"}, {"Marsh 2024-05"}, {}},
        {"Photoshop keyword edit", "psd", two_titles, "fillIfEmpty", lineage, {"Dawn on the marsh"},
         {"Marsh 2024-05"}, {"Hide 3, north bank"}, "Ardea"},
    };
    ctx.mirrors->auto_write_keywords_psd.set(true);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.exec("DELETE FROM settings WHERE key LIKE 'sync.title.%'");
        s.exec("INSERT INTO settings (key, value) VALUES ('sync.title.enabled', '1'), "
               "('sync.title.template', '{specie}'), ('sync.title.mode', ?)",
               quillo_core::db::params(c.title_mode));
        ctx.mirrors->auto_write_hierarchical.set(true);
        const fs::path file = s.tmp / fmt::format("shot{}.{}", n, c.ext);
        const std::string id = fmt::format("fp:{}", n++);
        if (std::string(c.ext) == "psd")
            write_psd(file);
        else
            write_jpeg(file);
        ASSERT_TRUE(exiftool_write(file, c.described));
        photo(id, file);

        EXPECT_TRUE(c.write(id, file));
        const json after = exiftool_of(file);
        ASSERT_FALSE(after.is_null());
        EXPECT_TRUE(has(texts(after.value("XMP-dc:Subject", json())), c.keyword)) << "the program's keywords are written";
        EXPECT_TRUE(has(texts(after.value("IPTC:Keywords", json())), c.keyword)) << "and mirrored";
        EXPECT_EQ(texts(after.value("XMP-dc:Title", json())), c.want_xmp_title);
        EXPECT_EQ(texts(after.value("IPTC:ObjectName", json())), c.want_iim_title);
        EXPECT_EQ(texts(after.value("IPTC:Caption-Abstract", json())), c.want_iim_caption);
        EXPECT_FALSE(srv::file_sync_is_pending(ctx, id));
    }
}

// The folder scan keeps a name that is not UTF-8 as its text form; every
// write-back step must reach the file by the name's own bytes.
TEST_F(WriteBackReal, PhotosWhoseNamesAreNotUtf8AreWrittenAndLeaveTheBacklog) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}));
    ctx.mirrors->auto_write_hierarchical.set(true);
    const fs::path raw = s.tmp / std::string("h\xE9ron \xFF.CR2");  // ISO 8859-1 e-acute and a lone 0xFF
    const fs::path jpg = s.tmp / std::string("caf\xE9.jpg");
    quillo_test::xmp_util::write_text(raw, "raw");
    write_jpeg(jpg);
    photo("fp:raw", raw);
    photo("fp:jpg", jpg);
    // The JPEG's row as the scan left it, so that the write must re-stamp it.
    struct ::stat st {};
    ASSERT_EQ(::stat(jpg.c_str(), &st), 0);
    s.exec("UPDATE images SET file_mtime = ?, file_size = ?, file_ino = ? WHERE lr_id = 'fp:jpg'",
           quillo_core::db::params(static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_size),
                                   static_cast<std::int64_t>(st.st_ino)));
    for (const char* id : {"fp:raw", "fp:jpg"}) {
        EXPECT_TRUE(srv::file_target(ctx, id).available) << id << ": the file is there";
        ASSERT_TRUE(srv::mark_file_sync_pending(ctx, id));
    }

    EXPECT_EQ(srv::run_file_sync_backlog(ctx), 2u);
    for (const char* id : {"fp:raw", "fp:jpg"}) EXPECT_FALSE(srv::file_sync_is_pending(ctx, id)) << id;

    for (const fs::path& written : {xmp::sidecar_path(raw), jpg}) {
        SCOPED_TRACE(quillo_core::path_text::path_text(written.native()));
        ASSERT_TRUE(fs::exists(written));
        const json j = exiftool_of(written);
        ASSERT_FALSE(j.is_null());
        EXPECT_TRUE(has(texts(j.value("XMP-lr:HierarchicalSubject", json())), kHeronPath)) << j.dump();
        EXPECT_TRUE(has(texts(j.value("XMP-dc:Subject", json())), "Grey Heron")) << j.dump();
    }
    // The JPEG's row follows the program's own write.
    ASSERT_EQ(::stat(jpg.c_str(), &st), 0);
    auto w = ctx.writer->lock();
    auto row = w->query_row("SELECT file_mtime, file_size FROM images WHERE lr_id = 'fp:jpg'");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->i64(0), st.st_mtim.tv_sec);
    EXPECT_EQ((*row)->i64(1), st.st_size);
}
