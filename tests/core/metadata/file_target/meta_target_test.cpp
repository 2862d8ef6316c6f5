/*
 * Checks where a photo's metadata goes: into an .xmp sidecar next to it, into the JPEG or PSD
 * itself, or nowhere. The decision table feeds a path, a source kind and a set of switches to
 * meta_destination(), and the kind test covers the rule that unknown kinds count as Lightroom. The
 * last test writes a real JPEG, lets exiftool add IPTC data and reads it back through the target.
 */
#include "core/metadata/file_target/meta_target.h"

#include <gtest/gtest.h>

#include "core/decode/image_source/fixtures.h"
#include "core/sources/source.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/support/test_support.h"

namespace {

namespace ms = quillo_core::metadata_sync;
using Kind = ms::MetaTarget::Kind;
namespace u = quillo_test::xmp_util;

TEST(MetaDestination, DecisionTable) {
    struct Case {
        const char* name;
        const char* path;
        const char* kind;
        ms::DestinationSwitches sw;
        // nullopt means that nothing may be written, which differs from a sidecar target. The path
        // in a target is the file to write: the image itself, or its name with the extension
        // replaced by .xmp.
        std::optional<ms::MetaTarget> want;
    };
    const ms::DestinationSwitches none{};
    const ms::DestinationSwitches jpeg_on{.jpeg_consent = true};
    const ms::DestinationSwitches psd_on{.psd_consent = true};
    const ms::DestinationSwitches lr_on{.lightroom_sidecar = true};
    const ms::DestinationSwitches all{true, true, true};
    // Without consent, a JPEG or PSD from "vantor" falls back to a sidecar, while one from a
    // folder or independent source gets no target. Extensions match in any letter case, as .JPG
    // and .PSB show, but kinds do not: "Folder" is treated as Lightroom and then needs the sidecar
    // switch.
    const Case cases[] = {
        {"empty path", "", "folder", all, std::nullopt},
        {"photos library", "/p/a.cr3", "apple", all, std::nullopt},
        {"google photos", "/p/a.cr3", "google", all, std::nullopt},
        {"lightroom cloud", "/p/a.cr3", "lrcloud", all, std::nullopt},
        {"folder raw", "/p/shot.CR3", "folder", none, ms::MetaTarget{Kind::Sidecar, "/p/shot.xmp"}},
        {"folder heic", "/p/shot.heic", "folder", all, ms::MetaTarget{Kind::Sidecar, "/p/shot.xmp"}},
        {"no extension", "/p/shot", "folder", none, ms::MetaTarget{Kind::Sidecar, "/p/shot.xmp"}},
        {"folder jpeg without consent", "/p/IMG_1.JPG", "folder", none, std::nullopt},
        {"folder jpeg with consent", "/p/IMG_1.JPG", "folder", jpeg_on, ms::MetaTarget{Kind::Jpeg, "/p/IMG_1.JPG"}},
        {"jfif is a jpeg", "/p/a.jfif", "independent", jpeg_on, ms::MetaTarget{Kind::Jpeg, "/p/a.jfif"}},
        {"psd consent does not open jpegs", "/p/IMG_1.jpg", "folder", psd_on, std::nullopt},
        {"companion jpeg without consent", "/p/IMG_1.JPG", "vantor", none,
         ms::MetaTarget{Kind::Sidecar, "/p/IMG_1.xmp"}},
        {"companion jpeg with consent", "/p/IMG_1.JPG", "vantor", jpeg_on,
         ms::MetaTarget{Kind::Jpeg, "/p/IMG_1.JPG"}},
        {"independent psb without consent", "/p/poster.PSB", "independent", none, std::nullopt},
        {"independent psb with consent", "/p/poster.PSB", "independent", psd_on,
         ms::MetaTarget{Kind::Psd, "/p/poster.PSB"}},
        {"companion psd without consent", "/p/a.psd", "vantor", none, ms::MetaTarget{Kind::Sidecar, "/p/a.xmp"}},
        {"lightroom without sidecar switch", "/p/a.cr3", "lightroom", ms::DestinationSwitches{true, true, false}, std::nullopt},
        {"lightroom with sidecar switch", "/p/a.cr3", "lightroom", lr_on, ms::MetaTarget{Kind::Sidecar, "/p/a.xmp"}},
        {"lightroom jpeg follows the consent rules", "/p/a.jpg", "lightroom", lr_on, std::nullopt},
        {"empty kind is lightroom", "/p/a.cr3", "", none, std::nullopt},
        {"kind compared exactly", "/p/a.cr3", "Folder", none, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ms::meta_destination(c.path, c.kind, c.sw), c.want) << c.name;
}

TEST(IsLightroomKind, OnlyTheSixOtherKindsAreNot) {
    for (const char* k : {"apple", "folder", "vantor", "google", "lrcloud", "independent"})
        EXPECT_FALSE(quillo_core::source::is_lightroom_kind(k)) << k;
    // Whatever is not exactly one of the six names counts as Lightroom, including the empty
    // string, a capital letter and a leading space.
    for (const char* k : {"lightroom", "", "Apple", " folder", "other"})
        EXPECT_TRUE(quillo_core::source::is_lightroom_kind(k)) << k;
}

TEST(MetaTargetIim, ReadsTheRecordExiftoolWrote) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/exiftool"}));
    quillo_test::TempDir tmp;
    const auto jpg = tmp / "a.jpg";
    const auto bytes = fixtures::encode_jpeg_solid(16, 16);
    // The temporary stream closes at the end of this statement, so exiftool later finds the
    // complete file.
    std::ofstream(jpg, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    const ms::MetaTarget target{Kind::Jpeg, jpg};
    // The same target is asked before and after exiftool runs, so iim() must look at the file when
    // called rather than when the target is made.
    EXPECT_FALSE(target.iim()) << "a JPEG without an IIM block";
    ASSERT_TRUE(u::exiftool_write(jpg, {"-IPTC:ObjectName=Heron at dawn", "-IPTC:Headline=Marsh",
                                        "-IPTC:Country-PrimaryLocationName=France"}));
    const auto iim = target.iim();
    ASSERT_TRUE(iim);
    EXPECT_EQ(iim->title, "Heron at dawn");
    EXPECT_EQ(iim->headline, "Marsh");
    EXPECT_EQ(iim->country, "France");

    // By now this file does hold IIM data, so the empty result comes from the kind alone. The
    // extra parentheses keep the commas inside the braces from splitting the macro argument.
    EXPECT_FALSE((ms::MetaTarget{Kind::Sidecar, jpg}.iim())) << "a sidecar carries no IIM";
    EXPECT_FALSE((ms::MetaTarget{Kind::Jpeg, tmp / "missing.jpg"}.iim()));
}

}  // namespace
