// The re-stamps of a group of photos in one statement against the same
// re-stamps made photo by photo (the single photo's statement by its key):
// every row ends the same, guards and all.
#include "core/store/own_write_stamps.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/duckdb.h"
#include "support/migrated_db.h"

namespace {

namespace store = quillo_core::store;
namespace db = quillo_core::db;

struct OwnWriteStamps : ::testing::Test, quillo_test::MigratedDb {
    void SetUp() override {
        ASSERT_TRUE(c.exec(
            "INSERT INTO images (lr_id, catalog, file_mtime, file_size, file_ino, sidecar_sig, rev) VALUES "
            "('same', 'F', 100, 10, 7, 'sig-a', 2), "     // the row as the write found it
            "('moved', 'F', 101, 10, 7, NULL, NULL), "     // an outside edit the row has not caught up with
            "('no''ino', NULL, NULL, NULL, NULL, 'absent', 0), "  // never stat-ed: NULLs read as 0
            "('other ino', 'F', 100, 10, 9, 'sig-b', 5), "
            "('sidecar', 'F', 1, 1, 1, 'sig-old', 1)"));
    }
    // The rows as the photo-by-photo road leaves them, and how many photos
    // it found; rolled back after.
    std::pair<std::vector<std::string>, std::size_t> one_by_one(const std::vector<store::PhotoRestamp>& group) {
        std::pair<std::vector<std::string>, std::size_t> out;
        auto tx = db::Transaction::begin(c);
        EXPECT_TRUE(tx);
        for (const auto& p : group) {
            auto r = store::restamp_photos(c, std::span(&p, 1));
            EXPECT_TRUE(r) << r.error().to_string();
            if (r) out.second += r->size();
        }
        out.first = rows();
        return out;
    }
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        auto res = c.query("SELECT lr_id, file_mtime, file_size, file_ino, sidecar_sig, rev FROM images ORDER BY lr_id");
        EXPECT_TRUE(res);
        if (!res) return out;
        auto all = res->rows();
        EXPECT_TRUE(all);
        if (!all) return out;
        for (const auto& r : *all)
            out.push_back(r.str(0) + "|" + r.opt_str(1).value_or("-") + "|" + r.opt_str(2).value_or("-") + "|" +
                          r.opt_str(3).value_or("-") + "|" + r.opt_str(4).value_or("-") + "|" +
                          r.opt_str(5).value_or("-"));
        return out;
    }
};

store::PhotoRestamp file(std::string id, store::FileStamp before, store::FileStamp after, std::int64_t ino,
                         std::int64_t raise) {
    store::PhotoRestamp p;
    p.lr_id = std::move(id);
    p.file = true;
    p.before = before;
    p.after = after;
    p.new_ino = ino;
    p.raise = raise;
    return p;
}

TEST_F(OwnWriteStamps, AGroupInOneStatementEndsAsEachPhotoAlone) {
    std::vector<store::PhotoRestamp> group{
        file("same", {100, 10, 7}, {200, 20, 8}, 8, 1),
        file("moved", {100, 10, 7}, {200, 20, 8}, 8, 1),
        file("no'ino", {0, 0, 0}, {300, 30, 4}, 4, 2),
        file("other ino", {100, 10, 7}, {200, 20, 8}, 8, 0),
        [] {
            store::PhotoRestamp p;
            p.lr_id = "sidecar";
            p.sidecar = true;
            p.sig_before = "sig-old";
            p.sig_after = "sig-new";
            p.raise = 1;
            return p;
        }(),
        file("nobody", {1, 1, 1}, {2, 2, 2}, 2, 1),
    };
    // A sidecar re-stamp of a row whose signature moved on stays put.
    group[0].sidecar = true;
    group[0].sig_before = "sig-z";
    group[0].sig_after = "sig-y";

    const auto [alone, found_alone] = one_by_one(group);
    auto together = store::restamp_photos(c, group);
    ASSERT_TRUE(together) << together.error().to_string();
    EXPECT_EQ(together->size(), found_alone);
    EXPECT_EQ(rows(), alone);
    // And what the guards say, in the requirement's own terms.
    EXPECT_EQ(alone, (std::vector<std::string>{"moved|101|10|7|-|1", "no'ino|300|30|4|absent|2",
                                                "other ino|100|10|9|sig-b|5", "same|200|20|8|sig-a|3",
                                                "sidecar|1|1|1|sig-new|2"}));
    for (const auto& r : *together) {
        if (r.lr_id == "same") {
            EXPECT_EQ(r.rev, 3);
        }
    }
}

store::PhotoRestamp sidecar(std::string id, std::string before, std::string after, std::int64_t raise) {
    store::PhotoRestamp p;
    p.lr_id = std::move(id);
    p.sidecar = true;
    p.sig_before = std::move(before);
    p.sig_after = std::move(after);
    p.raise = raise;
    return p;
}

// Sidecar writes alone take a statement of their own, which must end every
// row as the photo-by-photo road does: the photo files' stat untouched.
TEST_F(OwnWriteStamps, AGroupOfSidecarsAloneEndsAsEachPhotoAlone) {
    const std::vector<store::PhotoRestamp> group{
        sidecar("sidecar", "sig-old", "sig-new", 1),
        sidecar("same", "sig-a", "sig-c", 2),
        sidecar("other ino", "sig-z", "sig-y", 1),  // the signature moved on: only the revision rises
        sidecar("moved", "absent", "sig-m", 1),     // never read (NULL): stays NULL
        sidecar("no'ino", "absent", "sig-n", 0),
        sidecar("nobody", "absent", "sig-x", 1),
    };
    const auto [alone, found_alone] = one_by_one(group);
    auto together = store::restamp_photos(c, group);
    ASSERT_TRUE(together) << together.error().to_string();
    EXPECT_EQ(together->size(), found_alone);
    EXPECT_EQ(rows(), alone);
    EXPECT_EQ(alone, (std::vector<std::string>{"moved|101|10|7|-|1", "no'ino|-|-|-|sig-n|0",
                                                "other ino|100|10|9|sig-b|6", "same|100|10|7|sig-c|4",
                                                "sidecar|1|1|1|sig-new|2"}));
}

}  // namespace
