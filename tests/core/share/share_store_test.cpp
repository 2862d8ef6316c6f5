/*
 * Checks what the share store accepts and what it gives back: image data URLs decoded to bytes,
 * thumbnail ids, and the presets and history kept as JSON text in the settings. The first two are
 * plain functions of a text. The last needs a migrated database and reads the setting directly as
 * well, to see the exact text stored.
 */
#include "core/share/share_store.h"

#include "core/migrations/settings.h"
#include "support/migrated_db.h"

namespace share = quillo_core::share;
namespace dm = quillo_core::database_migrations;
using nlohmann::json;

namespace {

std::string bytes_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Base64 is read strictly, so each byte string has one accepted spelling. "Zg==" is 011001 100000:
// eight bits make "f" and the four left over are zero. "Zh==" ends in 100001, leaves 0001 behind
// and is refused. An empty payload is accepted as zero bytes.
TEST(ShareThumbBytes, DataUrls) {
    struct Case {
        std::string url;
        std::optional<std::string> decoded;  // none: refused
        std::string media = "image/png";
    };
    // The decodings are the test vectors of RFC 4648, section 10.
    const std::vector<Case> cases = {
        {"data:image/png;base64,", ""},
        {"data:image/png;base64,Zg==", "f"},
        {"data:image/jpeg;base64,Zm8=", "fo", "image/jpeg"},
        {"data:image/webp;base64,Zm9v", "foo", "image/webp"},
        {"data:image/png;base64,Zm9vYg==", "foob"},
        {"data:image/png;base64,Zm9vYmE=", "fooba"},
        {"data:image/png;base64,Zm9vYmFy", "foobar"},
        {"data:image/png;base64,+/+/", "\xfb\xff\xbf"},
        // The media type ends at the first ";base64,".
        {"data:image/png;base64,Zm9v;base64,Zg==", std::nullopt},
        {"data:image/gif;base64,Zm9v", std::nullopt},
        {"data:IMAGE/PNG;base64,Zm9v", std::nullopt},
        {"data:image/png;charset=utf-8;base64,Zm9v", std::nullopt},
        {"data:image/png,Zm9v", std::nullopt},
        {"image/png;base64,Zm9v", std::nullopt},
        {"data:image/png;base64,Zg", std::nullopt},       // padding missing
        {"data:image/png;base64,Zg=", std::nullopt},
        {"data:image/png;base64,Zh==", std::nullopt},     // stray bits
        {"data:image/png;base64,Zm9=", std::nullopt},     // stray bits
        {"data:image/png;base64,Zg==Zg==", std::nullopt}, // padding inside
        {"data:image/png;base64,Z===", std::nullopt},
        {"data:image/png;base64,Zm9v-_==", std::nullopt}, // URL alphabet
        {"data:image/png;base64,Zm 9v", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.url);
        const auto got = share::share_thumb_bytes(k.url);
        // This must stop the test on a mismatch, since the lines below read k.decoded without
        // checking it.
        ASSERT_EQ(got.has_value(), k.decoded.has_value());
        if (got) {
            EXPECT_EQ(bytes_text(got->bytes), *k.decoded);
            EXPECT_EQ(got->media_type, k.media);
        }
    }
}

// Ids are 1 to 64 ASCII letters, digits, "-" or "_". "@", "[" and "`" sit right beside the letter
// ranges in ASCII, so they catch a range check that is off by one.
TEST(ShareThumbId, Ids) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true}, {"Z9-_x", true}, {std::string(64, 'k'), true}, {std::string(65, 'k'), false},
        {"", false}, {"a.b", false}, {"a b", false}, {"@", false},  {"`", false},
        {"[", false}, {"é", false},  {"a/b", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(share::valid_share_thumb_id(id), ok) << id;
}

TEST(SharePresets, StoredCompactInKeyOrderWithinTheirLimits) {
    quillo_test::MigratedDb db;
    EXPECT_EQ(share::share_presets_read(db.c), nullptr);
    // A write returns an error code when it refuses and an empty optional when it has stored the
    // value.
    EXPECT_EQ(share::share_presets_write(db.c, json::array()), "not_an_object");
    EXPECT_EQ(share::share_history_write(db.c, 5), "not_an_object");
    EXPECT_FALSE(share::share_presets_write(db.c, json::parse(R"({"b": 1, "a": {"d": [1, 2], "c": "é"}})")));
    EXPECT_EQ(dm::get_setting(db.c, "share_presets"), R"({"a":{"c":"é","d":[1,2]},"b":1})");
    EXPECT_EQ(share::share_presets_read(db.c), json::parse(R"({"a":{"c":"é","d":[1,2]},"b":1})"));

    // {"a":"…"} is 8 bytes around its text.
    auto sized = [](std::size_t total) { return json{{"a", std::string(total - 8, 'x')}}; };
    // The limits count bytes of the stored text and include the limit itself. sized() needs a
    // total of at least 8, or the subtraction wraps around.
    EXPECT_FALSE(share::share_presets_write(db.c, sized(600'000)));
    EXPECT_EQ(share::share_presets_write(db.c, sized(600'001)), "too_large");
    // The refused write has left the earlier 600,000 bytes in place.
    EXPECT_EQ(dm::get_setting(db.c, "share_presets")->size(), 600'000u);
    EXPECT_FALSE(share::share_history_write(db.c, sized(800'000)));
    EXPECT_EQ(share::share_history_write(db.c, sized(800'001)), "too_large");

    // A stored text that is no longer an object reads as null.
    ASSERT_TRUE(dm::set_setting(db.c, "share_history", "[1]"));
    EXPECT_EQ(share::share_history_read(db.c), nullptr);
    ASSERT_TRUE(dm::set_setting(db.c, "share_history", "{broken"));
    EXPECT_EQ(share::share_history_read(db.c), nullptr);
}

}  // namespace
