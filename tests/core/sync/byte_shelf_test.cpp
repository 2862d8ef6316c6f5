// The shelf of spare buffers: how many it keeps, how large, and which one
// a take hands out.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/sync/byte_shelf.h"

namespace {

TEST(ByteShelf, KeepsAFewBuffersOfBoundedSizeAndHandsOutTheBestFit) {
    quillo_core::sync::ByteShelf shelf(2, 1000);
    shelf.give(std::vector<std::uint8_t>(1001, 1));  // too large to keep
    shelf.give({});                                  // nothing to keep
    EXPECT_EQ(shelf.kept(), 0u);
    shelf.give(std::vector<std::uint8_t>(300, 3));
    shelf.give(std::vector<std::uint8_t>(800, 8));
    shelf.give(std::vector<std::uint8_t>(500, 5));  // the shelf is full
    EXPECT_EQ(shelf.kept(), 2u);
    // The smallest that holds the size asked, its old bytes kept.
    auto a = shelf.take(200);
    EXPECT_EQ(a.size(), 200u);
    EXPECT_EQ(a.front(), 3);
    // None holds 900 bytes: the largest grows, zeros beyond its old bytes.
    auto b = shelf.take(900);
    ASSERT_EQ(b.size(), 900u);
    EXPECT_EQ(b[799], 8);
    EXPECT_EQ(b[800], 0);
    EXPECT_EQ(shelf.kept(), 0u);
    // An empty shelf gives a zeroed buffer.
    auto c = shelf.take(16);
    EXPECT_EQ(c, std::vector<std::uint8_t>(16, 0));
}

}  // namespace
