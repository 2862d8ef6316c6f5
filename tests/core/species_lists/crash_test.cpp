// A process killed while it replaces a list's items leaves the list whole:
// all of its old items or all of its new ones, under the matching name.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/db/open_database.h"
#include "core/species_lists/species_lists.h"
#include "support/kill_child.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

namespace sl = quillo_core::species_lists;
using quillo_core::db::Connection;
using quillo_core::db::Database;

// One update rewrites 5000 rows, and a replacement cut off halfway would show up in the count, the
// items or the positions checked after each kill.
constexpr std::size_t kItems = 5000;

// Two versions of one list that share no node id and no name.
std::vector<sl::ListItem> version(char tag) {
    std::vector<sl::ListItem> items;
    // A gets ids 1 to 5000 and B gets 100000 to 104999, so a list holding items of both can equal
    // neither expected version.
    const std::int64_t base = tag == 'A' ? 1 : 100'000;
    for (std::size_t i = 0; i < kItems; ++i)
        items.push_back({base + static_cast<std::int64_t>(i), fmt::format("Genus {}{}", tag, i)});
    return items;
}

TEST(SpeciesListCrash, SigkillDuringUpdateLeavesTheOldOrTheNewList) {
    quillo_test::TempDir dir;
    const auto path = (dir / "lists.duckdb").string();
    const auto a = version('A');
    const auto b = version('B');
    // Declared outside the block because the rounds need it. The block closes the parent's
    // connection and database first, since DuckDB lets only one process hold a file open for
    // writing.
    std::int64_t id = 0;
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().to_string();
        auto c = Connection::open(*db);
        ASSERT_TRUE(c);
        ASSERT_TRUE(quillo_test::copy_migrated_schema(*c));
        auto created = sl::create_list(*c, "A", a, "manual", std::nullopt);
        ASSERT_TRUE(created) << created.error().to_string();
        id = *created;
    }

    // The delay grows from 3000 µs in round 0 to 3000 + 9 * 4700 = 45300 µs in round 9. The
    // database file carries over, so a round starts from whichever version the previous one left.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // Vary where the kill lands between rounds.
        const auto child = quillo_test::kill_while_writing(
            path, std::chrono::microseconds(3000 + round * 4700),
            [&](Connection& c, bool to_b) {
                // Name and items go through the same call, which is why the name read back later
                // can tell which items to expect.
                auto r = sl::update_list(c, id, std::string(to_b ? "B" : "A"), to_b ? b : a);
                return r && *r;
            });
        ASSERT_TRUE(child.started) << "the child ended before its first write; status " << child.status;
        // A normal exit would mean that no write was interrupted, and the checks below would then
        // prove nothing.
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "the child stopped on its own: status " << child.status;

        // DuckDB replays its write-ahead log on opening, so an update committed just before the
        // kill still counts.
        auto db = quillo_core::db::open_database(path);
        ASSERT_TRUE(db) << db.error().to_string();
        auto c = Connection::open(*db);
        ASSERT_TRUE(c);
        auto l = sl::get_list(*c, id);
        ASSERT_TRUE(l && *l);
        const auto& list = **l;
        ASSERT_TRUE(list.name == "A" || list.name == "B") << list.name;
        const auto& want = list.name == "A" ? a : b;
        EXPECT_EQ(list.count, static_cast<std::int64_t>(kItems));
        EXPECT_TRUE(list.items == want) << "list " << list.name << " holds " << list.items.size() << " items, first "
                                        << (list.items.empty() ? "none" : list.items.front().scientific_name);
        // The query has no filter by list because the file holds only this one. The expected text
        // is "5000/0/4999": that many distinct positions between those bounds leave no gap.
        auto positions = c->query_str(
            "SELECT count(DISTINCT position) || '/' || min(position) || '/' || max(position) FROM species_list_items");
        ASSERT_TRUE(positions && *positions);
        EXPECT_EQ(**positions, fmt::format("{}/0/{}", kItems, kItems - 1));
    }
}

}  // namespace
