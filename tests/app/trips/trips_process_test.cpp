// Trips on the running program: Debian's darknet photos, dated with exiftool
// and without a position, are scanned through the local API; a trip typed
// once places them (the listing shows its place, the headless shell's log
// announces the change and then the photos whose rankings must be redone),
// a change of the trip moves them, its removal gives them back their place;
// a CSV of fifty trips written with month names of five languages is
// previewed and imported; the trip's track is drawn; suggested trips come
// from photos with a position outside any trip, and a dismissed one stays
// away.
//
// Needs the sample photos, the stand-in models bootstrap installs, the built
// taxonomy, exiftool and the geography tables; without them the test skips
// (fails under CI or QUILLO_REQUIRE_FIXTURES).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "core/places/bundled_tables.h"
#include "core/support/config.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/metadata/xmp/xmp_test_util.h"
#include "tests/core/taxonomy/real_taxonomy_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Photo, and the capture time exiftool writes into it.
const std::pair<const char*, const char*> kPhotos[] = {
    {"dog.jpg", "2024:05:03 08:10:00"},     {"eagle.jpg", "2024:05:03 17:45:00"},
    {"giraffe.jpg", "2024:05:04 07:00:00"}, {"horses.jpg", "2024:05:04 12:30:00"},
    {"person.jpg", "2024:06:20 09:00:00"},  // another month: no trip covers it
};

// Month names as each language writes them in a date.
const char* const kMonths[5][12] = {
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"},
    {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre", "novembre",
     "décembre"},
    {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober", "November",
     "Dezember"},
    {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre", "noviembre",
     "diciembre"},
    {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre", "ottobre",
     "novembre", "dicembre"},
};

std::string written_date(int lang, int day, int month, int year) {
    switch (lang) {
        case 0: return fmt::format("{} {}, {}", kMonths[0][month - 1], day, year);
        case 1: return fmt::format("{} {} {}", day == 1 ? std::string("1er") : std::to_string(day), kMonths[1][month - 1], year);
        case 2: return fmt::format("{}. {} {}", day, kMonths[2][month - 1], year);
        case 3: return fmt::format("{} de {} de {}", day, kMonths[3][month - 1], year);
        default: return fmt::format("{} {} {}", day, kMonths[4][month - 1], year);
    }
}

}  // namespace

TEST(TripsProcess, ATripPlacesMovesAndGivesBackPhotos_ImportTrackAndSuggestions) {
    const fs::path fx = quillo_test::fixtures_dir();
    const fs::path resources = quillo_core::config::resources_root();
    const fs::path taxonomy = quillo_test::real_taxonomy_file();
    std::vector<fs::path> needed{resources / "models" / "01ef96.pak",
                                 resources / "models" / "BioCLIP2ImageEncoder_fp16.onnx", taxonomy,
                                 "/usr/bin/exiftool"};
    for (const auto& [photo, when] : kPhotos) needed.push_back(fx / "darknet" / photo);
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture(needed));
    QUILLO_NEED_FIXTURES(quillo_core::geo::country_polygons_10m().empty() || quillo_core::geo::cities15000().empty()
                             ? std::optional<std::string>("this build carries no geography tables: run "
                                                          "tools/fetch_geo_data")
                             : std::nullopt);

    quillo_test::TempDir home;
    fs::create_directories(home / "data");
    fs::copy_file(taxonomy, home / "data" / "taxonomy.duckdb");
    std::ofstream(home / ".quillo-config.json") << json{{"resources_dir", resources.string()}}.dump();
    const fs::path photos = home / "Safari";
    fs::create_directories(photos);
    for (const auto& [photo, when] : kPhotos) {
        fs::copy_file(fx / "darknet" / photo, photos / photo);
        ASSERT_TRUE(quillo_test::xmp_util::exiftool_write(
            photos / photo, {std::string("-EXIF:DateTimeOriginal=") + when, "-GPS:all="}))
            << photo;
    }
    {
        auto gate = quillo_core::db::DbGate::open((home / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        // The samples are below a scan's size floor; every box is listed.
        ASSERT_TRUE(w->exec("INSERT INTO settings (key, value) VALUES ('skip_small_images', '0'), "
                            "('rtdetr_min_confidence', '0')"));
        // Photos with a position of another year, for the suggestions: ten
        // days at home in Paris, then four days around Windhoek.
        std::string values;
        for (int d = 1; d <= 10; ++d)
            values += fmt::format("{}('home{}', TIMESTAMP '2023-03-{:02} 10:00:00', 48.85, 2.35)", values.empty() ? "" : ", ",
                                  d, d);
        for (int d = 1; d <= 4; ++d)
            for (int i = 0; i < 5; ++i)
                values += fmt::format(", ('w{}-{}', TIMESTAMP '2023-04-{:02} 10:00:00', -22.56, 17.08)", d, i, d);
        ASSERT_TRUE(w->exec("INSERT INTO images (lr_id, captured_at, lat, lon) VALUES " + values));
    }

    quillo_test::Program p(home.path(), "trips");
    ASSERT_TRUE(p.up) << quillo_test::slurp(p.proc.err);
    auto c = p.client();
    const std::vector<std::string> json_body{p.auth, "Content-Type: application/json"};
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
        auto r = body.empty() && method == "GET" ? c.get(path, {p.auth}) : c.request(method, path, json_body, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    };

    ASSERT_EQ(call("POST", "/source/add", json{{"path", photos.string()}}.dump()).value("ok", true), true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        const json batch = call("GET", "/batch");
        if (batch.value("kind", "") == "folder" && !batch.value("active", true)) {
            ASSERT_EQ(batch["status"], "done") << batch.dump();
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << batch.dump() << quillo_test::slurp(p.proc.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Each photo's place as the listing shows it, by file name.
    struct Place {
        std::string lr_id;
        json location, country, code;
        bool operator==(const Place&) const = default;
    };
    auto places = [&] {
        std::map<std::string, Place> out;
        const json r = call("GET", "/browse-shots?limit=100");
        if (!r.contains("shots")) return out;
        for (const auto& s : r["shots"]) {
            const std::string file = s["filename"].is_string() ? s["filename"].get<std::string>() : std::string();
            out[file] = {s["lrId"], s["location"], s["country"], s["countryCode"]};
        }
        return out;
    };
    const auto before = places();
    ASSERT_EQ(before.size(), std::size(kPhotos)) << "every photo has a box in the listing";
    std::set<std::string> may_trip;  // the lr_ids of the photos of 3 and 4 May
    for (const auto& [photo, when] : kPhotos)
        if (std::string_view(when).starts_with("2024:05")) may_trip.insert(before.at(photo).lr_id);

    auto log_from = [&](std::size_t at) { return quillo_test::slurp(p.proc.err).substr(at); };
    // The shell announces the change, then the photos whose rankings are redone.
    auto announced = [&](std::size_t from) {
        std::string log;
        const bool seen = quillo_test::eventually([&] {
            log = log_from(from);
            return log.find("[window] quillo://geo-verdicts") != std::string::npos;
        });
        EXPECT_TRUE(seen) << log;
        const auto changed = log.find("[window] quillo://data-changed");
        const auto verdicts = log.find("[window] quillo://geo-verdicts");
        EXPECT_LT(changed, verdicts) << log;
        std::set<std::string> ids;
        if (verdicts == std::string::npos) return ids;
        const auto open = log.find('{', verdicts);
        const json payload = json::parse(log.substr(open, log.find('\n', open) - open), nullptr, false);
        if (payload.contains("lrIds"))
            for (const auto& id : payload["lrIds"]) ids.insert(id.get<std::string>());
        return ids;
    };

    std::size_t mark = quillo_test::slurp(p.proc.err).size();
    const json created =
        call("POST", "/trips", R"({"name": "Namibia", "start": "2024-05-03", "end": "2024-05-04", "place": "Windhoek, Namibia"})");
    ASSERT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["moved"], 4);
    const auto id = created["id"].get<std::int64_t>();
    EXPECT_EQ(announced(mark), may_trip);
    auto placed = places();
    for (const auto& [photo, when] : kPhotos) {
        SCOPED_TRACE(photo);
        if (may_trip.contains(placed[photo].lr_id)) {
            EXPECT_EQ(placed[photo].location, "Windhoek, Namibia");
            EXPECT_EQ(placed[photo].country, "Namibia");
            EXPECT_EQ(placed[photo].code, "NA");
        } else {
            EXPECT_EQ(placed[photo], before.at(photo));
        }
    }

    // The track of the trip: its photos stand at the trip's point.
    const json track = call("GET", fmt::format("/trips/{}/track", id));
    EXPECT_EQ(track["ok"], true);
    EXPECT_EQ(track["start"], "2024-05-03");
    EXPECT_EQ(track["end"], "2024-05-04");
    ASSERT_TRUE(track["stops"].is_array() && !track["stops"].empty()) << track.dump();
    std::set<std::string> on_track;
    for (const auto& stop : track["stops"])
        for (const auto& lr : stop["lrIds"]) on_track.insert(lr.get<std::string>());
    for (const auto& lr : on_track) EXPECT_TRUE(may_trip.contains(lr)) << lr << " is not a photo of the trip";
    EXPECT_EQ(track["countries"], json::array({"NA"}));

    // Another place: the same photos move there.
    mark = quillo_test::slurp(p.proc.err).size();
    const json moved = call("PUT", fmt::format("/trips/{}", id),
                            R"({"name": "Namibia", "start": "2024-05-03", "end": "2024-05-04", "place": "Nairobi, Kenya"})");
    EXPECT_EQ(moved["moved"], 4) << moved.dump();
    EXPECT_EQ(announced(mark), may_trip);
    placed = places();
    for (const auto& [photo, place] : placed) {
        if (may_trip.contains(place.lr_id)) {
            EXPECT_EQ(place.code, "KE") << photo;
        }
    }

    // Removed: every photo has exactly the place it had before.
    const json removed = call("DELETE", fmt::format("/trips/{}", id));
    EXPECT_EQ(removed["moved"], 4) << removed.dump();
    EXPECT_EQ(places(), before);

    // Fifty trips of 2022 in five languages, previewed then imported.
    std::string csv = "Nom;Début;Fin;Lieu\n";
    std::vector<std::string> expected_start;
    for (int k = 0; k < 50; ++k) {
        const int day = 1 + k % 27, month = 1 + (k * 5) % 12;
        csv += fmt::format("Voyage {};{};;Nairobi, Kenya\n", k, written_date(k % 5, day, month, 2022));
        expected_start.push_back(fmt::format("2022-{:02}-{:02}", month, day));
    }
    const json preview = call("POST", "/trips/import/preview", json{{"csv", csv}}.dump());
    EXPECT_EQ(preview["header"], true);
    EXPECT_EQ(preview["delimiter"], ";");
    ASSERT_EQ(preview["rows"].size(), 50u) << preview.dump();
    for (int k = 0; k < 50; ++k) {
        const json& row = preview["rows"][k];
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row["ok"], true);
        EXPECT_EQ(row["start"], expected_start[k]);
        EXPECT_EQ(row["end"], expected_start[k]);
        EXPECT_EQ(row["duplicate"], false);
    }
    EXPECT_EQ(call("GET", "/trips")["trips"].size(), 0u);  // the preview stores nothing
    EXPECT_EQ(call("POST", "/trips/import", json{{"csv", csv}}.dump()),
              json({{"ok", true}, {"created", 50}, {"skipped", 0}, {"duplicates", 0}, {"moved", 0}}));
    EXPECT_EQ(call("GET", "/trips")["trips"].size(), 50u);

    // The days around Windhoek come back as a suggestion; dismissed, they stay away.
    const json suggested = call("GET", "/trips/suggest");
    ASSERT_EQ(suggested["suggestions"].size(), 1u) << suggested.dump();
    EXPECT_EQ(suggested["suggestions"][0]["start"], "2023-04-01");
    EXPECT_EQ(suggested["suggestions"][0]["end"], "2023-04-04");
    EXPECT_EQ(suggested["suggestions"][0]["photos"], 20);
    EXPECT_EQ(call("POST", "/trips/suggest/dismiss", R"({"start": "2023-04-01", "end": "2023-04-04"})"),
              json({{"ok", true}}));
    EXPECT_EQ(call("GET", "/trips/suggest")["suggestions"], json::array());
    EXPECT_EQ(p.stop(), 0);
}
