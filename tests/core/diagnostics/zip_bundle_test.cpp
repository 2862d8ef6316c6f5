// The diagnostics archive read back by unzip and by Python's zipfile: its
// entries, names, order, dates, method and permissions.
#include "core/diagnostics/zip_bundle.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace {

namespace dg = quillo_core::diagnostics;
using nlohmann::json;

// [name, date_time, compress_type, external_attr >> 16, has a ZIP64 record,
// data (its length from 1,000 bytes on)] of every member; the CRCs checked.
json read_back(const std::string& archive, const quillo_test::TempDir& dir) {
    // Both readers take a path, so the archive goes to disk; the first test later hands this same
    // path to unzip, after read_back has written it.
    const auto file = dir / "bundle.zip";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(file, std::ios::binary) << archive;
    // Extra fields are walked as a 16-bit id and a 16-bit length ahead of each body; id 1 is the
    // ZIP64 one. Latin-1 maps each byte to the code point of the same number, so bytes that are
    // not UTF-8 still pass through JSON.
    const char* script = R"(
import json, struct, sys, zipfile
def zip64(extra):
    i = 0
    while i + 4 <= len(extra):
        hid, n = struct.unpack('<HH', extra[i:i + 4])
        if hid == 1:
            return True
        i += 4 + n
    return False
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps([[i.filename, list(i.date_time), i.compress_type, i.external_attr >> 16, zip64(i.extra),
                   z.read(i).decode('latin-1') if i.file_size < 1000 else len(z.read(i))] for i in z.infolist()]))
)";
    auto out = quillo_test::command_output({"python3", "-c", script, file.string()});
    // A null value equals no expected array, so a script that failed shows up in the caller's
    // comparison, even for an empty archive.
    if (!out) return json();
    return json::parse(*out);
}

TEST(ZipBundle, EntriesReadBackWithFixedDatesAndModes) {
    quillo_test::TempDir dir;
    const std::string log(300'000, 'l');
    const std::vector<dg::ZipEntry> entries{
        {"quillo-app.log", log},
        {"../../etc/quillo-diagnostics.json", "{\n  \"a\": 1\n}"},
        {"empty.txt", ""},
        {"Café \"notes\".txt", std::string("\0\x01\xff", 3)},
    };
    auto zip = dg::zip_diagnostics(entries);
    ASSERT_TRUE(zip) << zip.error().to_string();
    EXPECT_LT(zip->size(), log.size() / 10);  // compressed
    EXPECT_EQ(zip->find("PK\x06\x06"), std::string::npos);  // no ZIP64 end record

    // Method 8 is deflate, 0100644 a regular file with rw-r--r--, and 1980 the first year a ZIP
    // date can hold. The byte 0xff comes back as U+00FF, which UTF-8 writes as c3 bf, so three
    // bytes in make four here.
    const json want = json::array({
        json::array({"quillo-app.log", {1980, 1, 1, 0, 0, 0}, 8, 0100644, false, log.size()}),
        json::array({"quillo-diagnostics.json", {1980, 1, 1, 0, 0, 0}, 8, 0100644, false, "{\n  \"a\": 1\n}"}),
        json::array({"empty.txt", {1980, 1, 1, 0, 0, 0}, 8, 0100644, false, ""}),
        json::array({"Café notes.txt", {1980, 1, 1, 0, 0, 0}, 8, 0100644, false, std::string("\0\x01\xc3\xbf", 4)}),
    });
    EXPECT_EQ(read_back(*zip, dir), want);
    EXPECT_TRUE(quillo_test::command_output({"unzip", "-tq", (dir / "bundle.zip").string()}));
}

TEST(ZipBundle, EmptyListIsAnEmptyArchive) {
    quillo_test::TempDir dir;
    auto zip = dg::zip_diagnostics({});
    ASSERT_TRUE(zip);
    EXPECT_EQ(read_back(*zip, dir), json::array());
}

// The folder parts are cut at '/' and at '\' alike, which leaves shot.png twice; the call then
// returns an error and no archive.
TEST(ZipBundle, NamesEqualAfterSanitisingFailTheWhole) {
    const std::vector<dg::ZipEntry> entries{{"a/shot.png", "1"}, {"b\\shot.png", "2"}};
    auto zip = dg::zip_diagnostics(entries);
    ASSERT_FALSE(zip);
    EXPECT_NE(zip.error().to_string().find("Duplicate filename"), std::string::npos) << zip.error().to_string();
    EXPECT_EQ(zip.error().code(), "io");
}

}  // namespace

// The home folder is written as ~ where it stands as a folder; a longer
// name that starts like it, or text around it, is kept.
TEST(ReportPaths, HomeFolderIsWrittenAsTilde) {
    // In these rows '/', a quote and ':' end the folder name, while a letter, '.' or '-' carries
    // it on. A slash at the end of home makes no difference, and a home of "/" or "" replaces
    // nothing.
    const struct {
        const char* text;
        const char* home;
        const char* want;
    } rows[] = {
        {"/home/ann/.local/share/quillo/thumbnails", "/home/ann", "~/.local/share/quillo/thumbnails"},
        {R"({"thumbnailsDir": "/home/ann/q", "home": "/home/ann"})", "/home/ann", R"({"thumbnailsDir": "~/q", "home": "~"})"},
        {"/home/anna/q and /home/ann.bak and /home/ann-x", "/home/ann", "/home/anna/q and /home/ann.bak and /home/ann-x"},
        {"a /home/ann/x\nb /home/ann:c", "/home/ann/", "a ~/x\nb ~:c"},
        {"/home/zoé/q /home/zoéa", "/home/zoé", "~/q /home/zoéa"},
        {"/etc/passwd", "/", "/etc/passwd"},
        {"/x", "", "/x"},
        {"", "/home/ann", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(dg::with_home_as_tilde(r.text, r.home), r.want) << r.text;
}
