// A process killed while it replaces the stored thesaurus leaves it whole:
// every leaf of the old thesaurus or every leaf of the new one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/db/open_database.h"
#include "core/store/thesaurus_leaves.h"
#include "support/kill_child.h"
#include "support/migrated_db.h"
#include "support/test_support.h"

namespace {

namespace th = quillo_core::thesaurus;
using quillo_core::db::Connection;
using quillo_core::db::Database;

// The index runs from 0 to 4999, which spreads the leaves over 50 branches of 100.
constexpr std::size_t kLeaves = 5000;

// Two thesauri that share no path and no species.
std::vector<th::MappedLeaf> version(char tag) {
    std::vector<th::MappedLeaf> leaves;
    // For tag A, index 250 gives the path "Root A", "Branch 2", "Leaf A250". The tag is in the
    // root, the leaf, the synonym, the species and the source, so a leaf of one version cannot
    // equal one of the other.
    for (std::size_t i = 0; i < kLeaves; ++i) {
        th::MappedLeaf l;
        l.segments = {fmt::format("Root {}", tag), fmt::format("Branch {}", i / 100), fmt::format("Leaf {}{}", tag, i)};
        l.path_key = th::path_key(l.segments);
        l.synonyms = {fmt::format("syn {}{}", tag, i)};
        // Multiples of three are manual and the rest resolved, with the method following the same
        // split, so both kinds of row go through the save.
        l.status = i % 3 ? th::Status::resolved : th::Status::manual;
        l.method = i % 3 ? th::Method::exact : th::Method::manual;
        l.node_id = static_cast<std::int64_t>(i);
        l.scientific = fmt::format("Genus{} species{}", tag, i);
        l.source = fmt::format("csv:{}.txt", tag);
        leaves.push_back(std::move(l));
    }
    // Loading returns leaves ordered by path key, and the test compares whole vectors, so the
    // expected ones need that order. Text order is not the order of creation: "branch 10" comes
    // before "branch 2".
    std::sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.path_key < b.path_key; });
    return leaves;
}

TEST(ThesaurusCrash, SigkillDuringSaveLeavesTheOldOrTheNewThesaurus) {
    quillo_test::TempDir dir;
    const auto path = (dir / "thesaurus.duckdb").string();
    const auto a = version('A');
    const auto b = version('B');
    {
        // This scope closes the database before the first child starts, because DuckDB lets one
        // process at a time hold a file open for writing.
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().to_string();
        auto c = Connection::open(*db);
        ASSERT_TRUE(c);
        ASSERT_TRUE(quillo_test::copy_migrated_schema(*c));
        // Version A is stored in full before any kill, so even a child stopped during its first
        // save has a complete thesaurus to leave behind.
        auto saved = quillo_core::store::save_thesaurus(*c, a);
        ASSERT_TRUE(saved) << saved.error().to_string();
    }

    // The delay grows from 3000 microseconds in round 0 to 90300 in round 9. All rounds use the
    // same file, so each one starts from whatever the previous kill left in it.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // Vary where the kill lands between rounds.
        const auto child = quillo_test::kill_while_writing(
            path, std::chrono::microseconds(3000 + round * 9700),
            [&](Connection& c, bool to_b) { return bool(quillo_core::store::save_thesaurus(c, to_b ? b : a)); });
        ASSERT_TRUE(child.started) << "the child ended before its first save; status " << child.status;
        // A child that ended by itself was not killed while writing, and the round would prove
        // nothing.
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "the child stopped on its own: status " << child.status;

        auto db = quillo_core::db::open_database(path);
        ASSERT_TRUE(db) << db.error().to_string();
        auto c = Connection::open(*db);
        ASSERT_TRUE(c);
        auto leaves = quillo_core::store::load_thesaurus(*c);
        ASSERT_TRUE(leaves) << leaves.error().to_string();
        // An empty table would mean that the removal of the old rows was committed without the new
        // ones. It also has to be ruled out before front() is called.
        ASSERT_FALSE(leaves->empty());
        const bool is_a = leaves->front().source == "csv:A.txt";
        // The first leaf merely chooses which version to expect. The comparison of the full
        // vectors then catches a mixture, a missing leaf or a changed field.
        EXPECT_TRUE(*leaves == (is_a ? a : b))
            << "holds " << leaves->size() << " leaves, first " << leaves->front().path_key << ", last "
            << leaves->back().path_key;
    }
}

}  // namespace
