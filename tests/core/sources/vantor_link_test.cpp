#include "core/sources/vantor_link.h"

#include <gtest/gtest.h>

namespace {

using namespace quillo_core::vantor_link;

TEST(ProjectBox, CropAndRotation) {
    struct Case {
        const char* name;
        Box box;
        Geometry from, to;
        Box want;
        float visible;
    };
    Geometry full;
    const Case cases[] = {
        {"same geometry", {0.1f, 0.2f, 0.3f, 0.4f}, full, full, {0.1f, 0.2f, 0.3f, 0.4f}, 1.0f},
        {"crop to the right half", {0.6f, 0.2f, 0.2f, 0.2f}, full, {0.5f, 0, 0.5f, 1, 0, 0}, {0.2f, 0.2f, 0.4f, 0.2f}, 1.0f},
        {"uncrop", {0.2f, 0.2f, 0.4f, 0.2f}, {0.5f, 0, 0.5f, 1, 0, 0}, full, {0.6f, 0.2f, 0.2f, 0.2f}, 1.0f},
        {"half outside", {0.4f, 0.0f, 0.2f, 0.1f}, full, {0.5f, 0, 0.5f, 1, 0, 0}, {0.0f, 0.0f, 0.2f, 0.1f}, 0.5f},
        {"quarter turn", {0.0f, 0.0f, 0.2f, 0.1f}, full, {0, 0, 1, 1, 90, 0}, {0.9f, 0.0f, 0.1f, 0.2f}, 1.0f},
        {"turn back", {0.9f, 0.0f, 0.1f, 0.2f}, {0, 0, 1, 1, 90, 0}, full, {0.0f, 0.0f, 0.2f, 0.1f}, 1.0f},
        {"minus quarter turn", {0.0f, 0.0f, 0.2f, 0.1f}, full, {0, 0, 1, 1, -90, 0}, {0.0f, 0.8f, 0.1f, 0.2f}, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = project_box(c.box, c.from, c.to);
        EXPECT_NEAR(p.box.x, c.want.x, 1e-5);
        EXPECT_NEAR(p.box.y, c.want.y, 1e-5);
        EXPECT_NEAR(p.box.w, c.want.w, 1e-5);
        EXPECT_NEAR(p.box.h, c.want.h, 1e-5);
        EXPECT_NEAR(p.visible, c.visible, 1e-5);
    }
}

TEST(Geometry, JsonRoundTrip) {
    Geometry g{0.1f, 0.2f, 0.5f, 0.6f, 270, -1.5f};
    auto text = g.to_json();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("\"crop\""), 1u);
    EXPECT_EQ(Geometry::from_json(*text), g);
    EXPECT_FALSE(Geometry::from_json("{\"crop\":1}"));
    EXPECT_FALSE(Geometry::from_json("not json"));
    Geometry bad;
    bad.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(bad.to_json());
}

}  // namespace
