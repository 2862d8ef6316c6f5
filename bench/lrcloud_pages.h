// The listing the cloud benches serve: 200 pages of 500 assets, each asset
// with a payload shaped like the API's, and a loopback server answering the
// pages over kept-alive connections.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_listener.h"

namespace quillo_bench::lrcloud {

// The benches check their counts against the product of these two, 100,000.
constexpr int kPages = 200;
// page_path spells the limit out as 500 in its text, so a change here has to be made there too.
constexpr int kPerPage = 500;

// The first page has no page parameter, and serve reads its absence as page 0. Curl's config and
// the next links both use this text, so the "&page=" in it must stay as serve searches for it.
inline std::string page_path(int i) {
    return i == 0 ? "/v2/catalogs/cat/assets?limit=500&exclude=incomplete&subtype=image"
                  : fmt::format("/v2/catalogs/cat/assets?limit=500&exclude=incomplete&subtype=image&page={}", i);
}

// The result depends on nothing but the page number and the port, so each run serves the same
// assets. Asset k of page i has the running number n = i * 500 + k: the eighth asset of page 3 is
// 1507.
inline std::string make_page(int i, std::uint16_t port) {
    nlohmann::json resources = nlohmann::json::array();
    for (int k = 0; k < kPerPage; ++k) {
        const int n = i * kPerPage + k;
        // The cast comes before the multiplication, which would overflow an int. The largest n is
        // 99,999, so the 64-bit product never wraps and different numbers give different ids,
        // padded with zeros to 32 hex digits.
        const std::string id = fmt::format("{:032x}", static_cast<unsigned long long>(n) * 2654435761ull);
        // Braced lists whose items are all pairs starting with a string become JSON objects, and
        // other lists, such as {56, 10}, become arrays. The varying fields come from n by
        // remainder, which keeps them valid: for n = 61 the update time is 2024-01-06T10:01:01,
        // and the day never passes 28.
        resources.push_back({
            {"id", id},
            {"type", "asset"},
            {"subtype", "image"},
            {"created", "2023-04-05T06:07:08.123456Z"},
            {"updated", fmt::format("2024-01-{:02}T10:{:02}:{:02}.000Z", 1 + n % 28, n % 60, (n / 60) % 60)},
            {"links",
             {{"self", {{"href", "assets/" + id}}},
              {"/rels/rendition_type/thumbnail2x", {{"href", "assets/" + id + "/renditions/thumbnail2x"}}},
              {"/rels/rendition_type/640", {{"href", "assets/" + id + "/renditions/640"}}},
              {"/rels/rendition_type/1280", {{"href", "assets/" + id + "/renditions/1280"}}},
              {"/rels/rendition_type/2048", {{"href", "assets/" + id + "/renditions/2048"}}}}},
            {"payload",
             {{"captureDate", "2023-04-05T06:07:08"},
              {"userCreated", "2023-04-05T06:07:08.123Z"},
              {"importSource",
               {{"fileName", fmt::format("IMG_{:05}.CR3", n % 100000)},
                {"fileSize", 25000000 + n},
                {"originalWidth", 6000},
                {"originalHeight", 4000},
                {"importedOnDevice", "Desktop"},
                {"importTimestamp", "2023-04-06T01:02:03Z"}}},
              {"location",
               {{"latitude", 45.0 + (n % 1000) / 1000.0},
                {"longitude", 4.0 + (n % 777) / 1000.0},
                {"city", "Lyon"},
                {"country", "France"},
                {"isoCountryCode", "FR"}}},
              {"xmp",
               {{"tiff", {{"Make", "Canon"}, {"Model", "EOS R5"}}},
                {"exif", {{"FNumber", {56, 10}}, {"ExposureTime", {1, 2000}}, {"ISOSpeedRatings", 800}}},
                {"aux", {{"Lens", "RF100-500mm F4.5-7.1 L IS USM"}, {"SerialNumber", "123456"}}}}},
              {"ratings", {{"ab12", {{"rating", n % 6}, {"date", "2024-01-01T00:00:00Z"}}}}},
              {"develop",
               {{"processVersion", "15.4"},
                {"Exposure2012", (n % 13) / 10.0},
                {"Contrast2012", 10},
                {"Highlights2012", -30},
                {"Shadows2012", 25},
                {"WhiteBalance", "As Shot"},
                {"ToneCurvePV2012", {"0, 0", "64, 60", "128, 128", "255, 255"}},
                {"crop", {{"Top", 0.1}, {"Left", 0.05}, {"Bottom", 0.9}, {"Right", 0.95}, {"Angle", 0}}}}}}}});
    }
    nlohmann::json page{{"base", fmt::format("http://127.0.0.1:{}/v2/catalogs/cat/", port)}, {"resources", std::move(resources)}};
    // Every page but the last names the one after it. Page 199 has no next link, so a reader that
    // follows the links ends after 200 pages.
    if (i + 1 < kPages) page["links"] = {{"next", {{"href", page_path(i + 1)}}}};
    // dump without an indent writes the JSON on one line, so the first newline in the body is the
    // one after the guard. The peers rely on that when they cut the guard off.
    return "while (1) {}\n" + page.dump();
}

// The answers are declared before the listener, so they are built before its handler can run and
// destroyed after it. They are read without a lock and must be complete before the first request.
// The handler keeps the address of this object, which therefore must not move.
struct Server {
    std::vector<std::string> answers;  // by page
    quillo_test::LoopbackListener listener{[this](int c) { serve(c); }};

    // Answers the requests of one connection in turn until the other end closes it or a send
    // fails.
    void serve(int c) {
        std::string buf;
        char chunk[16384];
        for (;;) {
            std::size_t end;
            // The search runs over all bytes gathered so far, so a blank line split between two
            // reads is still found.
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string head = buf.substr(0, end);
            // Bytes after the blank line stay in the buffer as the start of the next request. This
            // holds for requests without a body, such as these GETs.
            buf.erase(0, end + 4);
            const auto sp1 = head.find(' ');
            // The target lies between the first two spaces: in "GET /v2/x HTTP/1.1" they are at 3
            // and 9, which gives the five characters from 4 on.
            const std::string target = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
            int page = 0;
            // The 6 skips "&page=" itself, and atoi stops at the first character that is not a
            // digit.
            if (auto at = target.find("&page="); at != std::string::npos) page = std::atoi(target.c_str() + at + 6);
            const std::string& body = answers.at(static_cast<std::size_t>(page));
            // The connection stays open after the answer, so the length is what tells the client
            // where the body ends. It counts the guard line too.
            std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                           body.size());
            if (!quillo_test::LoopbackListener::send_all(c, resp) || !quillo_test::LoopbackListener::send_all(c, body))
                return;
        }
    }
};

}  // namespace quillo_bench::lrcloud
