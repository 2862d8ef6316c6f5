/*
 * Checks the reader of PhotoLab sidecars from the bottom up: finding the root table, splitting a
 * table into entries, unquoting text, then building variants, fields and ratings from the items,
 * and last choosing the file on disk. Sidecar texts are built by small helpers whose line breaks
 * matter, because the reader expects one entry per line. Two notions of the latest item run
 * through the tests: read_info considers items with a usable Uuid, while read_fields takes the
 * newest item even without one.
 */
#include "core/sources/dop.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace dop = quillo_core::dop;
namespace fs = std::filesystem;

namespace {

// A sidecar in the layout PhotoLab writes: one entry per line, tab
// indents, and a table's closing brace with its comma on the next line.
const std::string kSidecar = R"(Sidecar = {
	Date = "2024-05-02T10:11:12Z",
	Software = "DxO PhotoLab 7.1.0",
	Source = {
		CafId = "C0001",
		Items = {
			{
				CreationDate = "2024-05-01T08:00:00Z",
				IPTC = {
					contentDescription = "  A heron at dawn ",
					imageCountry = "France",
					statusTitle = "",
				}
				,
				Keywords = {
					{
						"Animals",
						"Birds",
						"Heron",
					}
					,
					{
					}
					,
					"Loose keyword",
				}
				,
				ModificationDate = "2024-05-01T09:00:00Z",
				Orientation = 6,
				Rating = 3,
				Settings = {
					Base = {
						CropActive = true,
						CropRect = {
							0.1,
							0.2,
							0.5,
							0.6,
						}
						,
					}
					,
					Overrides = {
					}
					,
				}
				,
				Uuid = "AAAA-1",
			}
			,
			{
				CreationDate = "2024-05-01T08:30:00Z",
				GPSLatitude = 48.85,
				GPSLongitude = -2.35,
				ModificationDate = "2024-05-01T10:00:00Z",
				Rotation = -90,
				Uuid = "BBBB-2",
			}
			,
		}
		,
	}
	,
}
)";

// The items text must end in a line break, as item() makes it do, so that the closing brace starts
// its own line.
std::string sidecar_with_items(const std::string& items) {
    return "Sidecar = {\n\tSource = {\n\t\tItems = {\n" + items + "\t\t},\n\t},\n}\n";
}

// Here the comma follows the closing brace directly, unlike in kSidecar, so both layouts get read.
// The body has to bring its own line breaks.
std::string item(const std::string& body) { return "\t\t\t{\n" + body + "\t\t\t},\n"; }

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// next read. Existing content is replaced, and binary mode keeps line ends and invalid bytes as
// given.
void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(DopGrammar, RealLayoutKeepsItemsAndKeywords) {
    const auto info = dop::read_info(kSidecar);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->photolab_major, 7u);
    ASSERT_EQ(info->variants.size(), 2u);
    const auto& a = info->variants[0];
    EXPECT_EQ(a.uuid, "AAAA-1");
    EXPECT_EQ(a.orientation, 6);
    EXPECT_TRUE(a.has_crop);
    EXPECT_EQ(a.crop, (std::array<double, 4>{0.1, 0.2, 0.5, 0.6}));
    EXPECT_EQ(a.creation_date, "2024-05-01T08:00:00Z");
    EXPECT_EQ(info->variants[1].orientation, 8);  // Rotation -90
    EXPECT_FALSE(info->variants[1].has_crop);
    // The second item was modified at 10:00, the first at 09:00.
    EXPECT_EQ(info->latest_variant().uuid, "BBBB-2");

    // The latest item is the second: GPS but no IPTC or keywords.
    const auto fields = dop::read_fields(kSidecar);
    ASSERT_TRUE(fields);
    ASSERT_TRUE(fields->gps);
    EXPECT_DOUBLE_EQ(fields->gps->first, 48.85);
    EXPECT_DOUBLE_EQ(fields->gps->second, -2.35);
    EXPECT_TRUE(fields->keywords.empty());

    // Make the first item the latest: its IPTC and keyword paths are read.
    std::string older = kSidecar;
    // The replaced date occurs once, in the second item, and is 20 characters long. Moving it to
    // April leaves the first item's 1 May as the newest.
    older.replace(older.find("2024-05-01T10:00:00Z"), 20, "2024-04-01T10:00:00Z");
    const auto f2 = dop::read_fields(older);
    ASSERT_TRUE(f2);
    EXPECT_EQ(f2->description, "A heron at dawn");
    EXPECT_EQ(f2->country, "France");
    EXPECT_FALSE(f2->title);  // empty text
    EXPECT_FALSE(f2->headline);
    ASSERT_EQ(f2->keywords.size(), 1u);  // empty path dropped, loose keyword ignored
    EXPECT_EQ(f2->keywords[0], (std::vector<std::string>{"Animals", "Birds", "Heron"}));
    EXPECT_FALSE(f2->gps);
    EXPECT_EQ(dop::read_info(older)->latest_variant().uuid, "AAAA-1");
}

TEST(DopGrammar, RootTable) {
    struct Case {
        const char* name;
        std::string text;
        bool found;
    };
    // Blank lines and comment lines may stand before and inside the opening, but any other text in
    // front, even a byte-order mark, means there is no root.
    const Case cases[] = {
        {"plain", "Sidecar = {\n}", true},
        {"comments and blanks", "-- made by hand\n\n  Sidecar\n=\n-- x\n{}", true},
        {"other root", "Other = {\n}", false},
        {"byte-order mark", "\xEF\xBB\xBFSidecar = {\n}", false},
        {"text before", "x Sidecar = {\n}", false},
        {"no brace", "Sidecar = 1", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dop::root_open(c.text).has_value(), c.found) << c.name;
    // An empty root: no items.
    EXPECT_FALSE(dop::read_info("Sidecar = {}"));
    EXPECT_FALSE(dop::read_fields("Sidecar = {}"));
    // The root is found, yet without Source and Items there is no list to return, which differs
    // from an empty list.
    EXPECT_EQ(dop::item_opens("Sidecar = {}"), std::nullopt);
}

TEST(DopGrammar, TableReadability) {
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::vector<std::string>> keys;  // "" for an unkeyed entry; nullopt: unreadable
    };
    using K = std::vector<std::string>;
    // Braces and quotes inside comments count when the end of the table is sought, though a
    // comment line makes no entry. So "-- }" closes the table before B, and the apostrophe in
    // "it's" opens a quote that never ends. A comma on its own line counts as an unkeyed entry,
    // which is why one nested table followed by K gives two empty keys. Callers that count or
    // index entries must allow for that.
    const Case cases[] = {
        {"tabs", "{\n\tA = 1,\n\tB = \"x\",\n}", K{"A", "B"}},
        {"spaces, no commas", "{\n  A = 1\n  B = {\n  }\n}", K{"A", "B"}},
        {"crlf", "{\r\n\tA = 1,\r\n\tB = 2\r\n}", K{"A", "B"}},
        {"empty", "{}", K{}},
        {"comment line", "{\n\tA = 1,\n\t-- note\n\tB = 2,\n}", K{"A", "B"}},
        {"brace in a comment ends the table early", "{\n\tA = 1,\n\t-- }\n\tB = 2,\n}", K{"A"}},
        {"apostrophe in a comment", "{\n\tA = 1,\n\t-- it's\n\tB = 2,\n}", std::nullopt},
        {"first entry on the brace's line", "{ A = 1,\n}", std::nullopt},
        {"two entries on one line", "{\n\tA = 1, B = 2,\n}", std::nullopt},
        {"one-line table value is still one entry", "{\n\tR = { 1, 2 },\n}", K{"R"}},
        {"quoted text over a line break", "{\n\tA = \"x\ny\",\n}", std::nullopt},
        {"unclosed", "{\n\tA = 1,\n", std::nullopt},
        {"comma on its own line", "{\n\t{\n\t}\n\t,\n\tK = 1,\n}", K{"", "", "K"}},
        {"bracketed key is unkeyed", "{\n\t[\"a\"] = 1,\n}", K{""}},
        {"identifier without =", "{\n\ttrue,\n}", K{""}},
        {"stray closing brace", "{\n\t-- {\n\t}\n\tA = 1,\n}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto t = dop::entries(c.table, 0);
        // An unreadable table must yield nothing at all, not the entries read up to the bad line.
        // The assertion also guards the dereference of keys below.
        ASSERT_EQ(t.has_value(), c.keys.has_value()) << c.name;
        if (!t) continue;
        std::vector<std::string> keys;
        for (const auto& e : t->entries) keys.push_back(e.key.value_or(""));
        EXPECT_EQ(keys, *c.keys) << c.name;
    }
    // Value ranges: quoted with quotes, table through its brace, bare to the
    // terminator with trailing blanks.
    const std::string text = "{\n\tA = \"q\",\n\tB = {\n\t},\n\tC = 7  ,\n}";
    const auto t = dop::entries(text, 0);
    ASSERT_TRUE(t);
    // Ranges are offsets into the full text with the end excluded, so they stay valid only
    // together with the text they were read from.
    const auto sub = [&](std::size_t i) {
        const auto r = t->entries[i].value;
        return text.substr(r.begin, r.end - r.begin);
    };
    EXPECT_EQ(sub(0), "\"q\"");
    EXPECT_EQ(sub(1), "{\n\t}");
    EXPECT_EQ(sub(2), "7  ");
    // The raw range keeps the blanks before the comma; scalar() is what drops them.
    EXPECT_EQ(dop::scalar(text, t->entries[2].value), "7");
    // close is the offset of the closing brace itself, not the one after it.
    EXPECT_EQ(t->close, text.size() - 1);
}

TEST(DopGrammar, Unquote) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // The first and last characters are taken off before escapes are resolved. A lone quote can't
    // serve as both, so it gives nothing, and in the "end" case the final quote is removed first,
    // which leaves a backslash with nothing to escape. Invalid UTF-8 is refused as a whole.
    const Case cases[] = {
        {"\"\"", ""},
        {"\"", std::nullopt},
        {"\"a\\tb\"", "a\tb"},
        {"\"a\\nb\\rc\"", "a\nb\rc"},
        {"\"a\\\\b\"", "a\\b"},
        {"\"say \\\"hi\\\"\"", "say \"hi\""},
        {"'it\\'s'", "it's"},
        {"\"end\\\"", "end\\"},  // backslash last: kept
        {"\"\xFF\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dop::lua_unquote(c.in), c.out) << c.in;
}

TEST(DopVariants, OrientationAndCrop) {
    struct Case {
        const char* name;
        std::string body;
        std::uint16_t orientation;
        bool has_crop;
    };
    // Left open on purpose: Settings still lacks its closing brace, which the one case that uses
    // this text adds together with the comma line.
    const std::string crop = "\t\t\t\tSettings = {\n\t\t\t\t\tBase = {\n\t\t\t\t\t\tCropRect = {\n"
                             "\t\t\t\t\t\t\t0.25,\n\t\t\t\t\t\t\t0.25,\n\t\t\t\t\t\t\t0.5,\n\t\t\t\t\t\t\t0.5,\n"
                             "\t\t\t\t\t\t}\n\t\t\t\t\t\t,\n\t\t\t\t\t}\n\t\t\t\t\t,\n";
    // base_extra goes before CropRect inside Base, and overrides fills a table beside Base. Both
    // must be whole lines or empty.
    const auto rect = [](const std::string& nums, const std::string& base_extra,
                         const std::string& overrides) {
        return "\t\t\t\tSettings = {\n\t\t\t\t\tBase = {\n" + base_extra + "\t\t\t\t\t\tCropRect = {\n" + nums +
               "\t\t\t\t\t\t},\n\t\t\t\t\t},\n\t\t\t\t\tOverrides = {\n" + overrides + "\t\t\t\t\t},\n\t\t\t\t},\n";
    };
    // Left, top, width and height as fractions of the frame; the zero-height case below shows that
    // the fourth number is a size, not an edge.
    const std::string quarter = "\t\t\t\t\t\t\t0.25,\n\t\t\t\t\t\t\t0.25,\n\t\t\t\t\t\t\t0.5,\n\t\t\t\t\t\t\t0.5,\n";
    // An Orientation of 0 settles the matter as 1 even beside Rotation 90, while -1 counts as
    // absent and lets Rotation decide. Rotation is taken modulo 360: 450 becomes 90 and gives 6,
    // -90 becomes 270 and gives 8, and 45 fits no quarter turn and gives 1. A crop needs exactly
    // four numbers, a real area and less than the full frame. It is on unless a bare false says
    // otherwise, and Overrides goes before Base.
    const Case cases[] = {
        {"orientation 6", "\t\t\t\tOrientation = 6,\n", 6, false},
        {"orientation +3", "\t\t\t\tOrientation = +3,\n", 3, false},
        {"orientation 0 ignores rotation", "\t\t\t\tOrientation = 0,\n\t\t\t\tRotation = 90,\n", 1, false},
        {"orientation 9", "\t\t\t\tOrientation = 9,\n", 1, false},
        {"orientation -1 falls to rotation -90", "\t\t\t\tOrientation = -1,\n\t\t\t\tRotation = -90,\n", 8, false},
        {"rotation 450", "\t\t\t\tRotation = 450,\n", 6, false},
        {"rotation 180", "\t\t\t\tRotation = 180,\n", 3, false},
        {"rotation 45", "\t\t\t\tRotation = 45,\n", 1, false},
        {"quoted orientation", "\t\t\t\tOrientation = \"6\",\n", 1, false},
        {"crop in base", rect(quarter, "", ""), 1, true},
        {"crop with closing-brace comma lines", crop + "\t\t\t\t}\n\t\t\t\t,\n", 1, true},
        {"overrides switch the crop off",
         rect(quarter, "\t\t\t\t\t\tCropActive = true,\n", "\t\t\t\t\t\tCropActive = false,\n"), 1, false},
        {"quoted false leaves it on", rect(quarter, "\t\t\t\t\t\tCropActive = \"false\",\n", ""), 1, true},
        {"whole frame",
         rect("\t\t\t\t\t\t\t0,\n\t\t\t\t\t\t\t0,\n\t\t\t\t\t\t\t1,\n\t\t\t\t\t\t\t1,\n", "", ""), 1, false},
        {"zero height",
         rect("\t\t\t\t\t\t\t0.1,\n\t\t\t\t\t\t\t0.1,\n\t\t\t\t\t\t\t0.5,\n\t\t\t\t\t\t\t0,\n", "", ""), 1, false},
        {"five numbers", rect(quarter + "\t\t\t\t\t\t\t0.5,\n", "", ""), 1, false},
        {"a non-numeric entry is skipped", rect(quarter + "\t\t\t\t\t\t\tx,\n", "", ""), 1, true},
        {"one-line rect is unreadable",
         "\t\t\t\tSettings = {\n\t\t\t\t\tBase = {\n\t\t\t\t\t\tCropRect = { 0.1, 0.1, 0.5, 0.5 },\n"
         "\t\t\t\t\t},\n\t\t\t\t},\n",
         1, false},
    };
    for (const auto& c : cases) {
        // The Uuid is what makes the item a variant; without it read_info would return nothing and
        // no case could be judged.
        const auto text = sidecar_with_items(item("\t\t\t\tUuid = \"U\",\n" + c.body));
        const auto info = dop::read_info(text);
        ASSERT_TRUE(info) << c.name;
        // Index 0 is valid because read_info returns nothing rather than a result with no
        // variants.
        EXPECT_EQ(info->variants[0].orientation, c.orientation) << c.name;
        EXPECT_EQ(info->variants[0].has_crop, c.has_crop) << c.name;
    }
    // The crop numbers come from Overrides when it has a CropRect.
    const auto text = sidecar_with_items(item(
        "\t\t\t\tUuid = \"U\",\n" +
        rect(quarter, "", "\t\t\t\t\t\tCropRect = {\n\t\t\t\t\t\t\t0.1,\n\t\t\t\t\t\t\t0.2,\n\t\t\t\t\t\t\t0.3,\n"
                          "\t\t\t\t\t\t\t0.4,\n\t\t\t\t\t\t},\n")));
    // Base has a valid rectangle too, so these numbers show that the one in Overrides replaces it.
    EXPECT_EQ(dop::read_info(text)->variants[0].crop, (std::array<double, 4>{0.1, 0.2, 0.3, 0.4}));
}

TEST(DopVariants, LatestAndItemsThatAreNoVariant) {
    // A null argument leaves the line out, while "" writes an empty text; the cases below need
    // both.
    const auto v = [](const char* uuid, const char* created, const char* modified) {
        std::string body;
        if (uuid) body += std::string("\t\t\t\tUuid = \"") + uuid + "\",\n";
        if (created) body += std::string("\t\t\t\tCreationDate = \"") + created + "\",\n";
        if (modified) body += std::string("\t\t\t\tModificationDate = \"") + modified + "\",\n";
        return item(body);
    };
    struct Case {
        const char* name;
        std::string items;
        const char* latest;
    };
    // Items compare by modification date, then by creation date, then by position in the file.
    // Dates compare as plain text, so "2024-02-01T" is greater than "2024-02-01". A stands first
    // in the file, so wherever A wins, the dates decided and not the position.
    const Case cases[] = {
        {"equal modification, greater creation wins",
         v("A", "2024-01-02", "2024-02-01") + v("B", "2024-01-01", "2024-02-01"), "A"},
        {"full tie: later in file", v("A", "2024-01-01", "2024-02-01") + v("B", "2024-01-01", "2024-02-01"), "B"},
        {"missing modification loses", v("A", "2024-01-01", "2024-02-01") + v("B", "2025-01-01", nullptr), "A"},
        {"prefix is smaller", v("A", "", "2024-02-01T") + v("B", "", "2024-02-01"), "A"},
    };
    for (const auto& c : cases) {
        const auto info = dop::read_info(sidecar_with_items(c.items));
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->latest_variant().uuid, c.latest) << c.name;
    }

    // The latest item has no Uuid: it is no variant, yet its fields and
    // rating are the ones read.
    const std::string text = sidecar_with_items(
        v("A", "2024-01-01", "2024-01-01") +
        item("\t\t\t\tModificationDate = \"2025-01-01\",\n\t\t\t\tRating = 4,\n"
             "\t\t\t\tIPTC = {\n\t\t\t\t\timageCountry = \"Kenya\",\n\t\t\t\t},\n"));
    const auto info = dop::read_info(text);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->variants.size(), 1u);
    // The other item is newer but can't be chosen here, since it isn't in the variant list.
    EXPECT_EQ(info->latest_variant().uuid, "A");
    EXPECT_EQ(dop::read_fields(text)->country, "Kenya");
    // Items without a usable Uuid are no variants.
    EXPECT_FALSE(dop::read_info(sidecar_with_items(v("", "1", "1"))));
    EXPECT_FALSE(dop::read_info(sidecar_with_items(v(nullptr, "1", "1"))));
    // A bare word is not a quoted text, so it gives no Uuid.
    EXPECT_FALSE(dop::read_info(sidecar_with_items(item("\t\t\t\tUuid = U,\n"))));
}

TEST(DopFields, UnreadableTablesSpoilOnlyWhatNeedsThem) {
    // The bad tables below open with an entry on the brace's own line, which makes a table
    // unreadable even though it is valid Lua.
    const std::string head = "\t\t\t\tUuid = \"U\",\n";
    // An unreadable IPTC or keyword table makes the whole field set nothing;
    // an unreadable Settings only removes the crop.
    const auto bad_iptc = sidecar_with_items(item(head + "\t\t\t\tIPTC = { imageCountry = \"x\" },\n"));
    EXPECT_FALSE(dop::read_fields(bad_iptc));
    // The keyword list itself is readable; one unreadable path inside it is enough to lose the
    // whole field set, the other keywords included.
    const auto bad_kw =
        sidecar_with_items(item(head + "\t\t\t\tKeywords = {\n\t\t\t\t\t{ \"a\", \"b\" },\n\t\t\t\t},\n"));
    EXPECT_FALSE(dop::read_fields(bad_kw));
    const auto bad_settings = sidecar_with_items(item(head + "\t\t\t\tSettings = { Base = 1 },\n"));
    ASSERT_TRUE(dop::read_info(bad_settings));
    EXPECT_FALSE(dop::read_info(bad_settings)->variants[0].has_crop);
    // An unreadable item is skipped by read_info.
    const auto one_bad_item = sidecar_with_items(item(head) + "\t\t\t{ Uuid = \"X\",\n\t\t\t},\n");
    ASSERT_TRUE(dop::read_info(one_bad_item));
    EXPECT_EQ(dop::read_info(one_bad_item)->variants.size(), 1u);

    // GPS needs both bare numbers.
    EXPECT_FALSE(dop::read_fields(sidecar_with_items(item(head + "\t\t\t\tGPSLatitude = 1.5,\n")))->gps);
    // The longitude is fine, but a quoted latitude is no number, and half a position is dropped.
    EXPECT_FALSE(dop::read_fields(sidecar_with_items(
                                      item(head + "\t\t\t\tGPSLatitude = \"1.5\",\n\t\t\t\tGPSLongitude = 2,\n")))
                     ->gps);
}

TEST(DopFields, PhotolabMajor) {
    struct Case {
        std::string software;
        std::optional<std::uint32_t> major;
    };
    // The product prefix is stripped as often as it repeats, then blanks, and the digits that
    // follow are the version. "PhotoLab 8" lacks the full prefix and so doesn't start with a
    // digit. 99999999999 exceeds 32 bits and gives nothing instead of a wrapped number. A bare 8
    // fails because the entry must be quoted.
    const Case cases[] = {
        {"\"DxO PhotoLab 7.1.0\"", 7u},
        {"\"DxO PhotoLabDxO PhotoLab 11\"", 11u},
        {"\"DxO PhotoLab\"", std::nullopt},
        {"\" 8 beta\"", 8u},
        {"\"PhotoLab 8\"", std::nullopt},
        {"\"DxO PhotoLab 99999999999\"", std::nullopt},
        {"8", std::nullopt},  // bare
    };
    for (const auto& c : cases) {
        // Written out here because sidecar_with_items has no room for an entry beside Source.
        const auto text = "Sidecar = {\n\tSoftware = " + c.software +
                          ",\n\tSource = {\n\t\tItems = {\n\t\t\t{\n\t\t\t\tUuid = \"U\",\n\t\t\t},\n\t\t},\n\t},\n}\n";
        const auto info = dop::read_info(text);
        // An unreadable version leaves the major number empty but must not cost the variants.
        ASSERT_TRUE(info) << c.software;
        EXPECT_EQ(info->photolab_major, c.major) << c.software;
    }
}

TEST(DopFiles, CandidatesAndFallbacks) {
    quillo_test::TempDir dir;
    EXPECT_EQ(dop::dop_paths("/p/IMG_1.NEF"), (std::vector<fs::path>{"/p/IMG_1.NEF.dop", "/p/IMG_1.dop"}));
    // Without an extension the full name and the stem lead to the same path, which is listed once.
    EXPECT_EQ(dop::dop_paths("/p/IMG_1"), (std::vector<fs::path>{"/p/IMG_1.dop"}));
    // The byte FF is no UTF-8, so the stem is rebuilt with the replacement character U+FFFD, bytes
    // EF BF BD.
    EXPECT_EQ(dop::dop_paths("/p/\xFFx.jpg")[1], fs::path("/p/\xEF\xBF\xBDx.dop"));

    const auto photo = dir / "IMG_1.NEF";
    const auto whole = dir / "IMG_1.NEF.dop";
    const auto by_stem = dir / "IMG_1.dop";
    EXPECT_FALSE(dop::find_dop(photo));
    EXPECT_FALSE(dop::read_rating(photo));

    // The same word serves as Uuid and as title, so readers of variants and readers of fields both
    // reveal which file they used.
    const auto with = [](const char* uuid, int rating) {
        return sidecar_with_items(item(std::string("\t\t\t\tUuid = \"") + uuid + "\",\n\t\t\t\tRating = " +
                                       std::to_string(rating) + ",\n\t\t\t\tIPTC = {\n\t\t\t\t\tstatusTitle = \"" +
                                       uuid + "\",\n\t\t\t\t},\n"));
    };
    // The stem file is written first and alone, to show that it is found; once the file with the
    // full name exists too, that one must win.
    write(by_stem, with("STEM", 2));
    EXPECT_EQ(dop::find_dop(photo), by_stem);
    write(whole, with("WHOLE", 4));
    EXPECT_EQ(dop::find_dop(photo), whole);
    EXPECT_EQ(dop::read_info_file(photo)->variants[0].uuid, "WHOLE");
    EXPECT_EQ(dop::read_file(photo)->title, "WHOLE");
    EXPECT_EQ(dop::read_rating(photo), 4u);

    // The first candidate is not UTF-8: read_info_file stops there, the
    // others go on to the second.
    write(whole, "Sidecar = {\n\tX = \"\xFF\",\n}\n");
    EXPECT_FALSE(dop::read_info_file(photo));
    EXPECT_EQ(dop::read_file(photo)->title, "STEM");
    EXPECT_EQ(dop::read_rating(photo), 2u);

    // A directory or a FIFO named like a sidecar is no sidecar and never blocks.
    fs::remove(whole);
    fs::create_directory(whole);
    EXPECT_EQ(dop::find_dop(photo), by_stem);
    fs::remove(whole);
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a reader that
    // opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(whole.c_str(), 0600), 0);
    EXPECT_EQ(dop::read_rating(photo), 2u);
}

TEST(DopFiles, Rating) {
    quillo_test::TempDir dir;
    const auto photo = dir / "a.jpg";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint32_t> rating;
    };
    const auto rated = [](const std::string& value) {
        return sidecar_with_items(item("\t\t\t\tUuid = \"U\",\n\t\t\t\tRating = " + value + ",\n"));
    };
    // The rating of the newest item is tried first, and a scan of the whole text for the word, in
    // any case, is the fallback. "2 -- two stars" is no number as an entry value, but the scan
    // stops after the digit and finds 2. Values of 7 and 9 are capped at 5, while 101 is refused
    // on both ways. The scan moves past a word without a usable number and tries the next one.
    const Case cases[] = {
        {"three", rated("3"), 3u},
        {"seven caps at five", rated("7"), 5u},
        {"zero", rated("0"), 0u},
        {"101 falls to the scan, which fails too", rated("101"), std::nullopt},
        {"-1 falls to the scan", rated("-1"), std::nullopt},
        {"comment after the value: the scan finds it", rated("2 -- two stars"), 2u},
        {"empty root, text elsewhere", "Sidecar = {}\n-- rating: 4\n", 4u},
        {"not a sidecar at all", "My Rating = 9", 5u},
        {"scan skips unusable occurrences", "rating = x\nRATING: -\nrating=1", 1u},
        {"nothing", "Sidecar = {}", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same sidecar, so no text from the case before can supply a
        // rating.
        write(dir / "a.jpg.dop", c.text);
        EXPECT_EQ(dop::read_rating(photo), c.rating) << c.name;
    }
}
