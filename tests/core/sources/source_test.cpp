/*
 * Checks how the kind of a photo source is read from an identifier or a stored text, how stored
 * texts are rewritten in the database, and how photo identifiers are built. The kind tests are
 * tables run through from_lr_id, from_kind and canonical_kind, where a text that matches nothing
 * gives Lightroom. The identifier tests put the hashed bytes together by hand and compare with the
 * b3sum program, so the expected digests do not come from the code under test.
 */
#include "core/sources/source.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/migrations/migrations.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

using quillo_core::source::canonical_kind;
using quillo_core::source::new_folder_lr_id;
using quillo_core::source::new_independent_lr_id;
using quillo_core::source::SourceKind;

TEST(SourceKind, FromLrIdReadsExactPrefixes) {
    struct Case {
        const char* id;
        SourceKind want;
    };
    // The two letters and the colon must match exactly, letter case included, and fp: with nothing
    // behind it is enough. Two prefixes, fp: and fs:, give Folder.
    const Case cases[] = {
        {"fp:", SourceKind::Folder},
        {"fp:0123", SourceKind::Folder},
        {"fs:/old/form", SourceKind::Folder},
        {"ap:ABC/L0/001", SourceKind::Apple},
        {"gp:x", SourceKind::Google},
        {"lc:x", SourceKind::LrCloud},
        {"if:x", SourceKind::Independent},
        {"vt:5B1C", SourceKind::Vantor},
        {"fp", SourceKind::Lightroom},
        {"", SourceKind::Lightroom},
        {"FP:abc", SourceKind::Lightroom},
        {"Vt:abc", SourceKind::Lightroom},
        {"8F2A11C4-3D59-4E10-9B7A-0C1D2E3F4A5B", SourceKind::Lightroom},
        {"fp-abc", SourceKind::Lightroom},
    };
    for (const Case& c : cases) EXPECT_EQ(SourceKind::from_lr_id(c.id), c.want) << '"' << c.id << '"';
}

TEST(SourceKind, FromKindTrimsUnicodeSpaceAndLowersAsciiOnly) {
    struct Case {
        const char* kind;
        SourceKind want;
    };
    // Trimming covers Unicode white space, lowering covers only A to Z. What is left has to equal
    // the text of a kind in full, so one extra letter or byte falls back to Lightroom.
    const Case cases[] = {
        {"folder", SourceKind::Folder},
        {"  folder\t\n", SourceKind::Folder},
        {"FOLDER", SourceKind::Folder},
        {"\u00A0Folder\u3000", SourceKind::Folder},  // no-break and ideographic spaces
        {"\u2028apple\u0085", SourceKind::Apple},
        {"Google", SourceKind::Google},
        {"LRCLOUD", SourceKind::LrCloud},
        {"independent", SourceKind::Independent},
        {"Vantor ", SourceKind::Vantor},
        {"lightroom", SourceKind::Lightroom},
        {"", SourceKind::Lightroom},
        {"folders", SourceKind::Lightroom},
        {"\uFF26older", SourceKind::Lightroom},  // full-width F is not a letter A-Z
        {"fol der", SourceKind::Lightroom},
        {"\u200Bfolder", SourceKind::Lightroom},  // zero-width space is not white space
        {"folder\xFF", SourceKind::Lightroom},  // invalid byte, kept
    };
    for (const Case& c : cases) EXPECT_EQ(SourceKind::from_kind(c.kind), c.want) << '"' << c.kind << '"';
}

TEST(SourceKind, CanonicalTextRoundTripsAndEveryReaderAgrees) {
    const std::array<std::pair<SourceKind, const char*>, 7> all = {{
        {SourceKind::Lightroom, "lightroom"},
        {SourceKind::Folder, "folder"},
        {SourceKind::Apple, "apple"},
        {SourceKind::Google, "google"},
        {SourceKind::LrCloud, "lrcloud"},
        {SourceKind::Independent, "independent"},
        {SourceKind::Vantor, "vantor"},
    }};
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& [kind, text] = all[i];
        // The array follows the numeric order of the kinds. Inserting a kind in the middle shifts
        // the numbers and fails here.
        EXPECT_EQ(static_cast<std::size_t>(kind.value), i);
        EXPECT_EQ(kind.text(), text);
        EXPECT_EQ(SourceKind::from_kind(kind.text()), kind);
    }
    EXPECT_EQ(canonical_kind(" Folder "), "folder");
    EXPECT_EQ(canonical_kind(""), "lightroom");
    EXPECT_EQ(canonical_kind("something else"), "lightroom");
    // Every stored text reads back to the same kind after canonicalisation.
    for (const char* raw : {" FOLDER", "Apple\n", "LrCloud", "x", ""})
        EXPECT_EQ(SourceKind::from_kind(canonical_kind(raw)), SourceKind::from_kind(raw)) << raw;
}

TEST(SourceKind, StoredKindsAreRewrittenToTheCanonicalText) {
    namespace db = quillo_core::db;
    quillo_test::MigratedDb mem;
    // A failure recorded while the database was being prepared would not stop this test by itself,
    // and the statements below need a working connection.
    ASSERT_FALSE(HasFailure());
    db::Connection& conn = mem.c;
    ASSERT_TRUE(conn.exec("INSERT INTO catalogs (name, kind) VALUES ('a', NULL), ('b', ' Folder'), "
                          "('c', 'folder'), ('d', 'LRCLOUD'), ('e', 'weird'), ('f', 'lightroom')"));
    const auto changed = quillo_core::source::normalize_catalog_kinds(conn);
    ASSERT_TRUE(changed) << changed.error().to_string();
    // Rows a, b, d and e change: NULL and the unknown text become lightroom, the other two are
    // trimmed or lowered. Rows c and f already hold the canonical text and are not counted.
    EXPECT_EQ(*changed, 4);
    auto rows = *(*conn.query("SELECT name, kind FROM catalogs ORDER BY name")).rows();
    std::vector<std::string> kinds;
    for (const auto& r : rows) kinds.push_back(r.str(0) + "=" + r.str(1));
    EXPECT_EQ(kinds, (std::vector<std::string>{"a=lightroom", "b=folder", "c=folder", "d=lrcloud", "e=lightroom",
                                               "f=lightroom"}));
    // A plain SQL comparison now agrees with from_kind.
    EXPECT_EQ(**conn.query_i64("SELECT count(*) FROM catalogs WHERE COALESCE(kind,'lightroom') = 'folder'"), 2);
    // A second run finds nothing left to rewrite.
    EXPECT_EQ(*quillo_core::source::normalize_catalog_kinds(conn), 0);
}

// ------------------------------------------------------------ identifiers

std::string le64(std::uint64_t v) {
    // Lowest byte first: 0x0102030405060708 becomes the bytes 08 07 06 05 04 03 02 01.
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

// The BLAKE3 digest of `bytes` as Debian's b3sum prints it; empty when b3sum
// is missing.
std::string b3sum_of(const quillo_test::TempDir& dir, const std::string& bytes) {
    const auto file = dir / "input.bin";
    {
        // The inner block closes the stream, which writes out its buffer before b3sum opens the
        // file.
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string cmd = "b3sum --no-names '" + file.string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(LrId, FolderAndIndependentIdsAgreeWithB3sum) {
    quillo_test::TempDir dir;
    // Empty input has a digest too, so an empty answer means that the program gave none. With CI
    // set that is a failure, elsewhere a skip.
    if (b3sum_of(dir, "").empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << "b3sum is missing";
        GTEST_SKIP() << "b3sum is missing";
    }
    struct Folder {
        std::string rel_dir, path;
        std::uint64_t ino, mtime, size;
    };
    const Folder folders[] = {
        {"", "/photos/IMG_0001.NEF", 0, 0, 0},
        {"2024/Kenya", "/Volumes/Safari/2024/Kenya/DSC_1234.JPG", 1234567, 1700000000, 24117248},
        {"été/øre", "/données/été/øre/crâne.cr3", 0xFFFFFFFFFFFFFFFFULL, 1, 0x0102030405060708ULL},
    };
    for (const Folder& f : folders) {
        // A NUL byte stands between the fields. It is added as a char, since a string literal
        // would end at the NUL and add nothing.
        const std::string bytes = f.rel_dir + '\0' + f.path + '\0' + le64(f.ino) + '\0' + le64(f.mtime) + '\0' +
                                  le64(f.size);
        const std::string id = new_folder_lr_id(f.rel_dir, f.path, f.ino, f.mtime, f.size);
        // Three characters of prefix and the 64 hex digits of a 32-byte digest.
        EXPECT_EQ(id.size(), 67u);
        EXPECT_EQ(id, "fp:" + b3sum_of(dir, bytes)) << f.path;
        EXPECT_EQ(SourceKind::from_lr_id(id), SourceKind::Folder);
    }
    struct Dropped {
        std::string path;
        std::uint64_t mtime, size;
    };
    const Dropped dropped[] = {{"/tmp/a.jpg", 0, 0}, {"/Users/me/Desktop/heron.heic", 1699999999, 3145728}};
    for (const Dropped& d : dropped) {
        const std::string bytes = d.path + '\0' + le64(d.mtime) + '\0' + le64(d.size);
        const std::string id = new_independent_lr_id(d.path, d.mtime, d.size);
        EXPECT_EQ(id, "if:" + b3sum_of(dir, bytes)) << d.path;
        EXPECT_EQ(SourceKind::from_lr_id(id), SourceKind::Independent);
    }
}

TEST(LrId, EveryInputCountsAndSeparatorsKeepFieldsApart) {
    const std::string base = new_folder_lr_id("a", "/r/a/x.jpg", 5, 6, 7);
    EXPECT_EQ(base, new_folder_lr_id("a", "/r/a/x.jpg", 5, 6, 7));
    // Entries two to six each change one field of base. The fields a, b and ab with an empty path
    // would hash the same bytes without separators. The independent id gets the folder prefix, so
    // it can differ only by its digest.
    std::set<std::string> ids = {
        base,
        new_folder_lr_id("b", "/r/a/x.jpg", 5, 6, 7),
        new_folder_lr_id("a", "/r/a/y.jpg", 5, 6, 7),
        new_folder_lr_id("a", "/r/a/x.jpg", 0, 6, 7),
        new_folder_lr_id("a", "/r/a/x.jpg", 5, 0, 7),
        new_folder_lr_id("a", "/r/a/x.jpg", 5, 6, 0),
        new_folder_lr_id("a", "b", 0, 0, 0),
        new_folder_lr_id("ab", "", 0, 0, 0),
        new_independent_lr_id("/r/a/x.jpg", 6, 7).replace(0, 3, "fp:"),
    };
    EXPECT_EQ(ids.size(), 9u);
    // Swapping mtime and size must change the id, so the position of a number counts and not just
    // its value.
    EXPECT_NE(new_independent_lr_id("/x", 1, 2), new_independent_lr_id("/x", 2, 1));
}

}  // namespace
