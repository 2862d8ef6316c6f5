/*
 * Pins down the half-precision byte format of embeddings and the way they are stored per
 * detection. The first test takes single floats through float_to_half, then whole vectors through
 * encode_embedding and decode_embedding. The second writes to a migrated database with
 * store_embeddings and reads the table back directly, to show replacement, rollback after a
 * failure and use inside an open transaction.
 */
#include "core/stacks/stack_species/embeddings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/migrations/migrations.h"
#include "core/db/duckdb.h"
#include "support/migrated_db.h"

using namespace quillo_core;
using namespace quillo_core::stack_species;

namespace {

using Bytes = std::vector<std::uint8_t>;

// mem has to be declared before conn: members are initialized in declaration order, and conn
// refers into mem.
struct Db {
    quillo_test::MigratedDb mem;
    db::Connection& conn = mem.c;
    // Ordered by detection_id, so the tests can address rows by index.
    std::vector<db::Row> rows() {
        return *conn.query("SELECT detection_id, model, dim, embedding FROM detection_embeddings ORDER BY 1")->rows();
    }
};

}  // namespace

TEST(Embeddings, HalfPrecisionBytes) {
    struct Case {
        float value;
        std::uint16_t half;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 65504 is the largest finite half. 65520 lies midway between it and 65536 and rounds to
    // infinity, while 65519 still rounds down. 0x0001 is the smallest subnormal, and half of it
    // ties to zero.
    for (const auto& c : std::vector<Case>{{1.0f, 0x3c00}, {-2.0f, 0xc000}, {0.5f, 0x3800}, {0.0f, 0x0000},
                                           {-0.0f, 0x8000}, {65504.0f, 0x7bff}, {65519.0f, 0x7bff},
                                           {65520.0f, 0x7c00}, {70000.0f, 0x7c00}, {-70000.0f, 0xfc00},
                                           {inf, 0x7c00}, {5.9604645e-8f, 0x0001}, {2.9802322e-8f, 0x0000},
                                           {8.940697e-8f, 0x0002},  // 1.5 ulp: ties to even
                                           {6.1035156e-5f, 0x0400}, {1.0009765625f, 0x3c01},
                                           {1.00048828125f, 0x3c00},  // halfway: ties to even (down)
                                           {1.00146484375f, 0x3c02}}) {  // halfway: ties to even (up)
        EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
    }
    // The low byte comes first: 0x3c00 is written as 00 3C.
    EXPECT_EQ(encode_embedding(std::vector<float>{1.0f, -2.0f, 0.5f}), (Bytes{0x00, 0x3C, 0x00, 0xC0, 0x00, 0x38}));
    EXPECT_TRUE(encode_embedding(std::vector<float>{}).empty());

    // A value takes two bytes, so three bytes give no result, whereas zero bytes give an empty
    // vector.
    EXPECT_FALSE(decode_embedding(Bytes{1, 2, 3}));
    EXPECT_EQ(decode_embedding(Bytes{})->size(), 0u);
    auto back = decode_embedding(Bytes{0x00, 0x3C, 0x00, 0xC0, 0x01, 0x00, 0x00, 0x7C});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (std::vector<float>{1.0f, -2.0f, 5.9604645e-8f, inf}));
    // Every finite half reads back to itself.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        // All exponent bits set means infinity or NaN. The 63,488 patterns left include negative
        // zero and the subnormals.
        if ((h & 0x7c00) == 0x7c00) continue;
        EXPECT_EQ(float_to_half(half_to_float(static_cast<std::uint16_t>(h))), h) << h;
    }
}

TEST(Embeddings, StoreReplacesRows) {
    Db db;
    using Rows = std::vector<std::pair<std::int64_t, std::vector<float>>>;
    ASSERT_TRUE(store_embeddings(db.conn, kEmbeddingModel, Rows{}));
    ASSERT_TRUE(store_embeddings(db.conn, kEmbeddingModel, Rows{{7, {1.0f, 2.0f}}, {8, {0.5f}}}));
    // Id 7 gets a longer vector, so its dim goes from 2 to 3; id 8 is not in this call and keeps
    // its row.
    ASSERT_TRUE(store_embeddings(db.conn, kEmbeddingModel, Rows{{7, {1.0f, -2.0f, 0.5f}}}));
    auto rows = db.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].i64(0), 7);
    EXPECT_EQ(rows[0].str(1), "bioclip-2.5-vith14");
    EXPECT_EQ(rows[0].i64(2), 3);
    EXPECT_EQ(*rows[0].opt_blob(3), (Bytes{0x00, 0x3C, 0x00, 0xC0, 0x00, 0x38}));
    EXPECT_EQ(rows[1].i64(0), 8);

    // A failed insert (a repeated id breaks the key) keeps the old rows.
    auto bad = store_embeddings(db.conn, kEmbeddingModel, Rows{{8, {9.0f}}, {8, {9.0f}}});
    ASSERT_FALSE(bad);
    EXPECT_FALSE(db.conn.in_transaction());
    rows = db.rows();
    ASSERT_EQ(rows.size(), 2u);
    // Still 0.5 and not 9.0: the replacement of id 8 was undone together with the failed insert.
    EXPECT_EQ(*rows[1].opt_blob(3), (Bytes{0x00, 0x38}));

    // Inside the caller's transaction the rows join it.
    {
        auto tx = db::Transaction::begin(db.conn);
        ASSERT_TRUE(tx);
        // A commit inside this call would let id 9 outlive the rollback and make the count below
        // 3.
        ASSERT_TRUE(store_embeddings(db.conn, kEmbeddingModel, Rows{{9, {1.0f}}}));
        tx->rollback();
    }
    EXPECT_EQ(db.rows().size(), 2u);
}
