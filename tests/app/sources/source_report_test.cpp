// The per-source report: the JSON report and the CSV of left-out photos
// through their services and over HTTP, the coverage snapshot, the
// implausible capture dates, and the CSV read back by Python's csv module.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/sources/source_report.h"
#include "core/text/csv.h"
#include "tests/app/batch/batch_fixture.h"
#include "tests/app/http/test_client.h"
#include "tests/app/http/test_server.h"

using namespace quillo_tauri::server;
using namespace quillo_tauri::server::source;
using nlohmann::json;
namespace fs = std::filesystem;
namespace store = quillo_core::store;

namespace {

// The UTF-8 byte-order mark, three bytes that the CSV text starts with even when it has no rows.
constexpr const char* kBom = "\xEF\xBB\xBF";

// Wraps the two report services. A failed call is recorded as a test failure and yields null JSON
// or an empty string, so the rest of the test still runs.
struct SourceReport : quillo_test::batch::BatchFixture {
    json report(const std::string& catalog) {
        auto r = source_report(state, catalog);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : json();
    }
    std::string csv(const ReportCsvBody& body) {
        auto r = source_report_csv(state, body);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::string();
    }
    // `n` skips of source `catalog`, the k-th at time 1000 + k with reason
    // "read_error" for even k, "too_small" for odd k.
    void skips(const std::string& catalog, int n) {
        // range(n) counts from 0, so 501 skips give k = 0 to 500: 251 even ones with reason
        // read_error and detail 'EIO', and 250 odd ones with a NULL detail.
        exec(fmt::format("INSERT INTO analysis_skips (catalog, lr_id, reason, label, detail, at_secs) SELECT '{}', "
                         "'fp:' || k, CASE WHEN k % 2 = 0 THEN 'read_error' ELSE 'too_small' END, 'f' || k || '.jpg', "
                         "CASE WHEN k % 2 = 0 THEN 'EIO' END, 1000 + k FROM range({}) t(k)",
                         catalog, n));
    }
};

TEST_F(SourceReport, AnUnknownSourceReportsNothing) {
    // A name without rows is not an error: it gets the full shape with zeros, empty lists and
    // nulls, so a reader finds the same keys as for a real source.
    EXPECT_EQ(report("nobody"),
              json({{"catalog", "nobody"},       {"total", 0},         {"analyzed", 0},
                    {"skippedCount", 0},         {"rejected", 0},      {"outOfScope", 0},
                    {"parseFailed", 0},          {"notReached", 0},    {"scannedAt", nullptr},
                    {"counts", json::array()},   {"skipped", json::array()}, {"skippedShown", 0},
                    {"skippedTruncated", false}, {"lastScan", nullptr},
                    {"implausibleDates", {{"count", 0}, {"rows", json::array()}, {"truncated", false}}}}));
    // The body holds the source, the heading lines, the column headers and the reason texts, in
    // this order. Heading lines get '# ' in front, headers are quoted.
    EXPECT_EQ(csv(ReportCsvBody{"nobody", {"Report"}, {"Reason", "Fix"}, {}}),
              std::string(kBom) + "# Report\n\"Reason\",\"Fix\"\n");
}

TEST_F(SourceReport, AFolderSourceCountsItsPhotosSkipsAndLastSync) {
    exec("INSERT INTO images (lr_id, catalog) SELECT 'fp:i' || k, 'Birds' FROM range(3) t(k)");
    // One more than the 500 rows the report lists, so the counts and the list must differ. The two
    // skips of 'Other' must not show up in either.
    skips("Birds", 501);
    skips("Other", 2);
    exec("INSERT INTO folder_scan_summary (catalog, ingested, moved, retired, unchanged, photos, walk_ms, diff_ms, "
         "ingest_ms, scanned_at) VALUES ('Birds', 3, 1, 2, 4, 7, 10, 11, 12, 1700000000)");
    const json r = report("Birds");
    EXPECT_EQ(r["analyzed"], 3);
    EXPECT_EQ(r["skippedCount"], 501);
    EXPECT_EQ(r["total"], 504);  // no catalog snapshot: held plus skipped
    EXPECT_EQ(r["scannedAt"], nullptr);
    // Counted over the 501 rows, not over the listed ones: with k = 0 cut off, the list alone
    // would give only 250 for read_error.
    EXPECT_EQ(r["counts"], json({{{"reason", "read_error"}, {"count", 251}}, {{"reason", "too_small"}, {"count", 250}}}));
    ASSERT_EQ(r["skipped"].size(), 500u);
    // Newest first: k = 500 has time 1500 and leads, entry 499 is k = 1, and k = 0, the oldest, is
    // the one dropped.
    EXPECT_EQ(r["skipped"][0], json({{"lrId", "fp:500"}, {"reason", "read_error"}, {"label", "f500.jpg"},
                                     {"detail", "EIO"}, {"atSecs", 1500}}));
    EXPECT_EQ(r["skipped"][1]["detail"], nullptr);
    EXPECT_EQ(r["skipped"][499]["lrId"], "fp:1");
    EXPECT_EQ(r["skippedShown"], 500);
    EXPECT_EQ(r["skippedTruncated"], true);
    EXPECT_EQ(r["lastScan"], json({{"ingested", 3}, {"moved", 1}, {"retired", 2}, {"unchanged", 4}, {"photos", 7},
                                   {"updated", 0}, {"walkMs", 10}, {"diffMs", 11}, {"ingestMs", 12},
                                   {"scannedAt", 1700000000}}));
}

TEST_F(SourceReport, ACatalogScanSnapshotGivesTheTotalAndCoverage) {
    // Two photos are held while the snapshot says 100, so the total has to come from the snapshot;
    // held plus skipped would give 2.
    exec("INSERT INTO images (lr_id, catalog) VALUES ('a', 'Cat'), ('b', 'Cat')");
    upsert_source_coverage(state, "Cat", 90, 1, 2, 3, 4);
    upsert_source_coverage(state, "Cat", 100, 5, 6, 7, 8);  // the last scan's figures replace the first's
    const json r = report("Cat");
    EXPECT_EQ(r["total"], 100);
    EXPECT_EQ(r["analyzed"], 2);
    EXPECT_EQ(r["rejected"], 5);
    EXPECT_EQ(r["outOfScope"], 6);
    EXPECT_EQ(r["parseFailed"], 7);
    EXPECT_EQ(r["notReached"], 8);
    EXPECT_GT(r["scannedAt"].get<std::int64_t>(), 1'700'000'000);
    EXPECT_EQ(r["lastScan"], nullptr);
}

TEST_F(SourceReport, CaptureDatesMoreThanADayAfterTheirSessionAreImplausible) {
    // Session 501 starts on 1 May at 08:00, so its limit is 2 May at 08:00: the case at 07:00 (23
    // hours) passes and the one at 09:00 (25 hours) is reported.
    exec("INSERT INTO sessions (id, started_at, catalog, source, image_count) VALUES (501, TIMESTAMP '2024-05-01 "
         "08:00:00', 'S', 'folder_scan', 0)");
    struct Case {
        const char* lr_id;
        const char* session;  // SQL
        const char* captured;  // SQL
        const char* master;
        const char* path;
        bool implausible;
    };
    // Without a session to compare with, whether the id is NULL or, like 999, matches no session
    // row, the capture is held against the present time: two days ahead is reported, 2020 is not.
    // A photo without a capture date is not reported.
    const Case cases[] = {
        {"fp:23h", "501", "TIMESTAMP '2024-05-02 07:00:00'", "", "/p/a.jpg", false},
        {"fp:25h", "501", "TIMESTAMP '2024-05-02 09:00:00'", "", "/p/b.jpg", true},
        {"fp:master", "501", "TIMESTAMP '2024-05-03 10:30:00'", "Master.NEF", "/p/c.jpg", true},
        {"fp:backslash", "501", "TIMESTAMP '2024-05-03 10:30:00'", "", "C:\\pics\\d.jpg", true},
        {"fp:bare", "501", "TIMESTAMP '2024-06-01 00:00:00'", "", "", true},
        {"fp:future", "NULL", "CAST(now() AS TIMESTAMP) + INTERVAL 2 DAY", "", "/p/e.jpg", true},
        {"fp:gone-session", "999", "CAST(now() AS TIMESTAMP) + INTERVAL 2 DAY", "", "/p/f.jpg", true},
        {"fp:past", "NULL", "TIMESTAMP '2020-01-01 00:00:00'", "", "/p/g.jpg", false},
        {"fp:undated", "501", "NULL", "", "/p/h.jpg", false},
    };
    for (const auto& c : cases)
        exec(fmt::format("INSERT INTO images (lr_id, catalog, session_id, captured_at, master_name, lr_path) VALUES "
                         "('{}', 'S', {}, {}, '{}', '{}')",
                         c.lr_id, c.session, c.captured, c.master, c.path));
    const json r = report("S")["implausibleDates"];
    EXPECT_EQ(r["count"], 6);
    EXPECT_EQ(r["truncated"], false);
    ASSERT_EQ(r["rows"].size(), 6u);
    // Latest capture first; equal captures by identifier.
    std::vector<std::string> ids;
    for (const auto& row : r["rows"]) ids.push_back(row["lrId"]);
    // The first two places belong to fp:future and fp:gone-session. Their dates come from now() in
    // separate inserts, so their order is not fixed and the checks start at the third.
    EXPECT_EQ(ids[2], "fp:bare");
    EXPECT_EQ(ids[3], "fp:backslash");
    EXPECT_EQ(ids[4], "fp:master");
    EXPECT_EQ(ids[5], "fp:25h");
    // The file is the master name if there is one, else the last part of the path, split at a
    // slash or a backslash, else the identifier, as here where both are empty.
    EXPECT_EQ(r["rows"][2], json({{"lrId", "fp:bare"}, {"file", "fp:bare"}, {"capturedAt", "2024-06-01 00:00"}}));
    EXPECT_EQ(r["rows"][3]["file"], "d.jpg");
    EXPECT_EQ(r["rows"][4]["file"], "Master.NEF");
    EXPECT_EQ(r["rows"][5], json({{"lrId", "fp:25h"}, {"file", "b.jpg"}, {"capturedAt", "2024-05-02 09:00"}}));
}

TEST(ReportCsvText, QuotesEveryCellAndKeepsFormulasAsText) {
    ReportCsvBody body{"S", {"Made, \"today\"", ""}, {"Reason", "Fix", "File", "Detail", "Id"},
                       {{"read_error", {"Unreadable \"file\"", "Check the disk"}}}};
    // A spreadsheet may take a cell that starts with =, -, @, +, a tab or a carriage return for a
    // formula; the last three rows put one of these in front of each label and detail.
    const std::vector<store::SkippedPhoto> skips{
        {"fp:1", "read_error", std::string("a,b.jpg"), std::string("line1\nline2"), 5},
        {"fp:2", "odd_code", std::nullopt, std::nullopt, 4},
        {"fp:3", "too_small", std::string("=HYPERLINK(\"x\")"), std::string("-3"), 3},
        {"fp:4", "too_small", std::string("@SUM"), std::string("\tx"), 2},
        {"fp:5", "too_small", std::string("+1"), std::string("\rx"), 1},
    };
    const std::vector<store::ImplausibleCapture> dates{{"fp:9", "z.jpg", "2030-01-01 10:00"}};
    // A leading apostrophe keeps such cells as text, and a quote inside a cell is doubled. Heading
    // lines are written without quoting. A reason with no entry in the body, such as odd_code,
    // shows its code and an empty fix, and a missing label or detail gives an empty cell.
    EXPECT_EQ(report_csv_text(body, skips, dates),
              std::string(kBom) +
                  "# Made, \"today\"\n"
                  "# \n"
                  "\"Reason\",\"Fix\",\"File\",\"Detail\",\"Id\"\n"
                  "\"Unreadable \"\"file\"\"\",\"Check the disk\",\"a,b.jpg\",\"line1\nline2\",\"fp:1\"\n"
                  "\"odd_code\",\"\",\"\",\"\",\"fp:2\"\n"
                  "\"too_small\",\"\",\"'=HYPERLINK(\"\"x\"\")\",\"'-3\",\"fp:3\"\n"
                  "\"too_small\",\"\",\"'@SUM\",\"'\tx\",\"fp:4\"\n"
                  "\"too_small\",\"\",\"'+1\",\"'\rx\",\"fp:5\"\n"
                  "\"implausible_date\",\"\",\"z.jpg\",\"2030-01-01 10:00\",\"fp:9\"\n");
    // No headers: an empty header line.
    EXPECT_EQ(report_csv_text(ReportCsvBody{"S", {}, {}, {}}, {}, {}), std::string(kBom) + "\n");
}

// Python's csv module, an independent reader, must read the file back to
// the very cells: byte-order mark, doubled quotes, commas and line feeds
// inside cells, formula cells kept as text, and every one of 601 skips.
TEST_F(SourceReport, PythonReadsTheCsvBackCellForCell) {
    skips("Birds", 601);
    // Times 5000 and 4000 are later than 1600, the last of the 601, so these two rows come first.
    // The doubled '' is SQL for one quote inside the label.
    exec("INSERT INTO analysis_skips (catalog, lr_id, reason, label, detail, at_secs) VALUES ('Birds', 'fp:odd', "
         "'decode_error', 'say \"cheese\", twice.jpg', 'first\nsecond', 5000), ('Birds', 'fp:f', 'read_error', "
         "'=cmd|'' /c calc''!A1.jpg', NULL, 4000)");
    exec("INSERT INTO images (lr_id, catalog, captured_at) VALUES ('fp:late', 'Birds', CAST(now() AS TIMESTAMP) + "
         "INTERVAL 3 DAY)");
    const ReportCsvBody body{"Birds", {"Source: Birds, \"all\""}, {"Reason", "What to do", "File", "Detail", "Id"},
                             {{"read_error", {"Unreadable", "Plug the disk in, then scan"}}}};
    const std::string text = csv(body);
    const fs::path file = tmp / "report.csv";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python opens it; binary mode keeps the line feeds as they are.
    std::ofstream(file, std::ios::binary) << text;

    const fs::path out = tmp / "cells.json";
    // The csv module knows no comment lines, so the script takes the first line off and checks it
    // apart. newline='' keeps line feeds inside cells unchanged. A failed assert ends Python with
    // a non-zero code, which the check on rc catches.
    const std::string script =
        "import csv, io, json, sys\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "assert raw.startswith(b'\\xef\\xbb\\xbf'), 'no byte-order mark'\n"
        "first, rest = raw.decode('utf-8-sig').split('\\n', 1)\n"
        "assert first == '# Source: Birds, \"all\"', first\n"
        "json.dump(list(csv.reader(io.StringIO(rest, newline=''))), open(sys.argv[2], 'w'))\n";
    const fs::path py = tmp / "read.py";
    std::ofstream(py) << script;
    const int rc = std::system(fmt::format("python3 '{}' '{}' '{}'", py.string(), file.string(), out.string()).c_str());
    ASSERT_EQ(rc, 0);
    std::ifstream in(out);
    const json rows = json::parse(in);
    ASSERT_EQ(rows.size(), 1u + 603u + 1u);  // header, every skip, the late photo
    EXPECT_EQ(rows[0], json({"Reason", "What to do", "File", "Detail", "Id"}));
    EXPECT_EQ(rows[1], json({"decode_error", "", "say \"cheese\", twice.jpg", "first\nsecond", "fp:odd"}));
    EXPECT_EQ(rows[2], json({"Unreadable", "Plug the disk in, then scan", "'=cmd|' /c calc'!A1.jpg", "", "fp:f"}));
    // Row 3 is k = 600 and k falls by one per row, so k = 1 stands in row 602 and k = 0 in row
    // 603; the photo with the late date follows the skips.
    EXPECT_EQ(rows[3], json({"Unreadable", "Plug the disk in, then scan", "f600.jpg", "EIO", "fp:600"}));
    EXPECT_EQ(rows[602], json({"too_small", "", "f1.jpg", "", "fp:1"}));
    EXPECT_EQ(rows[603], json({"Unreadable", "Plug the disk in, then scan", "f0.jpg", "EIO", "fp:0"}));
    EXPECT_EQ(rows[604][0], "implausible_date");
    EXPECT_EQ(rows[604][4], "fp:late");
}

TEST_F(SourceReport, OverHttp) {
    auto served = quillo_test::serve_routes(state);
    ASSERT_NE(served.port, 0);
    quillo_test::Client client(served.port);
    skips("Birds", 2);

    auto r = client.request("GET", "/source/report?catalog=Birds");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["skippedCount"], 2);
    EXPECT_EQ(client.request("GET", "/source/report").status, 400);

    const std::vector<std::string> json_type{"Content-Type: application/json"};
    auto c = client.request("POST", "/source/report.csv", json_type,
                            R"({"catalog": "Birds", "headers": ["A"], "reasons": {"too_small": {"label": "Small", "fix": "-"}}})");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(c.header("cache-control"), "no-store");
    EXPECT_FALSE(c.has_header("content-disposition"));
    // The later skip, k = 1, comes first with reason too_small, so its row starts with the texts
    // sent for that code. The fix '-' gets the apostrophe because texts from the client are
    // treated like stored ones.
    EXPECT_TRUE(c.body.starts_with(std::string(kBom) + "\"A\"\n\"Small\",\"'-\",")) << c.body;
    // In turn: no catalog, no headers, a header that is not a string, and a reason without a fix.
    for (const char* bad : {R"({"headers": []})", R"({"catalog": "B"})", R"({"catalog": "B", "headers": [1]})",
                            R"({"catalog": "B", "headers": [], "reasons": {"x": {"label": "l"}}})"})
        EXPECT_EQ(client.request("POST", "/source/report.csv", json_type, bad).status, 422) << bad;

    // Reads that fail answer 500, never a clean-looking empty report.
    exec("ALTER TABLE analysis_skips RENAME TO analysis_skips_gone");
    EXPECT_EQ(client.request("GET", "/source/report?catalog=Birds").status, 500);
    EXPECT_EQ(client.request("POST", "/source/report.csv", json_type, R"({"catalog": "Birds", "headers": []})").status,
              500);
}

}  // namespace
