// A re-import of the keyword tree keeps the hand-made mappings it can follow.
#include <gtest/gtest.h>

#include "core/thesaurus/merge.h"

namespace {

namespace th = quillo_core::thesaurus;

// Builds a leaf whose mapping fields agree with its status. Resolved and manual leaves get the
// species, node 7 and a matching method; for the other statuses the name passed in is dropped and
// those fields keep their defaults.
th::MappedLeaf leaf(std::vector<std::string> segments, th::Status status = th::Status::resolved,
                    std::string scientific = "Parus major") {
    th::MappedLeaf l;
    l.segments = std::move(segments);
    // The key is taken from l.segments because the parameter has already been moved from.
    l.path_key = th::path_key(l.segments);
    l.status = status;
    if (status == th::Status::resolved || status == th::Status::manual) {
        l.scientific = std::move(scientific);
        l.node_id = 7;
        l.method = status == th::Status::manual ? th::Method::manual : th::Method::exact;
    }
    return l;
}

// Starts from an unresolved leaf, so no species is set. The suggestion repeats the second
// alternative, name and node 2 alike.
th::MappedLeaf ambiguous(std::vector<std::string> segments) {
    auto l = leaf(std::move(segments), th::Status::unresolved);
    l.warning = "ambiguous";
    l.alternatives = {{1, "Puffinus borealis", std::nullopt}, {2, "Calonectris diomedea", std::nullopt}};
    l.suggestion = "Calonectris diomedea";
    l.suggestion_node_id = 2;
    return l;
}

th::MappedLeaf manual(std::vector<std::string> segments, std::string scientific, std::optional<std::string> form) {
    auto l = leaf(std::move(segments), th::Status::manual, std::move(scientific));
    l.form = std::move(form);
    // Replaces the 7 set by leaf(), so a carried manual mapping can be told from an automatic one
    // by its id.
    l.node_id = 42;
    return l;
}

TEST(MergeReimport, Counts) {
    using M = std::vector<th::MappedLeaf>;
    const auto U = th::Status::unresolved;
    struct Case {
        const char* name;
        M stored;
        M fresh;
        th::MergeStats want;
    };
    // The four numbers are added, removed, moved and kept_manual. In the last case Tit goes from A
    // to B, which counts once as moved and once as kept; Wren is removed, Finch is added, and Owl
    // stays where it was and counts nowhere: {1, 1, 1, 1}. A move needs exactly one removed and
    // one added leaf of the same name, and "tit " still matches "Tit".
    const Case cases[] = {
        {"first import: everything added", {}, {leaf({"A", "Tit"}), leaf({"A", "Robin"})}, {2, 0, 0, 0}},
        {"the same tree again keeps the manual leaves",
         {manual({"A", "Tit"}, "Parus major", {}), leaf({"A", "Robin"}), manual({"A", "Swan"}, "Cygnus olor", {})},
         {leaf({"A", "Tit"}, U), leaf({"A", "Robin"}), leaf({"A", "Swan"}, U)},
         {0, 0, 0, 2}},
        {"a manual leaf moved to another parent",
         {manual({"A", "Tit"}, "Parus major", {}), leaf({"A", "Robin"})},
         {leaf({"B", "tit "}, U), leaf({"A", "Robin"})},
         {0, 0, 1, 1}},
        {"an automatic leaf moved counts as moved, carries nothing",
         {leaf({"A", "Robin"})}, {leaf({"B", "Robin"}, U)}, {0, 0, 1, 0}},
        {"two removed and one added of one name: no move",
         {manual({"A", "Tit"}, "Parus major", {}), manual({"B", "Tit"}, "Parus major", {})},
         {leaf({"C", "Tit"}, U)},
         {1, 2, 0, 0}},
        {"one removed and two added of one name: no move",
         {manual({"A", "Tit"}, "Parus major", {})}, {leaf({"B", "Tit"}, U), leaf({"C", "Tit"}, U)}, {2, 1, 0, 0}},
        {"a renamed manual leaf is one removed and one added",
         {manual({"A", "Tit"}, "Parus major", {})}, {leaf({"A", "Great Tit"}, U)}, {1, 1, 0, 0}},
        {"a leaf dropped from the tree", {leaf({"A", "Tit"}), leaf({"A", "Robin"})}, {leaf({"A", "Tit"})},
         {0, 1, 0, 0}},
        {"moves and plain changes together",
         {manual({"A", "Tit"}, "Parus major", {}), leaf({"A", "Owl"}), leaf({"A", "Wren"})},
         {leaf({"B", "Tit"}, U), leaf({"A", "Owl"}), leaf({"A", "Finch"})},
         {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = th::merge_reimport(c.stored, c.fresh);
        EXPECT_EQ(r.stats, c.want) << r.stats.added << "/" << r.stats.removed << "/" << r.stats.moved << "/"
                                   << r.stats.kept_manual;
        // The result has the size and order of the fresh tree, so a removed leaf is seen only in
        // the stats. The check is fatal because the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(r.leaves.size(), c.fresh.size());
        for (std::size_t i = 0; i < c.fresh.size(); ++i) EXPECT_EQ(r.leaves[i].path_key, c.fresh[i].path_key);
    }
}

TEST(MergeReimport, WhatIsCarried) {
    // A manual leaf at the same path and one moved elsewhere keep their
    // species and form and lose the fresh warning; the fresh suggestion and
    // alternatives stay for the dialog.
    const std::vector<th::MappedLeaf> stored = {
        manual({"Birds", "Swan"}, "Cygnus columbianus", "Cygnus columbianus bewickii"),
        manual({"Birds", "Shearwater"}, "Calonectris borealis", std::nullopt),
        leaf({"Birds", "Robin"}, th::Status::resolved, "Erithacus rubecula"),
    };
    // All three carry the same warning, suggestion and alternatives, so differences in the result
    // come from the stored side: Swan is manual at the same path, Shearwater is manual and moves
    // to Seabirds, Robin was resolved automatically.
    const std::vector<th::MappedLeaf> fresh = {
        ambiguous({"Birds", "Swan"}),
        ambiguous({"Seabirds", "Shearwater"}),
        ambiguous({"Birds", "Robin"}),
    };
    const auto r = th::merge_reimport(stored, fresh);
    ASSERT_EQ(r.leaves.size(), 3u);
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        const auto& got = r.leaves[static_cast<std::size_t>(i)];
        EXPECT_EQ(got.status, th::Status::manual);
        EXPECT_EQ(got.method, th::Method::manual);
        EXPECT_EQ(got.node_id, 42);
        EXPECT_EQ(got.scientific, stored[static_cast<std::size_t>(i)].scientific);
        EXPECT_EQ(got.form, stored[static_cast<std::size_t>(i)].form);
        EXPECT_FALSE(got.warning);
        // fresh[0] serves for both rows, since ambiguous() gives every leaf the same list.
        EXPECT_EQ(got.alternatives, fresh[0].alternatives);
        EXPECT_EQ(got.suggestion, "Calonectris diomedea");
        // The place comes from the new tree even though the species comes from the old one:
        // Shearwater is now under Seabirds.
        EXPECT_EQ(got.segments, fresh[static_cast<std::size_t>(i)].segments);
    }
    // A stored automatic mapping is never carried: the fresh answer stands.
    EXPECT_EQ(r.leaves[2], fresh[2]);
    // Shearwater is the one move, and it is kept manual together with Swan. Robin has the same
    // path and no manual mapping, so it adds to no count.
    EXPECT_EQ(r.stats, (th::MergeStats{0, 0, 1, 2}));
}

}  // namespace
