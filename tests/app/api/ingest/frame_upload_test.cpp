// Reading a pushed frame's form: the `meta` records, their text encodings,
// repeated and unknown parts, and forms cut off by the size limit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/ingest/frame_upload.h"

namespace {

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::v1_ingest;

// Held without the two dashes that open a delimiter line: form() adds them, and the reader gets
// the bare value. Both must use this one constant or no part would be found.
const std::string kBoundary = "------------------------d74496d66958873e";

// The constructor lets a test write a part as {name, data} or {name, data, type}.
struct Part {
    Part(std::string n, std::string d, std::string type = {})
        : name(std::move(n)), data(std::move(d)), content_type(std::move(type)) {}
    std::string name;
    std::string data;
    std::string content_type;  // empty: none, as curl sends a plain field
};

// A body laid out as `curl -F` lays it out.
std::string form(const std::vector<Part>& parts, bool close = true) {
    std::string b;
    for (const auto& p : parts) {
        b += "--" + kBoundary + "\r\n";
        b += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        // Only the exact name "image" gets a filename, so a part named "Image" goes out as a plain
        // field.
        if (p.name == "image") b += "; filename=\"f.jpg\"";
        b += "\r\n";
        if (!p.content_type.empty()) b += "Content-Type: " + p.content_type + "\r\n";
        // The first line break ends the headers with a blank line. The one after the data belongs
        // to the next delimiter, so the reader must not count it as data.
        b += "\r\n" + p.data + "\r\n";
    }
    // With close off, no delimiter follows the last part, which leaves that part unfinished even
    // before a test cuts bytes from the end.
    if (close) b += "--" + kBoundary + "--\r\n";
    return b;
}

// Callers pass temporary bodies and look at the result afterwards, so the returned FrameUpload
// must hold its own image and meta and not point into body.
std::expected<FrameUpload, Response> read(const std::string& body) {
    MultipartReader reader(body, kBoundary);
    return read_frame_parts(reader);
}

// The error reply's code and message.
std::pair<std::string, std::string> error_of(const Response& r) {
    const auto j = nlohmann::json::parse(r.body);
    // Checked here so that each refusal read through this helper is also held to null details.
    EXPECT_TRUE(j["error"]["details"].is_null());
    return {j["error"]["code"].get<std::string>(), j["error"]["message"].get<std::string>()};
}

// The data itself holds a line break and two dashes, so a reader that stops at "\r\n--" without
// comparing the whole boundary would cut the image short.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg bytes\r\n--not a boundary";

TEST(FrameUpload, ImageOnlyGivesAnEmptyMetaWithBothFlagsOff) {
    auto up = read(form({{"image", kJpeg, "image/jpeg"}}));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->image, kJpeg);
    EXPECT_FALSE(up->meta.host.kind);
    EXPECT_FALSE(up->meta.run_id);
    // edited is false only because there is no meta part at all. A meta that leaves the key out
    // gives true, as DefaultsAndIgnoredKeys checks.
    EXPECT_FALSE(up->meta.edited);
    EXPECT_FALSE(up->meta.force);
}

TEST(FrameUpload, FullMetaReadsEveryRecord) {
    // The "unknown" key inside host checks that unknown keys are passed over in nested records
    // too.
    const std::string meta = R"({
        "run_id": "0123456789abcdef", "photo_id": "vt:x", "vantor_ref": "r", "basis": "master",
        "render_sig": "s1", "render_sig_kind": "lr_develop", "force": true, "edited": false,
        "geometry": {"crop": "0.1:0.2:0.5:0.25", "rotation": 90, "straighten": 1.5},
        "host": {"kind": "folder", "catalog": "c", "catalog_path": "/p", "external_id": "e",
                 "vantor_source_uuid": "u", "label": "L", "unknown": [1]},
        "master": {"path": "/p/a.jpg", "size": 9007199254740993, "ino": 7, "mtime": -5, "width": 6000, "height": 4000},
        "metadata": {"lat": 45.5, "lon": -3, "captured_at": "2024-05-01T10:00:00", "rating": 4,
                     "color_label": "red", "camera_make": "M", "camera_model": "X", "lens": "L"}})";
    auto up = read(form({{"meta", meta, "application/json"}, {"image", kJpeg}}));
    ASSERT_TRUE(up) << up.error().body;
    const auto& m = up->meta;
    EXPECT_EQ(m.run_id, "0123456789abcdef");
    EXPECT_EQ(m.photo_id, "vt:x");
    EXPECT_EQ(m.host.kind, HostKind::folder);
    EXPECT_EQ(m.host.label, "L");
    // The value is 2 to the power 53 plus 1; read by way of a double it would come back as
    // 9007199254740992.
    EXPECT_EQ(m.master.size, 9007199254740993LL);  // beyond a double's integers
    EXPECT_EQ(m.master.mtime, -5);
    // The JSON has the integer -3: a coordinate may be written without a fraction, whereas
    // master.size may not be written with one.
    EXPECT_EQ(m.metadata.lon, -3.0);
    EXPECT_EQ(m.metadata.rating, 4);
    EXPECT_TRUE(m.force);
    EXPECT_FALSE(m.edited);
    ASSERT_TRUE(m.geometry);
    // The crop text is x:y:w:h, so 0.1 is x and the fourth number, 0.25, is h. The comparison
    // allows for rounding because these decimals have no exact float form.
    EXPECT_FLOAT_EQ(m.geometry->x, 0.1f);
    EXPECT_FLOAT_EQ(m.geometry->h, 0.25f);
    EXPECT_EQ(m.geometry->rotation, 90);
}

struct MetaCase {
    const char* name;
    const char* meta;
    bool ok;
    // A part of the message, not the whole, so the parser's wording around it may change. It is
    // empty for accepted rows, where it is not read.
    const char* message_has;  // for a refusal
};

TEST(FrameUpload, MetaCases) {
    // Null stands for absent in optional texts, numbers, host.kind and geometry, but is refused
    // for the two flags and for the host, master and metadata records. Integers must be written as
    // such, so 2.0 fails like 1.5, and 2147483648 is one past the largest 32-bit value. The crop
    // 0.5:0:0.6:1 fails because 0.5 + 0.6 reaches 1.1. A form feed is not JSON white space, so it
    // counts as trailing text. An empty meta part is an error, unlike a missing one.
    const MetaCase cases[] = {
        {"empty object", "{}", true, ""},
        {"null edited", R"({"edited": null})", false, "edited"},
        {"null force", R"({"force": null})", false, "force"},
        {"null host", R"({"host": null})", false, "host"},
        {"null master", R"({"master": null})", false, "master"},
        {"null metadata", R"({"metadata": null})", false, "metadata"},
        {"null texts and numbers", R"({"run_id": null, "basis": null, "master": {"size": null},
            "metadata": {"lat": null, "rating": null}, "host": {"kind": null}})", true, ""},
        {"capitalised kind", R"({"host": {"kind": "Lightroom"}})", false, "Lightroom"},
        {"other kind", R"({"host": {"kind": "photos"}})", false, "host.kind"},
        {"fractional size", R"({"master": {"size": 1.5}})", false, "master.size"},
        {"integral float size", R"({"master": {"size": 2.0}})", false, "master.size"},
        {"rating beyond i32", R"({"metadata": {"rating": 2147483648}})", false, "metadata.rating"},
        {"crop over the edge", R"({"geometry": {"crop": "0.5:0:0.6:1"}})", false, "crop must be x:y:w:h in 0..1"},
        {"crop not four numbers", R"({"geometry": {"crop": "0:0:1"}})", false, "crop must be x:y:w:h in 0..1"},
        {"null geometry", R"({"geometry": null})", true, ""},
        {"text where a string is asked", R"({"run_id": 5})", false, "run_id"},
        {"repeated key", R"({"run_id": "a", "run_id": "b"})", false, "duplicate field `run_id`"},
        {"repeated nested key", R"({"host": {"kind": "folder", "kind": "apple"}})", false, "duplicate field `kind`"},
        {"not an object", "[]", false, "FrameMeta"},
        {"trailing text", "{} x", false, "line 1"},
        {"trailing form feed", "{}\f", false, "line 1"},
        {"not JSON", "{", false, "line 1"},
        {"blank text", "", false, "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto up = read(form({{"meta", c.meta}, {"image", kJpeg}}));
        // Compares the outcome with ok in both directions and shows the error body if a row that
        // should pass was refused.
        ASSERT_EQ(bool(up), c.ok) << (up ? "" : up.error().body);
        if (!c.ok) {
            EXPECT_EQ(up.error().status, 400u);
            const auto [code, message] = error_of(up.error());
            EXPECT_EQ(code, "bad_meta");
            EXPECT_NE(message.find(c.message_has), std::string::npos) << message;
        }
    }
}

TEST(FrameUpload, DefaultsAndIgnoredKeys) {
    // The camelCase spellings are unknown keys and are skipped without an error, which is why
    // run_id and render_sig stay unset below.
    auto up = read(form({{"meta", R"({"photo_id": "", "runId": "r", "photoId": "p", "renderSig": "s",
                                      "geometry": {}, "host": {"kind": null}})"},
                         {"image", ""}}));
    ASSERT_TRUE(up) << up.error().body;
    EXPECT_FALSE(up->meta.photo_id);  // empty is absent
    EXPECT_FALSE(up->meta.run_id);
    EXPECT_FALSE(up->meta.render_sig);
    EXPECT_FALSE(up->meta.host.kind);
    EXPECT_TRUE(up->meta.edited);
    EXPECT_FALSE(up->meta.force);
    // An empty geometry object still yields a Geometry with default values, whereas null is
    // accepted as no geometry.
    ASSERT_TRUE(up->meta.geometry);
    EXPECT_EQ(*up->meta.geometry, Geometry{});
    EXPECT_EQ(up->image, "");  // a zero-byte image is read; decoding refuses it later
}

TEST(FrameUpload, LaterPartOfOneNameWinsAndOtherNamesAreSkipped) {
    // Names are matched with their case, so "Image" neither replaces the first image nor counts as
    // a repeat. Of two parts with one name the later replaces the earlier whole.
    auto up = read(form({{"image", "first"},
                         {"meta", R"({"run_id": "one"})"},
                         {"Image", "ignored"},
                         {"note", "x"},
                         {"meta", R"({"run_id": "two"})"},
                         {"image", "second"}}));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->image, "second");
    EXPECT_EQ(up->meta.run_id, "two");

    // A bad later meta ends the request even after a good one.
    auto bad = read(form({{"meta", "{}"}, {"meta", "{"}, {"image", kJpeg}}));
    // The good image that follows does not rescue the form: the reply is bad_meta.
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_of(bad.error()).first, "bad_meta");
}

TEST(FrameUpload, WithoutAWholeImageTheFormIsRefused) {
    // The cuts are placed to leave the image unfinished: 200 bytes stop short of its end, and 400
    // bytes end among the 300 x's of the second image. In that last case the complete first image
    // must not be used in its place, since a later part of the same name has already begun.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no image part", form({{"meta", "{}"}})},
        {"only a capitalised name", form({{"Image", kJpeg}})},
        {"image cut off", form({{"meta", "{}"}, {"image", kJpeg}}, false).substr(0, 200)},
        {"earlier image forgotten when a later one is cut off",
         form({{"image", kJpeg}, {"image", std::string(300, 'x')}}, false).substr(0, 400)},
        {"empty body", ""},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        auto up = read(body);
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().status, 400u);
        EXPECT_EQ(error_of(up.error()), (std::pair<std::string, std::string>{
                                            "image_required", "the `image` part (JPEG) is required"}));
    }
}

TEST(FrameUpload, AReadImageSurvivesALaterPartCutOff) {
    // The body ends in 300 x's and a line break, so dropping 100 bytes leaves 202 x's and no
    // delimiter. The image is whole because the delimiter of the note follows it, and a cut in a
    // part of another name does not undo it.
    auto body = form({{"image", kJpeg}, {"note", std::string(300, 'x')}}, false);
    auto up = read(body.substr(0, body.size() - 100));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->image, kJpeg);
}

// bytes is a std::string because UTF-16 text holds zero bytes. Rows with such bytes give the
// length outright, as a plain literal would end at the first zero.
struct TextCase {
    const char* name;
    std::string bytes;
    std::string content_type;
    std::string expected;  // UTF-8
};

// A byte-order mark decides first, then the charset, then UTF-8, which also serves for an unknown
// charset. Bad input is replaced by U+FFFD and never refused: the three bytes ED A0 80 give three
// replacements, and a lone last byte of UTF-16 gives one. Some literals are split, as in "\xBF"
// "a", because a hex escape would otherwise take the following letter as a further digit.
TEST(FrameUpload, MetaTextEncodings) {
    // "é" = U+00E9; the UTF-16 forms as Python's str.encode writes them.
    const TextCase cases[] = {
        {"utf-8 default", "caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"utf-8 bom dropped", "\xEF\xBB\xBF" "a", "application/json", "a"},
        {"utf-16le bom", std::string("\xFF\xFE" "a\0\xE9\0", 6), "", "a\xC3\xA9"},
        {"utf-16be bom", std::string("\xFE\xFF\0a\0\xE9", 6), "", "a\xC3\xA9"},
        {"bom beats charset", std::string("\xFF\xFE" "a\0", 4), "application/json; charset=utf-8", "a"},
        {"bare utf-16 is little-endian", std::string("a\0\xE9\0", 4), "application/json;charset=utf-16", "a\xC3\xA9"},
        {"quoted utf-16be", std::string("\0a", 2), "application/json; charset=\"UTF-16BE\"", "a"},
        {"latin-1", "caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
        {"unknown charset reads as utf-8", "caf\xC3\xA9", "application/json; charset=no-such-thing", "caf\xC3\xA9"},
        {"bad utf-8 replaced", "a\xFF" "b\xC3", "", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"surrogate replaced", "\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"odd utf-16 byte replaced", std::string("\xFF\xFE" "a\0b", 5), "", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_meta_text(c.bytes, c.content_type), c.expected);
    }
}

TEST(FrameUpload, LongUtf16TextWithABadUnitInTheMiddle) {
    // Longer than one conversion buffer, an unpaired surrogate between.
    std::string utf16 = "\xFF\xFE";
    std::string expected;
    // The comma makes both appends the loop body, so input and expected text grow together: 3000
    // bytes on each side.
    for (int i = 0; i < 1500; ++i) utf16 += std::string("\xE9\0", 2), expected += "\xC3\xA9";
    // The bytes 00 D8 are the unit D800, which needs a low surrogate after it. An "a" follows
    // instead, so one replacement is expected and the "a" must be kept.
    utf16 += std::string("\x00\xD8" "a\0", 4);
    expected += "\xEF\xBF\xBD" "a";
    // The second run shows that decoding goes on in step after the bad unit, with nothing lost or
    // repeated.
    for (int i = 0; i < 1500; ++i) utf16 += std::string("\xE9\0", 2), expected += "\xC3\xA9";
    EXPECT_EQ(decode_meta_text(utf16, ""), expected);
}

TEST(FrameUpload, Utf16MetaPartAsCurlSendsIt) {
    // curl -F 'meta=@m.json;type=application/json;charset=utf-16' sends the
    // file's bytes as they are: here UTF-16LE with its byte-order mark.
    const std::string json = R"({"photo_id":"vt:é","host":{"kind":"vantor"}})";
    std::string utf16 = "\xFF\xFE";
    // ASCII apart from "é" (C3 A9 in the UTF-8 source): write UTF-16LE units.
    for (std::size_t i = 0; i < json.size(); ++i) {
        // C3 is the first of the two UTF-8 bytes of "é". They become the single unit 00E9, and the
        // extra step of i passes over A9. The other branch just adds a zero byte, which is right
        // only for ASCII, so another accented letter in the text would need its own case.
        if (static_cast<unsigned char>(json[i]) == 0xC3) {
            utf16 += std::string("\xE9\0", 2);
            ++i;
        } else {
            utf16 += json[i];
            utf16 += '\0';
        }
    }
    auto up = read(form({{"meta", utf16, "application/json;charset=utf-16"}, {"image", kJpeg}}));
    ASSERT_TRUE(up) << up.error().body;
    // The id comes back as UTF-8, so the text was converted before the JSON was parsed.
    EXPECT_EQ(up->meta.photo_id, "vt:\xC3\xA9");
    EXPECT_EQ(up->meta.host.kind, HostKind::vantor);
}

}  // namespace
