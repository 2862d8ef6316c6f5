/*
 * Checks the rules that decide whether a photo is analysed again, the bucket names given to
 * acquisitions, and the line format of the scan log. The first two tests run tables of cases, and
 * SCOPED_TRACE adds the case name to a failure message, since all rows share one EXPECT line. The
 * log test is the only one that touches the disk, inside an isolated home.
 */
#include "core/sources/refresh_decision.h"

#include <gtest/gtest.h>

#include "core/sources/scan_log.h"
#include "core/support/applog.h"
#include "support/test_support.h"

#include <fstream>

namespace {

using namespace quillo_core;
using namespace quillo_core::refresh_decision;
using S = std::optional<std::string>;

TEST(DirectNeedsAnalysis, Rules) {
    struct Case {
        const char* name;
        bool has_row;
        // An empty optional means that no value is there, which is not the same as an empty
        // string: "d:" against "" counts as unchanged.
        S stored_sig, stored_digest, current;
        bool needs;
    };
    const Case cases[] = {
        {"new photo", false, {}, {}, S("x"), true},
        {"no current signature", true, {}, {}, {}, false},
        {"own signature unchanged", true, S("d:abc"), {}, S("abc"), false},
        {"own signature changed", true, S("d:abc"), S("abc"), S("abd"), true},
        {"prefix alone against empty", true, S("d:"), {}, S(""), false},
        {"plug-in signature, digest equal", true, S("plugin"), S("abc"), S("abc"), false},
        {"plug-in signature, no digest", true, S("plugin"), {}, S("abc"), true},
        {"single d is not the prefix", true, S("d"), S("abc"), S("abc"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(direct_needs_analysis(c.has_row, c.stored_sig, c.stored_digest, c.current), c.needs);
    }
}

// At least one pair must be comparable, and no comparable pair may disagree. Aspects may differ by
// a small ratio: 1.514 against 1.5 is 0.014 / 1.5 = 0.93 % and passes, 1.52 is 1.33 % and blocks
// the skip although the digests are equal.
TEST(ShouldSkipReanalysis, Rules) {
    using D = std::optional<double>;
    struct Case {
        const char* name;
        // Filled by position: the row flag, then pairs of aspects, digests and signatures. The
        // stored aspect is the second of its pair.
        RefreshFacts f;
        bool skip;
    };
    const Case cases[] = {
        {"no row", {false, D(1.5), D(1.5), S("a"), S("a"), {}, {}}, false},
        {"aspect 0.93 % with equal digests", {true, D(1.514), D(1.5), S("a"), S("a"), {}, {}}, true},
        {"aspect 1.33 %", {true, D(1.52), D(1.5), S("a"), S("a"), {}, {}}, false},
        {"nothing comparable", {true, {}, {}, {}, S("a"), {}, {}}, false},
        {"stored aspect 0 not comparable", {true, D(1.0), D(0.0), {}, {}, {}, {}}, false},
        {"equal plug-in signatures alone", {true, {}, {}, {}, {}, S("s1"), S("s1")}, true},
        {"own signature gives no skip", {true, {}, {}, {}, {}, S("d:s1"), S("d:s1")}, false},
        {"equal digests, different plug-in signatures", {true, {}, {}, S("a"), S("a"), S("s1"), S("s2")}, false},
        {"signatures equal, digest changed", {true, {}, {}, S("a"), S("b"), S("s1"), S("s1")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(should_skip_reanalysis(c.f), c.skip);
    }
}

// A "master" tag becomes "raw" only through the path's extension, so a missing path leaves it
// "master". Thumb sources are compared with case: "Master" falls to "preview".
TEST(AcquisitionBuckets, FromLrcatTagAndThumbSource) {
    EXPECT_EQ(acq_bucket_from_lrcat_tag("master", S("/a/b.dng")), "raw");
    EXPECT_EQ(acq_bucket_from_lrcat_tag("master", S("/a/b.jpg")), "master");
    EXPECT_EQ(acq_bucket_from_lrcat_tag("master", std::nullopt), "master");
    EXPECT_EQ(acq_bucket_from_lrcat_tag("previews", S("/a/b.dng")), "preview");
    EXPECT_EQ(acq_bucket_from_thumb_source(S("master")), "master");
    EXPECT_EQ(acq_bucket_from_thumb_source(S("other")), "master");
    EXPECT_EQ(acq_bucket_from_thumb_source(S("raw")), "raw");
    EXPECT_EQ(acq_bucket_from_thumb_source(S("Master")), "preview");
    EXPECT_EQ(acq_bucket_from_thumb_source(std::nullopt), "preview");
}

TEST(ScanLog, AppendsTimestampedLinesBesideTheAppLog) {
    quillo_test::IsolatedHome home;
    auto path = applog::scan_perf_log_path();
    ASSERT_TRUE(path);
    std::filesystem::create_directories(path->parent_path());
    scan_log("ingest a acquire=1ms");
    scan_log("ingest b acquire=2ms");
    std::ifstream in(*path);
    std::string l1, l2, rest;
    ASSERT_TRUE(std::getline(in, l1));
    ASSERT_TRUE(std::getline(in, l2));
    // The third read must fail, so two calls gave exactly two lines.
    EXPECT_FALSE(std::getline(in, rest));
    auto space = l1.find(' ');
    ASSERT_NE(space, std::string::npos);
    // Only a lower bound, which rejects zero or a small counter; stoll throws if the first word is
    // not a number.
    EXPECT_GT(std::stoll(l1.substr(0, space)), 1'600'000'000);
    EXPECT_EQ(l1.substr(space + 1), "ingest a acquire=1ms");
    EXPECT_TRUE(l2.ends_with(" ingest b acquire=2ms"));
}

}  // namespace
