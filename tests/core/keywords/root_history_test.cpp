// The history of root keywords: what an earlier root leaves behind decides
// which trees the rewrite still takes for the system's own.
#include "core/keywords/root_history.h"

#include <gtest/gtest.h>

#include "core/metadata/keyword_rewrite/keyword_rewrite.h"
#include "core/migrations/settings.h"
#include "support/migrated_db.h"

namespace {

namespace kr = quillo_core::keyword_rewrite;
namespace dm = quillo_core::database_migrations;
using V = std::vector<std::string>;

TEST(RootHistory, RemembersEachReplacedRootOnceMostRecentFirst) {
    struct Case {
        const char* name;
        const char* stored;  // the history before, as stored
        const char* previous;
        V after;
    };
    const Case cases[] = {
        {"first root, trimmed", "[]", "  My Animals \t", {"My Animals"}},
        {"already further back moves to the front", R"(["A","B","C"])", " C", {"C", "A", "B"}},
        {"the default root is never recorded", R"(["A"])", " Quillo Tree Of Life ", {"A"}},
        {"a blank root is recorded as the empty text", R"(["A"])", "   ", {"", "A"}},
        {"an eleventh root pushes the oldest out", R"(["1","2","3","4","5","6","7","8","9","10"])", "new",
         {"new", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {"an unreadable history starts afresh", R"({"not": "a list"})", "A", {"A"}},
        {"a list with a non-text entry starts afresh", R"(["A", 3])", "B", {"B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillo_test::MigratedDb m;
        ASSERT_TRUE(dm::set_setting(m.c, "keyword_root_history", c.stored));
        kr::remember_root(m.c, c.previous);
        EXPECT_EQ(kr::root_history(m.c), c.after);
    }
}

TEST(RootHistory, ABlankEarlierRootLetsRootlessPathsBeSwept) {
    quillo_test::MigratedDb m;
    EXPECT_TRUE(kr::root_history(m.c).empty());
    kr::remember_root(m.c, "");
    kr::remember_root(m.c, "Old");
    const V roots = kr::roots_to_sweep(std::string("New"), kr::root_history(m.c));
    kr::QuilloShapes shapes;
    shapes.push_chain({"Animalia", "Chordata", "Aves"});
    shapes.push_unique("Blackbird");
    // Written with no root while the blank one was in force.
    EXPECT_TRUE(kr::is_quillo_path(V{"Animalia", "Chordata", "Aves", "Blackbird"}, roots, shapes));
    EXPECT_TRUE(kr::is_quillo_path(V{"Old", "Animalia", "Chordata", "Aves", "Blackbird"}, roots, shapes));
    // Without a blank root in the history the same tree is the photographer's.
    const V strict = kr::roots_to_sweep(std::string("New"), V{"Old"});
    EXPECT_FALSE(kr::is_quillo_path(V{"Animalia", "Chordata", "Aves", "Blackbird"}, strict, shapes));
}

}  // namespace
