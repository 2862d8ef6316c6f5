// What the tests of Google picks through the running program share: a pick
// of 300 items over three pages of the stand-in Picker (photos served as
// JPEGs that carry camera facts of their own, and the items a pick must
// drop or skip), the program's environment pointing at the stand-in, and a
// pick over HTTP followed through GET /batch.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cloud/google_auth.h"
#include "app/platform/secret_store.h"
#include "core/db/duckdb.h"
#include "core/support/atomic_file.h"
#include "core/support/config.h"
#include "support/google_fake.h"
#include "support/test_support.h"
#include "tests/app/analysis/ingest_support.h"
#include "tests/app/http/test_client.h"
#include "tests/app/quillo_process.h"
#include "tests/core/decode/image_source/fixtures.h"

namespace quillo_test::google_pick {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::string slurp_file(const fs::path& p) { return quillo_core::read_file(p).value_or(""); }

inline std::string shell(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out;
}

inline Json batch_of(const Json& j) { return j.contains("batch") && j["batch"].is_object() ? j["batch"] : j; }

// A photo of 800 by 533 pixels (the smallest long side a pick stores),
// told apart from the others by its grey level and a mark on its top row.
inline std::string photo_jpeg(int n) {
    auto f = textured_frame(800, 533, static_cast<std::uint8_t>(60 + n % 190));
    for (int bit = 0; bit < 16; ++bit) {
        auto* p = &f.rgba[static_cast<std::size_t>(bit) * 8 * 4];
        for (int k = 0; k < 8 * 4; k += 4) p[k] = p[k + 1] = p[k + 2] = (n >> bit) & 1 ? 255 : 0;
    }
    const auto b = fixtures::encode_jpeg(f.rgba, 800, 533);
    return std::string(b.begin(), b.end());
}

struct Pick {
    std::vector<Json> items;
    std::vector<std::string> photo_ids;  // the items a pick stores
    int kept = 0;                        // items left after the drops: the batch's total
    std::string broken_name, gone_name, other_scheme_name;
};

inline Json picked_item(const std::string& id, const std::string& base, const char* type) {
    return Json{{"id", id},
                {"createTime", "2023-06-01T07:08:09.120Z"},
                {"type", type},
                {"mediaFile",
                 {{"baseUrl", base},
                  {"mimeType", "image/jpeg"},
                  {"filename", id + ".JPG"},
                  {"mediaFileMetadata",
                   {{"width", 4000},
                    {"height", 2667},
                    {"cameraMake", "PickerMake"},
                    {"cameraModel", "PickerModel"},
                    {"photoMetadata", {{"isoEquivalent", 400}, {"apertureFNumber", 2.8}}}}}}}};
}

// 300 items, three pages of 100: 295 photos whose served files say
// ServedMake / ISO 100 in their own EXIF (written by exiftool into
// `folder`), a video, an item without baseUrl, a broken JPEG, a download
// answering 500 and a baseUrl of another scheme, spread over the pages.
// `photos` below 295 makes a smaller pick of the same shape.
inline Pick three_hundred_items(GoogleFake& fake, const fs::path& folder, int photos = 295) {
    Pick p;
    fs::create_directories(folder);
    const int kPhotos = photos;
    const std::size_t all = static_cast<std::size_t>(photos) + 5;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string id = fmt::format("AF1Qp{:03}", i);
        std::ofstream(folder / (id + ".jpg"), std::ios::binary) << photo_jpeg(i);
        p.photo_ids.push_back(id);
    }
    const std::string out = shell("/usr/bin/exiftool -q -overwrite_original -Make=ServedMake -Model=ServedModel "
                                  "-ISO=100 -FNumber=8 '" +
                                  folder.string() + "' 2>&1");
    EXPECT_EQ(out, "") << "exiftool";
    for (const auto& id : p.photo_ids) {
        fake.set_media(id, slurp_file(folder / (id + ".jpg")));
        p.items.push_back(picked_item(id, fake.media_url(id), "PHOTO"));
    }
    // The odd items, one in each page and two in the last.
    auto put = [&](std::size_t at, Json j) { p.items.insert(p.items.begin() + static_cast<std::ptrdiff_t>(at), j); };
    put(all * 40 / 300, picked_item("clip", fake.media_url(p.photo_ids[0]), "VIDEO"));
    Json bare = picked_item("noaddr", "", "PHOTO");
    bare["mediaFile"].erase("baseUrl");
    put(all * 130 / 300, bare);
    fake.set_media("broken", "not a jpeg at all");
    put(all * 170 / 300, picked_item("broken", fake.media_url("broken"), "PHOTO"));
    fake.set_media("gone", "", 500);
    put(all * 250 / 300, picked_item("gone", fake.media_url("gone"), "PHOTO"));
    std::string other = fake.media_url(p.photo_ids[1]);
    other.replace(0, 4, "ftp");
    put(all * 299 / 300, picked_item("ftpitem", other, "PHOTO"));
    p.kept = kPhotos + 3;
    p.broken_name = "broken.JPG";
    p.gone_name = "gone.JPG";
    p.other_scheme_name = "ftpitem.JPG";
    return p;
}

// The program's environment: the stand-in's addresses and client.
inline std::vector<std::string> program_env(const GoogleFake& fake) {
    return {
        "QUILLO_GOOGLE_TOKEN_URL=" + fake.token_url(),
        "QUILLO_GOOGLE_PICKER_API=" + fake.picker_api(),
        "QUILLO_GOOGLE_PHOTOS_WEB=" + fake.base(),
        "QUILLO_GOOGLE_CLIENT_ID=" + fake.client_id,
        "QUILLO_GOOGLE_CLIENT_SECRET=" + fake.client_secret,
    };
}

// A home whose program finds the detector, with a connected account.
inline void prepare_home(const fs::path& home, GoogleFake& fake, const std::string& refresh_token) {
    const fs::path resources = quillo_core::config::resources_root();
    std::ofstream(home / ".quillo-config.json") << Json{{"resources_dir", resources.string()}}.dump();
    fake.accept_refresh_token(refresh_token);
    quillo_tauri::platform::FileSecretStore store(home / ".local/share/quillo/secrets");
    ASSERT_TRUE(store.write(quillo_tauri::google::kSecretService, quillo_tauri::google::kSecretAccount, refresh_token));
}

// POST /source/add {"kind": "google"}; the answer.
inline Json add_pick(Client& client, const std::string& auth) {
    const auto r = client.request("POST", "/source/add", {auth, "Content-Type: application/json"},
                                  R"({"kind":"google"})", 30000);
    EXPECT_EQ(r.status, 200);
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_discarded() ? Json{{"ok", false}, {"error", r.body}} : j;
}

// GET /batch until the pick `session_id` has ended and its session is gone
// from the stand-in; the last batch seen.
inline Json wait_pick(Client& client, const std::string& auth, const GoogleFake& fake,
                      const std::string& session_id, std::chrono::seconds limit = std::chrono::seconds(240)) {
    Json b;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        b = batch_of(Json::parse(client.get("/batch", {auth}).body));
        if (b["kind"] == "google" && (b["status"] == "done" || b["status"] == "cancelled") &&
            fake.deleted_sessions().contains(session_id))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return b;
}

// The database of a stopped program, opened as the next launch opens it.
struct Offline {
    std::optional<quillo_core::db::Database> db;
    std::optional<quillo_core::db::Connection> conn;
    explicit Offline(const fs::path& home) {
        auto d = quillo_core::db::Database::open((home / "data/quillo.duckdb").string());
        EXPECT_TRUE(d) << d.error().to_string();
        if (!d) return;
        db.emplace(std::move(*d));
        auto c = quillo_core::db::Connection::open(*db);
        EXPECT_TRUE(c);
        if (c) conn.emplace(std::move(*c));
    }
    bool ok() const { return conn.has_value(); }
    std::int64_t n(const std::string& sql) {
        if (!conn) return -1;
        auto r = conn->query_i64(sql);
        EXPECT_TRUE(r && *r) << sql;
        return r && *r ? **r : -1;
    }
};

}  // namespace quillo_test::google_pick
