// The progress record of a download run: its JSON form and the changes a
// run makes to it.
#include <limits>

#include <gtest/gtest.h>

#include "core/models/download_progress.h"

namespace {

namespace models = quillo_core::models;
namespace change = models::progress_change;
using models::DownloadProgress;

// The file path is built from the id, and the run's error text in a later test is expected to
// start with it.
models::ResourceSpec spec(std::string id, models::Role role, std::uint64_t size) {
    models::ResourceSpec s;
    s.id = std::move(id);
    s.file = "packs/" + s.id + ".zip";
    s.role = role;
    s.size = size;
    return s;
}

TEST(DownloadProgress, AnEmptyRecordAndItsJsonKeysInOrder) {
    EXPECT_EQ(models::to_json(DownloadProgress{}).dump(),
              R"({"active":false,"overallReceived":0,"overallTotal":0,"files":[],"done":false,"error":null})");
    DownloadProgress p;
    // Adds a file without start_run, so active stays false while the overall total grows from 0 to
    // 10.
    change::begin_one_resource(p, spec("breed", models::Role::Breed, 10));
    EXPECT_EQ(models::to_json(p).dump(),
              R"({"active":false,"overallReceived":0,"overallTotal":10,"files":[{"id":"breed","label":"ZedezaRedozurivu",)"
              R"("received":0,"total":10,"state":"pending","error":null}],"done":false,"error":null})");
}

TEST(DownloadProgress, SizesAndChunksMoveTheSumsOfTheirFileOnly) {
    DownloadProgress p;
    change::start_run(p);
    change::begin_list(p, {spec("a", models::Role::Index, 100), spec("b", models::Role::Detector, 50)});
    EXPECT_EQ(p.overall_total, 150u);
    EXPECT_EQ(p.files[1].label, "VavuroDadeze");

    // A resumed answer: 40 bytes kept, 80 in all.
    change::sizes(p, "a", 80, 40);
    // The size in the answer replaces the listed one, 150 - 100 + 80 = 130 overall, and the 40
    // kept bytes count as received at once.
    EXPECT_EQ(p.files[0].received, 40u);
    EXPECT_EQ(p.files[0].total, 80u);
    EXPECT_EQ(p.overall_received, 40u);
    EXPECT_EQ(p.overall_total, 130u);
    // Takes the file's new count and then the bytes just added: the file is set to 60, and the
    // overall sum goes from 40 to 40 + 20.
    change::chunk(p, "a", 60, 20);
    EXPECT_EQ(p.files[0].received, 60u);
    EXPECT_EQ(p.overall_received, 60u);

    // The attempt after a drop starts over from zero: the file's old count leaves the sum.
    change::sizes(p, "a", 80, 0);
    EXPECT_EQ(p.overall_received, 0u);
    EXPECT_EQ(p.overall_total, 130u);

    // An unknown id changes no file; a chunk still counts overall.
    change::sizes(p, "zz", 5, 5);
    EXPECT_EQ(p.overall_total, 130u);
    // The added bytes go into the overall sum without needing a matching file, so it becomes 0 +
    // 9.
    change::chunk(p, "zz", 9, 9);
    EXPECT_EQ(p.overall_received, 9u);

    // Sums saturate instead of wrapping.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The old 50 of b is taken out first, 130 - 50 = 80, and adding the maximum to that would
    // overflow, so the sum stops at the maximum.
    change::sizes(p, "b", kMax, kMax);
    EXPECT_EQ(p.overall_total, kMax);
    EXPECT_EQ(p.overall_received, kMax);
    change::chunk(p, "b", kMax, 1);
    EXPECT_EQ(p.overall_received, kMax);
}

TEST(DownloadProgress, TheEndsOfARun) {
    const auto s = spec("index-insect", models::Role::Index, 10);
    DownloadProgress failed;
    change::start_run(failed);
    // The second resource is never reached, so it must still be pending when the run ends.
    change::begin_list(failed, {s, spec("x", models::Role::Gate, 1)});
    models::set_file_state(failed, "index-insect", "downloading");
    change::resource_failed(failed, s, "sha256 mismatch: bad");
    EXPECT_FALSE(failed.active);
    EXPECT_FALSE(failed.done);
    EXPECT_EQ(failed.files[0].state, "error");
    EXPECT_EQ(failed.files[0].error, "sha256 mismatch: bad");
    EXPECT_EQ(failed.files[1].state, "pending");
    // The run's error names the file in front of the message, while the file's own entry holds the
    // bare message.
    EXPECT_EQ(failed.error, "packs/index-insect.zip: sha256 mismatch: bad");

    DownloadProgress client;
    change::start_run(client);
    // Fails before any file is listed, so only the run can carry the error.
    change::http_client_failed(client, "no model download address configured");
    EXPECT_FALSE(client.active);
    EXPECT_EQ(client.error, "http client: no model download address configured");

    DownloadProgress ok;
    change::start_run(ok);
    EXPECT_TRUE(ok.active);
    change::run_succeeded(ok);
    EXPECT_FALSE(ok.active);
    EXPECT_TRUE(ok.done);
    // A new run starts from an empty record.
    change::start_run(ok);
    EXPECT_FALSE(ok.done);
    EXPECT_TRUE(ok.files.empty());
}

TEST(DownloadProgress, PausesAfterFailedAttempts) {
    // The argument counts from zero: one second after the first failed attempt, three after the
    // second and third.
    EXPECT_EQ(models::backoff_pause(0), std::chrono::seconds(1));
    EXPECT_EQ(models::backoff_pause(1), std::chrono::seconds(3));
    EXPECT_EQ(models::backoff_pause(2), std::chrono::seconds(3));
}

}  // namespace
