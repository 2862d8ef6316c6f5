#include "app/taxonomy/thesaurus_routes.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http/local_auth.h"
#include "app/platform/secret_store.h"
#include "app/taxonomy/taxonomy_slot.h"
#include "app/wiring/state.h"
#include "core/migrations/migrations.h"
#include "core/support/config.h"
#include "core/store/thesaurus_leaves.h"
#include "core/support/applog.h"
#include "core/support/atomic_file.h"
#include "core/taxonomy/taxonomy_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"
#include "tests/support/test_support.h"

namespace {

namespace th = quillo_tauri::server::thesaurus;
namespace store = quillo_core::store;
using nlohmann::json;
using quillo_tauri::server::ServerState;

struct ThesaurusState {
    quillo_test::IsolatedHome home;
    quillo_test::TempDir tmp;
    std::optional<ServerState> state;

    // The program's data folder; the keyword files lie beside it.
    std::filesystem::path data = tmp / "app";

    ThesaurusState() {
        std::filesystem::create_directories(data / "thumbnails");
        auto gate = quillo_core::db::DbGate::open((data / "q.duckdb").string());
        EXPECT_TRUE(gate);
        {
            auto w = gate->writer->lock();
            EXPECT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        }
        auto s = ServerState::build({*gate, data, data / "thumbnails", nullptr, nullptr});
        EXPECT_TRUE(s) << s.error().to_string();
        if (s) state.emplace(std::move(*s));
    }
    void install_taxonomy() {
        std::filesystem::create_directories(tmp / "tax");
        quillo_test::make_taxonomy_fixture(tmp / "tax");
        auto t = quillo_core::taxonomy::TaxonomyDb::open(tmp / "tax" / "taxonomy.duckdb");
        ASSERT_TRUE(t) << t.error().to_string();
        quillo_tauri::server::install_taxonomy(*state->taxonomy, std::move(*t), *state->writer);
    }
    void exec(const std::string& sql) {
        auto w = state->writer->lock();
        ASSERT_TRUE(w->exec(sql)) << sql;
    }
    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        auto p = tmp / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::size_t stored() {
        auto r = state->read_pool->lock();
        return store::load_thesaurus(*r)->size();
    }
    json import(th::ImportBody body) { return th::import_draft(*state, body); }
};

// UTF-16 LE with its byte-order mark, from ASCII text.
std::string utf16le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// A minimal catalog holding a keyword tree: the catalog's nameless root,
// Birds > Haliaeetus leucocephalus {Bald Eagle}, and Places > Paris.
void make_catalog(const std::filesystem::path& path, bool with_images_table = true) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, parent INTEGER, name TEXT);"
        "CREATE TABLE AgLibraryKeywordSynonym (id_local INTEGER PRIMARY KEY, keyword INTEGER, name TEXT);"
        "INSERT INTO AgLibraryKeyword VALUES (1, NULL, NULL), (2, 1, 'Birds'), (3, 2, 'Haliaeetus leucocephalus'),"
        " (4, 1, 'Places'), (5, 4, 'Paris');"
        "INSERT INTO AgLibraryKeywordSynonym VALUES (1, 3, 'Bald Eagle'), (2, 3, NULL);";
    if (with_images_table) sql += "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(ThesaurusImport, RefusesWhatItCannotReadWithItsCode) {
    ThesaurusState s;
    s.install_taxonomy();
    const auto fifo = s.tmp / "keywords-fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = s.tmp / "big.txt";
    { std::ofstream(big) << "x"; }
    std::filesystem::resize_file(big, th::kMaxThesaurusFile + 1);
    const auto folder = s.tmp / "folder.csv";
    std::filesystem::create_directories(folder);
    s.exec("INSERT INTO catalogs (name, path, kind) VALUES ('Safari', '/photos/safari', 'folder'),"
           " ('NoPath', NULL, NULL), ('Gone', '" + (s.tmp / "gone.lrcat").string() + "', 'lightroom')");
    const auto synonyms_only = s.file("synonyms.txt", "{Bald Eagle}\n\t{Eagle}\n");

    struct Case {
        const char* name;
        th::ImportBody body;
        const char* error;  // exact code, or the prefix of "read: ..."
    };
    const Case cases[] = {
        {"unknown source", {"xml", "x.txt", std::nullopt}, "unknown_source"},
        {"csv without path", {"csv", std::nullopt, std::nullopt}, "missing_path"},
        {"csv with a blank path", {"csv", " \t", std::nullopt}, "missing_path"},
        {"lrcat with a blank catalog", {"lrcat", std::nullopt, "  "}, "missing_catalog"},
        {"unregistered catalog", {"lrcat", std::nullopt, "Nope"}, "unknown_catalog"},
        {"a folder source", {"lrcat", std::nullopt, "Safari"}, "not_lightroom"},
        {"a catalog without path", {"lrcat", std::nullopt, "NoPath"}, "not_lightroom"},
        {"a missing catalog file", {"lrcat", std::nullopt, "Gone"}, "catalog_unreachable"},
        {"a FIFO answers at once", {"csv", fifo.string(), std::nullopt}, "read: "},
        {"a folder", {"csv", folder.string(), std::nullopt}, "read: "},
        {"a device", {"csv", "/dev/zero", std::nullopt}, "read: "},
        {"a missing file", {"csv", (s.tmp / "absent.txt").string(), std::nullopt}, "read: "},
        {"a file over the size limit", {"csv", big.string(), std::nullopt}, "read: "},
        {"only synonym lines", {"csv", synonyms_only.string(), std::nullopt}, "empty_thesaurus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = s.import(c.body);
        EXPECT_EQ(reply["ok"], false);
        const std::string error = reply.value("error", "");
        if (std::string_view(c.error) == "read: ")
            EXPECT_TRUE(error.starts_with("read: ")) << error;
        else
            EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(s.stored(), 0u);
}

// An import reads keyword exports only: never the program's token, secrets,
// database or configuration, nor any other file the user can read, however
// a link names it. Nothing of a refused file comes back.
TEST(ThesaurusImport, RefusesTheProgramsOwnFilesAndWhatIsNoKeywordFile) {
    ThesaurusState s;
    s.install_taxonomy();
    namespace fs = std::filesystem;
    const fs::path support = quillo_core::config::app_support_dir();
    auto token = quillo_tauri::server::local_auth::load_or_create(support);
    ASSERT_TRUE(token) << token.error().to_string();
    const fs::path token_file = support / std::string(quillo_tauri::server::local_auth::kTokenFile);
    auto secrets = quillo_tauri::platform::FileSecretStore::in_support_folder();
    const std::string secret = "1//refresh-token-of-the-google-sign-in";
    ASSERT_TRUE(secrets.write("quillo-google", "refresh_token", secret));
    const fs::path secret_file = secrets.entry_path("quillo-google", "refresh_token");
    // A valid keyword list, placed where an import must not read.
    const std::string keywords = "Birds\n\tHaliaeetus leucocephalus\n";
    const fs::path in_support = support / "keywords.txt";
    { std::ofstream(in_support) << keywords; }
    const fs::path in_data = s.data / "keywords.csv";
    { std::ofstream(in_data) << keywords; }
    fs::create_symlink(token_file, s.tmp / "token.txt");
    fs::create_symlink(in_support, s.tmp / "linked.txt");
    fs::create_symlink("/etc/passwd", s.tmp / "passwd.txt");
    const auto config = s.file(".quillo-config.txt", keywords);
    fs::create_symlink(config, s.home.path() / ".quillo-config.json");

    const std::vector<std::pair<const char*, fs::path>> cases = {
        {"the local API token file", token_file},
        {"a secret of the secret store", secret_file},
        {"a keyword list in the support folder", in_support},
        {"a keyword list in the data folder", in_data},
        {"the database", s.data / "q.duckdb"},
        {"a link named like an export to the token file", s.tmp / "token.txt"},
        {"a link to a keyword list in the support folder", s.tmp / "linked.txt"},
        {"the system's password file", "/etc/passwd"},
        {"a link named like an export to it", s.tmp / "passwd.txt"},
        {"the configuration file", s.home.path() / ".quillo-config.json"},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        const auto reply = s.import({"csv", path.string(), std::nullopt});
        EXPECT_EQ(reply["ok"], false);
        EXPECT_TRUE(reply.value("error", "").starts_with("read: ")) << reply.dump();
        EXPECT_FALSE(reply.contains("leaves"));
        const std::string text = reply.dump();
        EXPECT_EQ(text.find(*token), std::string::npos);
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_EQ(text.find("root:"), std::string::npos);
    }
    // The same list beside the program's folders is read.
    const auto beside = s.file("keywords.txt", keywords);
    EXPECT_EQ(s.import({"csv", beside.string(), std::nullopt})["ok"], true);
}

TEST(ThesaurusImport, AFirstImportOfAUtf16FileIsADraftOnly) {
    ThesaurusState s;
    const auto path = s.file("Keywords Export.txt", utf16le("Birds\r\n\tHaliaeetus leucocephalus\r\n\t\t{Bald Eagle}\r\n"
                                                              "Places\r\n\tParis\r\n"));
    EXPECT_EQ(s.import({"csv", path.string(), std::nullopt})["error"], "taxonomy_not_ready");
    s.install_taxonomy();

    auto reply = s.import({"csv", path.string(), std::nullopt});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["source"], "csv:Keywords Export.txt");
    EXPECT_EQ(reply["firstImport"], true);
    EXPECT_EQ(reply["stats"]["added"], 2);
    EXPECT_EQ(reply["counts"]["leaves"], 2);
    ASSERT_EQ(reply["leaves"].size(), 2u);
    json eagle;
    for (const auto& l : reply["leaves"])
        if (l["segments"].back() == "Haliaeetus leucocephalus") eagle = l;
    EXPECT_EQ(eagle["status"], "resolved");
    EXPECT_EQ(eagle["scientific"], "Haliaeetus leucocephalus");
    EXPECT_EQ(eagle["synonyms"], json::array({"Bald Eagle"}));
    EXPECT_EQ(eagle["source"], "csv:Keywords Export.txt");
    EXPECT_EQ(s.stored(), 0u);
}

TEST(ThesaurusImport, ACsvExportInUtf16FromIconvResolves) {
    QUILLO_NEED_FIXTURES(quillo_test::missing_fixture({"/usr/bin/iconv"}, "apt-get install libc-bin"));
    ThesaurusState s;
    s.install_taxonomy();
    const auto utf8 = s.file("export.csv",
                             "Include on Export,Export Containing Keywords,Export Synonyms,Synonyms,Keyword\r\n"
                             "1,1,1,,Vögel\r\n1,1,1,,\tHaliaeetus leucocephalus\r\n1,1,1,,\t\t{Weißkopfseeadler}\r\n");
    const auto utf16 = s.tmp / "export-utf16.csv";
    const auto converted = quillo_test::command_output({"/usr/bin/iconv", "-f", "UTF-8", "-t", "UTF-16", utf8.string()});
    ASSERT_TRUE(converted) << "iconv failed on " << utf8;
    { std::ofstream(utf16, std::ios::binary) << *converted; }

    auto reply = s.import({"csv", utf16.string(), std::nullopt});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["source"], "csv:export-utf16.csv");
    ASSERT_EQ(reply["leaves"].size(), 1u);
    EXPECT_EQ(reply["leaves"][0]["segments"], json::array({"Vögel", "Haliaeetus leucocephalus"}));
    EXPECT_EQ(reply["leaves"][0]["synonyms"], json::array({"Weißkopfseeadler"}));
    EXPECT_EQ(reply["leaves"][0]["status"], "resolved");
}

TEST(ThesaurusImport, ReadsACatalogsKeywordTreeLiveOrAsTheFileLies) {
    ThesaurusState s;
    s.install_taxonomy();
    const auto good = s.tmp / "Birds 2024.lrcat";
    const auto plain = s.tmp / "Old.lrcat";   // no Adobe_images: the live probe fails
    const auto locked = s.tmp / "Busy.lrcat";  // the same, with a write-ahead log beside it
    make_catalog(good);
    make_catalog(plain, false);
    make_catalog(locked, false);
    { std::ofstream(locked.string() + "-wal") << "pending"; }
    s.exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds 2024', '" + good.string() + "', NULL), ('Old', '" +
           plain.string() + "', 'lightroom'), ('Busy', '" + locked.string() + "', '')");

    for (const char* name : {"Birds 2024", "Old"}) {
        SCOPED_TRACE(name);
        auto reply = s.import({"lrcat", std::nullopt, name});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["source"], std::string("lrcat:") + name);
        ASSERT_EQ(reply["leaves"].size(), 2u);
        EXPECT_EQ(reply["leaves"][0]["segments"], json::array({"Birds", "Haliaeetus leucocephalus"}));
        EXPECT_EQ(reply["leaves"][0]["synonyms"], json::array({"Bald Eagle"}));
        EXPECT_EQ(reply["leaves"][0]["status"], "resolved");
        EXPECT_EQ(reply["leaves"][1]["segments"], json::array({"Places", "Paris"}));
    }
    EXPECT_EQ(s.import({"lrcat", std::nullopt, "Busy"})["error"], "lightroom_open_wal");
}

// A draft of many leaves answers its counts and its first page only; a
// catalog whose keywords form a parent cycle is read with the cycle cut and
// a durable line saying so.
TEST(ThesaurusImport, ALargeDraftAnswersItsCountsAndFirstPage) {
    ThesaurusState s;
    s.install_taxonomy();
    const std::size_t leaves = th::kDraftFirstPage + 7;
    std::string text = "Places\n";
    for (std::size_t i = 0; i < leaves; ++i) text += fmt::format("\tPlace {:05}\n", i);
    auto reply = s.import({"csv", s.file("many.txt", text).string(), std::nullopt});
    ASSERT_EQ(reply["ok"], true) << reply.dump().substr(0, 300);
    EXPECT_EQ(reply["counts"]["leaves"], leaves);
    EXPECT_EQ(reply["stats"]["added"], leaves);
    ASSERT_EQ(reply["leaves"].size(), th::kDraftFirstPage);
    EXPECT_EQ(reply["leaves"][0]["segments"], json::array({"Places", "Place 00000"}));

    const auto cyclic = s.tmp / "Cycle.lrcat";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(cyclic.c_str(), &db), SQLITE_OK);
        const char* sql =
            "CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, parent INTEGER, name TEXT);"
            "CREATE TABLE AgLibraryKeywordSynonym (id_local INTEGER PRIMARY KEY, keyword INTEGER, name TEXT);"
            "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT);"
            "INSERT INTO AgLibraryKeyword VALUES (3, 4, 'Birds'), (4, 3, 'Animals'), (5, 3, 'Parus major');";
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    s.exec("INSERT INTO catalogs (name, path, kind) VALUES ('Cycle', '" + cyclic.string() + "', 'lightroom')");
    auto cut = s.import({"lrcat", std::nullopt, "Cycle"});
    ASSERT_EQ(cut["ok"], true) << cut.dump();
    ASSERT_EQ(cut["leaves"].size(), 1u);
    EXPECT_EQ(cut["leaves"][0]["segments"], json::array({"Birds", "Parus major"}));
    const std::string log = quillo_core::read_file(*quillo_core::applog::log_path()).value_or("");
    EXPECT_NE(log.find("[thesaurus] Cycle: 1 keyword parent cycle(s) cut, the first at keyword 3"), std::string::npos)
        << log;
}

// A catalog whose keyword table has a damaged page part-way through answers
// SQLite's message: a draft of the leaves before it would drop the
// mappings of every leaf after it once saved.
TEST(ThesaurusImport, ADamagedKeywordTableAnswersItsErrorNotAShortDraft) {
    ThesaurusState s;
    s.install_taxonomy();
    const auto damaged = s.tmp / "Damaged.lrcat";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(damaged.c_str(), &db), SQLITE_OK);
        std::string sql =
            "PRAGMA page_size = 1024;"
            "CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, parent INTEGER, name TEXT);"
            "CREATE TABLE AgLibraryKeywordSynonym (id_local INTEGER PRIMARY KEY, keyword INTEGER, name TEXT);"
            "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global TEXT);"
            "BEGIN; INSERT INTO AgLibraryKeyword VALUES (1, NULL, 'Places');";
        for (int i = 2; i <= 3000; ++i)
            sql += fmt::format("INSERT INTO AgLibraryKeyword VALUES ({0}, 1, 'A place named {0:05} with a long name');", i);
        sql += "COMMIT;";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT pageno FROM dbstat WHERE name = 'AgLibraryKeyword' AND pagetype = 'leaf' "
                                     "ORDER BY pageno",
                                     -1, &st, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        std::vector<std::int64_t> leaves;
        while (sqlite3_step(st) == SQLITE_ROW) leaves.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        ASSERT_GE(leaves.size(), 10u);
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((leaves[leaves.size() / 2] - 1) * 1024);
        const std::string junk(1024, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    s.exec("INSERT INTO catalogs (name, path, kind) VALUES ('Damaged', '" + damaged.string() + "', 'lightroom')");
    auto reply = s.import({"lrcat", std::nullopt, "Damaged"});
    EXPECT_EQ(reply["ok"], false) << reply.dump().substr(0, 300);
    const std::string error = reply.value("error", "");
    EXPECT_TRUE(error.starts_with("lrcat: ")) << error;
    EXPECT_NE(error.find("malformed"), std::string::npos) << error;
    EXPECT_EQ(s.stored(), 0u);
}

TEST(ThesaurusSave, StoresCurrentNamesAndCheckedFormsOnly) {
    ThesaurusState s;
    auto leaf = [](json segments, const char* status, json extra = json::object()) {
        json l = {{"pathKey", "whatever"}, {"segments", std::move(segments)}, {"status", status}};
        l.update(extra);
        return l;
    };
    std::vector<quillo_core::thesaurus::MappedLeaf> leaves;
    for (const auto& j : {
             leaf({"Birds", "Old Tit"}, "manual", {{"nodeId", 21}, {"scientific", "Parus oldus"}, {"form", "Parus major fake"}}),
             leaf({"Birds", "Mystery"}, "manual", {{"scientific", "Whatever"}, {"warning", "ambiguous"}}),
             leaf({"Birds", "Eagle"}, "resolved", {{"nodeId", 7}, {"scientific", "Haliaeetus leucocephalus"}}),
             leaf({"birds", "EAGLE"}, "unresolved"),
             leaf({"Places", "Paris"}, "not_species", {{"form", "x"}}),
         })
        leaves.push_back(*quillo_core::thesaurus::mapped_leaf_from_json(j));

    EXPECT_EQ(th::save_leaves(*s.state, leaves)["error"], "taxonomy_not_ready");
    EXPECT_EQ(s.stored(), 0u);
    s.install_taxonomy();
    auto reply = th::save_leaves(*s.state, leaves);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["saved"], 5);

    auto got = th::thesaurus_get(*s.state);
    ASSERT_EQ(got["ok"], true);
    ASSERT_EQ(got["leaves"].size(), 4u);  // the two eagles share a path key
    std::map<std::string, json> by_key;
    for (const auto& l : got["leaves"]) by_key[l["pathKey"]] = l;
    const auto& tit = by_key.at("birds|old tit");
    EXPECT_EQ(tit["status"], "manual");
    EXPECT_EQ(tit["method"], "manual");
    EXPECT_EQ(tit["scientific"], "Parus major");
    EXPECT_EQ(tit["nodeId"], 20);
    EXPECT_TRUE(tit["form"].is_null());
    const auto& mystery = by_key.at("birds|mystery");
    EXPECT_EQ(mystery["status"], "manual");
    EXPECT_TRUE(mystery["scientific"].is_null());
    EXPECT_TRUE(mystery["warning"].is_null());
    EXPECT_EQ(by_key.at("birds|eagle")["status"], "resolved");
    EXPECT_TRUE(by_key.at("places|paris")["form"].is_null());
    EXPECT_EQ(got["counts"], json({{"leaves", 4}, {"manual", 2}, {"notSpecies", 1}, {"resolved", 1}, {"unresolved", 0}}));
}

TEST(ThesaurusRoutes, AnswerOverHttpAndRefuseMalformedBodies) {
    ThesaurusState s;
    auto server = quillo_test::serve_routes(*s.state);
    ASSERT_NE(server.port, 0);
    quillo_test::Client client(server.port);
    const std::vector<std::string> json_type = {"Content-Type: application/json"};

    auto empty = client.request("GET", "/thesaurus");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(json::parse(empty.body),
              json({{"counts", {{"leaves", 0}, {"manual", 0}, {"notSpecies", 0}, {"resolved", 0}, {"unresolved", 0}}},
                    {"leaves", json::array()},
                    {"ok", true}}));
    EXPECT_EQ(client.request("POST", "/thesaurus/import", json_type, R"({"path": "x"})").status, 422);
    EXPECT_EQ(client.request("POST", "/thesaurus/import", {"Content-Type: text/plain"}, R"({"source": "csv"})").status, 415);
    EXPECT_EQ(client.request("PUT", "/thesaurus", json_type, R"({"leaves": [{"segments": ["a"]}]})").status, 422);
    EXPECT_EQ(client.request("PUT", "/thesaurus", json_type, R"({"leaves": [)").status, 400);

    auto unknown = client.request("POST", "/thesaurus/import", json_type, R"({"source": "zip"})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(json::parse(unknown.body), json({{"error", "unknown_source"}, {"ok", false}}));
    auto saved = client.request("PUT", "/thesaurus", json_type,
                                R"({"leaves": [{"pathKey": "", "segments": ["Birds", "Robin"], "status": "unresolved"}]})");
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(json::parse(saved.body)["saved"], 1);
    EXPECT_EQ(s.stored(), 1u);
}

// Over HTTP the draft arrives as it is written, leaf by leaf, whole and
// framed: the hand-made mapping of a stored leaf follows it.
TEST(ThesaurusRoutes, AnImportAnswersItsDraftOverHttp) {
    ThesaurusState s;
    s.install_taxonomy();
    const auto catalog = s.tmp / "Birds 2024.lrcat";
    make_catalog(catalog);
    s.exec("INSERT INTO catalogs (name, path, kind) VALUES ('Birds 2024', '" + catalog.string() + "', 'lightroom')");
    auto manual = quillo_core::thesaurus::mapped_leaf_from_json(
        {{"pathKey", ""}, {"segments", {"Places", "Paris"}}, {"status", "manual"}, {"nodeId", 20}});
    ASSERT_TRUE(manual);
    ASSERT_EQ(th::save_leaves(*s.state, {*manual})["ok"], true);

    auto server = quillo_test::serve_routes(*s.state);
    ASSERT_NE(server.port, 0);
    quillo_test::Client client(server.port);
    auto reply = client.request("POST", "/thesaurus/import", {"Content-Type: application/json"},
                                R"({"source": "lrcat", "catalog": "Birds 2024"})");
    ASSERT_EQ(reply.status, 200);
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["firstImport"], false);
    EXPECT_EQ(body["counts"], json({{"leaves", 2}, {"manual", 1}, {"notSpecies", 0}, {"resolved", 1}, {"unresolved", 0}}));
    EXPECT_EQ(body["stats"], json({{"added", 1}, {"kept_manual", 1}, {"moved", 0}, {"removed", 0}}));
    ASSERT_EQ(body["leaves"].size(), 2u);
    EXPECT_EQ(body["leaves"][0]["pathKey"], "birds|haliaeetus leucocephalus");
    EXPECT_EQ(body["leaves"][0]["status"], "resolved");
    const auto& paris = body["leaves"][1];
    EXPECT_EQ(paris["segments"], json::array({"Places", "Paris"}));
    EXPECT_EQ(paris["status"], "manual");
    EXPECT_EQ(paris["method"], "manual");
    EXPECT_EQ(paris["scientific"], "Parus major");
    EXPECT_EQ(paris["source"], "lrcat:Birds 2024");
    EXPECT_EQ(body, s.import({"lrcat", std::nullopt, "Birds 2024"}));
}

}  // namespace
