// Reveal through the running program: POST /vantor/reveal hands the link to
// the sibling application's desktop entry (here a recording script in a
// scratch XDG_DATA_HOME), and Python's own URL and base64 readers find the
// catalog path and the photo in what the script received.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/gate.h"
#include "core/migrations/migrations.h"
#include "tests/app/quillo_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace db = quillo_core::db;
using nlohmann::json;

namespace {

// Runs the program as a real process and checks a reveal from the HTTP request to the script that
// a desktop entry launches. The desktop entry and the seeded database are put in place first, then
// the program is started on the same scratch home, and photo ids are posted to it. The script
// writes the link it was given to a file, which the test compares with the reply and has Python
// decode. The file is polled for up to 30 seconds, since the reply may arrive before the script
// has finished.
bool wait_for_file(const fs::path& p) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Python reads the link: its kind, and for a catalog link the decoded
// catalog path and the photo; for a representation link the reference.
constexpr const char* kReader = R"py(
import base64, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True, strict_parsing=True))
if u.netloc == "reveal":
    print(u.scheme, u.netloc, base64.b64decode(q["caller"], validate=True).decode("utf-8"), q["uuid"], sep="|")
else:
    print(u.scheme, u.netloc, q["uuid"], sep="|")
)py";

}  // namespace

TEST(V1RevealProcess, TheLinkReachesTheSiblingsDesktopEntry) {
    // The condition yields nullopt when both tools are there and a message otherwise. Python is
    // probed by running an empty program, so an interpreter that cannot start counts as missing.
    QUILLO_NEED_FIXTURES(fs::exists("/usr/bin/gio") &&
                                 quillo_test::command_output({"python3", "-c", "pass"})
                             ? std::nullopt
                             : std::optional<std::string>("gio or python3 missing: run scripts/bootstrap"));
    quillo_test::IsolatedHome isolated;
    quillo_test::TempDir home;
    const fs::path apps = home.path() / "xdg";
    const fs::path out = home.path() / "received";
    fs::create_directories(apps / "applications");
    {
        const fs::path script = home.path() / "vantor.sh";
        // The script writes to a .tmp name and renames it, so the poll for existence cannot pick
        // up a half-written link. With printf '%s' no newline is added, which keeps the later
        // comparison exact.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << ".tmp' && mv '"
                              << out.string() << ".tmp' '" << out.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        // The %u field hands over one URL, which the script sees as its first argument.
        std::ofstream(apps / "applications" / "io.brel.Vantor.desktop")
            << "[Desktop Entry]\nType=Application\nName=Vantor\nExec=" << script.string() << " %u\n";
    }
    // The space, the plus and the é put both encodings to the test: the path has to be UTF-8
    // inside the base64 text, and a plus left bare in the query would be read by parse_qsl as a
    // space, which validate=True then rejects.
    const std::string catalog_path = "/Cats/My Main+ é.lrcat";
    {
        fs::create_directories(home.path() / "data");
        // The gate and its writer lock end with this block, before the program starts, because
        // DuckDB lets a single process hold a database file for writing.
        auto gate = db::DbGate::open((home.path() / "data" / "quillo.duckdb").string());
        ASSERT_TRUE(gate) << gate.error().to_string();
        auto w = gate->writer->lock();
        ASSERT_TRUE(quillo_core::database_migrations::run_migrations(*w));
        ASSERT_TRUE(w->execute("INSERT INTO catalogs (name, path, kind, links) VALUES (?, ?, 'lightroom', ?), "
                               "('Plain', '/Cats/Other.lrcat', 'lightroom', NULL)",
                               db::params(std::string("Main"), catalog_path,
                                          std::string(R"([{"app":"vantor","label":"","sourceUuid":"S"}])"))));
        // Three situations: E1F2-ab sits in the catalog that has a vantor link, while P1 and P2
        // sit in one without links, and of those two P1 alone gets an external reference below.
        ASSERT_TRUE(w->exec("INSERT INTO images (id, lr_id, catalog) VALUES (1, 'E1F2-ab', 'Main'), "
                            "(2, 'P1', 'Plain'), (3, 'P2', 'Plain')"));
        ASSERT_TRUE(w->exec("INSERT INTO external_refs (lr_id, app, ref) VALUES ('P1', 'vantor', 'REP 2+/x')"));
    }

    // The scratch data home holds the recording entry, and the nonexistent XDG_DATA_DIRS keeps
    // entries installed on the machine out of the lookup.
    quillo_test::Program program(home.path(), "reveal",
                                 {"XDG_DATA_HOME=" + apps.string(), "XDG_DATA_DIRS=/nonexistent"});
    ASSERT_TRUE(program.up) << quillo_test::slurp(program.proc.err);
    // The token file lives in the data home the program was given.
    program.auth = "X-Quillo-Token: " + quillo_test::slurp(apps / "quillo" / "local-api-token");
    while (program.auth.back() == '\n') program.auth.pop_back();
    auto client = program.client();
    auto reveal = [&](const std::string& id) {
        const auto r = client.request("POST", "/vantor/reveal", {program.auth, "Content-Type: application/json"},
                                      json{{"lr_id", id}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        // With exceptions off, a body that is not JSON becomes a discarded value, so the caller's
        // comparison fails instead of the parse throwing.
        return json::parse(r.body, nullptr, false);
    };
    struct Case {
        std::string photo;
        std::string read;  // what Python reads in the received link
    };
    const Case cases[] = {
        {"E1F2-ab", "vantor|reveal|" + catalog_path + "|E1F2-ab\n"},
        {"P1", "vantor|revealRepresentation|REP 2+/x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photo);
        // Without this the wait in the second round would be satisfied at once by the first
        // round's link.
        fs::remove(out);
        const json answer = reveal(c.photo);
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        ASSERT_TRUE(wait_for_file(out)) << quillo_test::slurp(program.proc.err);
        const std::string received = quillo_test::slurp(out);
        EXPECT_EQ(received, answer["url"]);
        EXPECT_EQ(quillo_test::command_output({"/usr/bin/python3", "-c", kReader, received}), c.read) << received;
    }
    // P2 exists but has neither a linked catalog nor a reference, and "nothing" has no image row.
    // Both get the same refusal, still with status 200.
    EXPECT_EQ(reveal("P2"), (json{{"error", "not_known_to_vantor"}, {"ok", false}}));
    EXPECT_EQ(reveal("nothing"), (json{{"error", "not_known_to_vantor"}, {"ok", false}}));
    EXPECT_EQ(program.stop(), 0);
}
