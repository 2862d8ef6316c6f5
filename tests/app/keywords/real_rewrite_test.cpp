// The rewrite job on copies of real photos a photographer already tagged
// with exiftool: darknet JPEGs written in place (with consent) and a camera
// RAW's sidecar. After a root change no path is left under the old root,
// the current lineages are there, and the photographer's keywords stay, as
// exiftool and exiv2 read the files back.
#include <gtest/gtest.h>

#include "app/keywords/keyword_rewrite.h"
#include "core/keywords/root_history.h"
#include "tests/app/keywords/rewrite_fixture.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace kr = quillo_tauri::server::keyword_rewrite;
namespace xu = quillo_test::xmp_util;
using nlohmann::json;
using V = std::vector<std::string>;

std::string joined(const V& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
    return out;
}

V texts(const json& v) {
    V out;
    if (v.is_string()) out.push_back(v.get<std::string>());
    if (v.is_array())
        for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    return out;
}

TEST(RewriteRealFiles, ARootChangeLeavesNoPathUnderTheOldRoot) {
    const fs::path fixtures = quillo_test::fixtures_dir();
    const fs::path eagle = fixtures / "darknet" / "eagle.jpg", kite = fixtures / "darknet" / "kite.jpg";
    const fs::path cr2 = fixtures / "files" / "IMG_5952.CR2";
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({eagle, kite, cr2}));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}, "apt-get install libimage-exiftool-perl"));
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiv2"}, "apt-get install exiv2"));

    quillo_test::RewriteFixture f;
    ASSERT_TRUE(f.state);
    f.state->mirrors->auto_write_keywords_jpeg.set(true);
    const fs::path dir = f.tmp / "photos";
    fs::create_directories(dir);
    struct Photo {
        std::string name;
        fs::path source;
        std::string species;
        fs::path written;  // the file the keywords live in
    };
    const std::vector<Photo> photos = {{"eagle.jpg", eagle, "Ardea cinerea", dir / "eagle.jpg"},
                                       {"kite.jpg", kite, "Turdus merula", dir / "kite.jpg"},
                                       {"IMG_5952.CR2", cr2, "Parus major", dir / "IMG_5952.xmp"}};
    for (const auto& p : photos) {
        fs::copy_file(p.source, dir / p.name);
        f.box(f.photo("fp:" + p.name, "Walks", "folder", (dir / p.name).string()), p.species, true);
    }

    // What the system wrote under the old root, as the plan of today's
    // naming gives it with that root, beside the photographer's keywords.
    const auto selected = kr::photos_to_rewrite(f.ctx(), std::string("Walks"), false);
    ASSERT_EQ(selected.size(), photos.size());
    f.state->naming->keyword_root_node.set("Old Root");
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const auto plan =
            kr::plan_photo(f.ctx(), selected[i], kr::common_names_of(f.ctx(), std::vector{selected[i].image_id}), false);
        ASSERT_TRUE(plan);
        std::vector<std::string> tags = {"-XMP-lr:HierarchicalSubject+=Trips|Camargue", "-XMP-dc:Subject+=Camargue"};
        for (const auto& l : plan->keywords) {
            tags.push_back("-XMP-lr:HierarchicalSubject+=" + joined(l));
            tags.push_back("-XMP-dc:Subject+=" + l.back());
        }
        const auto& p = photos[i];
        if (p.written.extension() == ".xmp") {
            std::string cmd = "exiftool -q -o " + xu::quote(p.written.string());
            for (const auto& t : tags) cmd += " " + xu::quote(t);
            ASSERT_EQ(std::system((cmd + " " + xu::quote((dir / p.name).string()) + " >/dev/null 2>&1").c_str()), 0);
        } else {
            ASSERT_TRUE(xu::exiftool_write(p.written, tags));
        }
    }
    f.state->naming->keyword_root_node.set("New Root");
    {
        auto w = f.state->writer->lock();
        quillo_core::keyword_rewrite::remember_root(*w, "Old Root");
    }

    f.start(json::object());
    const auto s = f.finished();
    EXPECT_EQ(s.written, photos.size()) << s.to_json().dump();

    for (std::size_t i = 0; i < photos.size(); ++i) {
        const auto& p = photos[i];
        SCOPED_TRACE(p.name);
        const json tags = xu::exiftool_json(p.written, "-XMP-lr:HierarchicalSubject -XMP-dc:Subject");
        ASSERT_TRUE(tags.is_object());
        const V paths = texts(tags["XMP-lr:HierarchicalSubject"]);
        const V subjects = texts(tags["XMP-dc:Subject"]);
        EXPECT_NE(std::find(paths.begin(), paths.end(), "Trips|Camargue"), paths.end());
        EXPECT_NE(std::find(subjects.begin(), subjects.end(), "Camargue"), subjects.end());
        bool under_new = false;
        for (const auto& path : paths) {
            EXPECT_NE(path.rfind("Old Root", 0), 0u) << path;
            under_new = under_new || path.rfind("New Root|Animalia|", 0) == 0;
        }
        EXPECT_TRUE(under_new);
        // A second reader agrees, and the packet is well formed for it.
        const std::string exiv2 = xu::run("exiv2 -q -PXkv " + xu::quote(p.written.string()) + " 2>/dev/null");
        EXPECT_NE(exiv2.find("New Root|Animalia|"), std::string::npos) << exiv2;
        EXPECT_EQ(exiv2.find("Old Root"), std::string::npos) << exiv2;
    }

    // Run again: nothing is left to change, so no file is touched.
    std::vector<fs::file_time_type> before;
    for (const auto& p : photos) before.push_back(fs::last_write_time(p.written));
    f.start(json::object());
    EXPECT_EQ(f.finished().written, photos.size());
    for (std::size_t i = 0; i < photos.size(); ++i) EXPECT_EQ(fs::last_write_time(photos[i].written), before[i]);
}

}  // namespace
