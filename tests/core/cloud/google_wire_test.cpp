// The Picker's records and the readings of their durations, times and
// apertures, with the expected values the Picker's own rules give.
#include "core/cloud/google_wire.h"

#include <gtest/gtest.h>

namespace {

namespace gw = quillo_core::google;

// Only the id is required. Absent fields stay empty, or false for the media flag, and unknown ones
// are skipped at either level, but a known field of the wrong type refuses the whole session:
// "yes" for a boolean is not converted.
TEST(GooglePickerRecords, ASessionReadsItsFieldsAndIgnoresUnknownOnes) {
    auto s = gw::parse_picker_session(R"({"id":"s1","pickerUri":"https://photos.google.com/picker/s1",
        "pollingConfig":{"pollInterval":"5s","timeoutIn":"1799.5s","extra":1},
        "mediaItemsSet":true,"expireTime":"2099-01-01T00:00:00Z","somethingNew":{"a":[1,2]}})");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->id, "s1");
    EXPECT_EQ(s->picker_uri, "https://photos.google.com/picker/s1");
    ASSERT_TRUE(s->polling_config);
    EXPECT_EQ(s->polling_config->poll_interval, "5s");
    EXPECT_EQ(s->polling_config->timeout_in, "1799.5s");
    EXPECT_TRUE(s->media_items_set);

    auto bare = gw::parse_picker_session(R"({"id":"s2"})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->picker_uri);
    EXPECT_FALSE(bare->polling_config);
    EXPECT_FALSE(bare->media_items_set);

    for (const char* bad : {R"({"pickerUri":"x"})", R"({"id":5})", R"({"id":"s","mediaItemsSet":"yes"})",
                            R"({"id":"s","pollingConfig":"5s"})", "[]", "not json", ""})
        EXPECT_FALSE(gw::parse_picker_session(bad)) << bad;
}

// An item needs nothing but its id, so {"id":"b"} is accepted without a media file, while
// {"type":"PHOTO"} is not an item.
TEST(GooglePickerRecords, APageIsTakenWholeOrRefused) {
    auto page = gw::parse_media_items_page(R"({"mediaItems":[
        {"id":"a","createTime":"2023-06-01T07:08:09Z","type":"PHOTO","mediaFile":{"baseUrl":"https://x/a",
         "mimeType":"image/jpeg","filename":"IMG_1.JPG","mediaFileMetadata":{"width":4000,"height":3000,
         "cameraMake":"Canon","photoMetadata":{"focalLength":400,"apertureFNumber":5.6,"isoEquivalent":800,
         "exposureTime":"0.002s","cameraModel":"R5"}}}},
        {"id":"b"}],"nextPageToken":"t2"})");
    ASSERT_TRUE(page) << page.error().to_string();
    // Fatal on purpose, since the lines after it index both items.
    ASSERT_EQ(page->media_items.size(), 2u);
    const auto& a = page->media_items[0];
    EXPECT_EQ(a.media_file->filename, "IMG_1.JPG");
    EXPECT_EQ(a.media_file->media_file_metadata->camera_make, "Canon");
    EXPECT_EQ(a.media_file->media_file_metadata->photo_metadata->iso_equivalent, 800);
    EXPECT_EQ(a.media_file->media_file_metadata->photo_metadata->exposure_time, "0.002s");
    EXPECT_FALSE(page->media_items[1].media_file);
    EXPECT_EQ(page->next_page_token, "t2");

    // An object with no fields is a valid page of zero items and no further token, which keeps an
    // empty pick apart from an answer that couldn't be read.
    auto empty = gw::parse_media_items_page("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->media_items.empty());
    EXPECT_FALSE(empty->next_page_token);

    // One bad item refuses the page: a partial page would read as a smaller pick.
    for (const char* bad : {R"({"mediaItems":[{"id":"a"},{"type":"PHOTO"}]})",
                            R"({"mediaItems":[{"id":"a","mediaFile":{"baseUrl":7}}]})",
                            R"({"mediaItems":{"id":"a"}})", R"({"mediaItems":[],"nextPageToken":3})"})
        EXPECT_FALSE(gw::parse_media_items_page(bad)) << bad;
}

// Durations lose their fraction and never go below one second: "2.9s" gives 2, and "0.5s" gives 1
// rather than a wait of zero. The unit is optional and repeats are tolerated, so "7" is 7 and
// "10sss" is 10, but "ss" leaves no number and falls back to the default.
TEST(GooglePickerFacts, PollIntervalsAndTimeOuts) {
    struct Case {
        std::optional<std::string> interval, timeout;
        bool config;
        std::int64_t want_interval, want_timeout;
    };
    const Case cases[] = {
        {"5s", "60s", true, 5, 60},
        {"0.5s", "0.2s", true, 1, 1},
        {"2.9s", "1799.9s", true, 2, 1799},
        {"soon", "later", true, 3, 1800},  // unreadable: the defaults
        {"ss", "", true, 3, 1800},
        {std::nullopt, std::nullopt, true, 3, 1800},
        {std::nullopt, std::nullopt, false, 3, 1800},
        {"7", "10sss", true, 7, 10},
    };
    for (const auto& c : cases) {
        // An absent configuration and one whose fields are both absent are separate inputs, and
        // each must lead to the defaults of 3 and 1800.
        std::optional<gw::PollingConfig> cfg;
        if (c.config) cfg = gw::PollingConfig{c.interval, c.timeout};
        EXPECT_EQ(gw::poll_interval_seconds(cfg), c.want_interval) << c.interval.value_or("-");
        EXPECT_EQ(gw::timeout_seconds(cfg), c.want_timeout) << c.timeout.value_or("-");
    }
}

TEST(GooglePickerFacts, CreateTimes) {
    // Surrounding blanks go, at most three fraction digits stay, and a fraction of zeros is
    // dropped whole, though ".120" keeps its last zero. The offset is removed without moving the
    // clock: 07:08:09.5+02:00 stays 07:08:09.5. "20230601T070809Z1234" is exactly as long as a
    // valid time ending in Z, so a check of the length alone would let it through.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"2023-06-01T07:08:09.120Z", "2023-06-01T07:08:09.120"},
        {"2023-06-01T07:08:09.000Z", "2023-06-01T07:08:09"},
        {"2023-06-01T07:08:09Z", "2023-06-01T07:08:09"},
        {"2023-06-01T07:08:09.123456Z", "2023-06-01T07:08:09.123"},
        {"2023-06-01T07:08:09.5+02:00", "2023-06-01T07:08:09.5"},
        {"  2023-06-01T07:08:09Z\n", "2023-06-01T07:08:09"},
        {"2023-06-01 07:08:09", std::nullopt},
        {"2023-06-01T07:08", std::nullopt},
        {"20230601T070809Z1234", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(gw::normalize_create_time(in), want) << in;
}

TEST(GooglePickerFacts, AperturesAndRevealIds) {
    // Whole apertures print without a decimal part, even though they are passed as 4 and 11 to the
    // same function as 2.8.
    EXPECT_EQ(gw::aperture_text(2.8), "f/2.8");
    EXPECT_EQ(gw::aperture_text(4), "f/4");
    EXPECT_EQ(gw::aperture_text(11), "f/11");
    EXPECT_EQ(gw::aperture_text(1.4), "f/1.4");

    // The prefix is matched in lower case and at least one character must follow it. Slashes,
    // blanks, query marks and letters outside ASCII each refuse the id.
    const std::pair<const char*, bool> ids[] = {
        {"gp:AF1Qip-x_Y9", true}, {"gp:", false}, {"gp:a/b", false}, {"GP:abc", false},
        {"ap:123", false},        {"gp:a b", false}, {"gp:é", false}, {"gp:a?x=1", false},
    };
    for (const auto& [id, want] : ids) EXPECT_EQ(gw::is_google_lr_id(id), want) << id;
}

TEST(GoogleTokenGrant, TokenAnswersAndSafeErrorTexts) {
    auto full = gw::parse_google_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":3599})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->refresh_token, "r");
    EXPECT_EQ(full->expires_in, 3599);
    // An empty refresh token reads as none, so a caller that tests for one won't take "" for a
    // usable token.
    auto bare = gw::parse_google_token_response(R"({"access_token":"a","refresh_token":""})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->refresh_token);
    // The answer gave no lifetime, and the expiry then assumes 3600 seconds: 1000 + 3600 = 4600.
    EXPECT_EQ(gw::token_expiry(1000, bare->expires_in), 4600);
    for (const char* bad : {R"({"refresh_token":"r"})", R"({"access_token":1})", "<html>", "[]"})
        EXPECT_FALSE(gw::parse_google_token_response(bad)) << bad;

    // A secret is hidden both as sent and as the form carried it.
    const std::string echoed = "code=4%2Fabc&secret 4/abc " + std::string(400, 'x');
    // The slash of the secret is %2F in a form body, so looking for the plain text alone would
    // miss the first copy. The 400 trailing characters push the text past the limit, which is why
    // the length is exactly 300.
    const std::string safe = gw::safe_error_text(echoed, {"4/abc"});
    EXPECT_EQ(safe.find("4/abc"), std::string::npos);
    EXPECT_EQ(safe.find("4%2Fabc"), std::string::npos);
    EXPECT_EQ(safe.size(), 300u);
    // Never cut inside a character.
    std::string accents(299, 'a');
    // In UTF-8 this letter takes two bytes, making 301 in all. A cut at byte 300 would keep half
    // of it, so the whole letter is dropped and 299 bytes remain.
    accents += "é";
    EXPECT_EQ(gw::safe_error_text(accents, {}), std::string(299, 'a'));
}

}  // namespace
