#include "core/sources/vantor_link.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace quillo_core::vantor_link {

namespace {

// Quarter turns clockwise, 0..3.
int quarter_turns(int rotation) {
    int q = (rotation / 90) % 4;
    return q < 0 ? q + 4 : q;
}

struct Point {
    float u, v;
};

// A point of the unrotated camera image seen in the image turned clockwise.
Point rotate(Point p, int turns) {
    switch (turns) {
        case 1: return {1 - p.v, p.u};
        case 2: return {1 - p.u, 1 - p.v};
        case 3: return {p.v, 1 - p.u};
        default: return p;
    }
}

Point unrotate(Point p, int turns) { return rotate(p, (4 - turns) % 4); }

// Frame fractions to unrotated camera-image fractions, and back. The
// straighten angle is a small tilt that crops within the rotated image; the
// crop rectangle already bounds it, so only crop and rotation move a box.
Point frame_to_image(Point p, const Geometry& g) {
    return unrotate({g.x + p.u * g.w, g.y + p.v * g.h}, quarter_turns(g.rotation));
}

Point image_to_frame(Point p, const Geometry& g) {
    Point r = rotate(p, quarter_turns(g.rotation));
    return {g.w > 0 ? (r.u - g.x) / g.w : 0.0f, g.h > 0 ? (r.v - g.y) / g.h : 0.0f};
}

bool finite_all(const Geometry& g) {
    return std::isfinite(g.x) && std::isfinite(g.y) && std::isfinite(g.w) && std::isfinite(g.h) &&
           std::isfinite(g.straighten);
}

}  // namespace

std::optional<std::string> Geometry::to_json() const {
    if (!finite_all(*this)) return std::nullopt;
    nlohmann::json crop = {{"x", x}, {"y", y}, {"w", w}, {"h", h}};
    nlohmann::json j = {{"crop", crop}, {"rotation", rotation}, {"straighten", straighten}};
    return j.dump();
}

std::optional<Geometry> Geometry::from_json(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    try {
        Geometry g;
        const auto& c = j.at("crop");
        g.x = c.at("x").get<float>();
        g.y = c.at("y").get<float>();
        g.w = c.at("w").get<float>();
        g.h = c.at("h").get<float>();
        g.rotation = j.at("rotation").get<int>();
        g.straighten = j.at("straighten").get<float>();
        return g;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

Projected project_box(const Box& box, const Geometry& from, const Geometry& to) {
    // Both corners through the camera image; a quarter turn can swap them.
    Point a = image_to_frame(frame_to_image({box.x, box.y}, from), to);
    Point b = image_to_frame(frame_to_image({box.x + box.w, box.y + box.h}, from), to);
    float x1 = std::min(a.u, b.u), x2 = std::max(a.u, b.u);
    float y1 = std::min(a.v, b.v), y2 = std::max(a.v, b.v);
    float area = (x2 - x1) * (y2 - y1);
    float cx1 = std::clamp(x1, 0.0f, 1.0f), cx2 = std::clamp(x2, 0.0f, 1.0f);
    float cy1 = std::clamp(y1, 0.0f, 1.0f), cy2 = std::clamp(y2, 0.0f, 1.0f);
    float inside = (cx2 - cx1) * (cy2 - cy1);
    float visible = area > 0 ? inside / area : 0.0f;
    return {{cx1, cy1, cx2 - cx1, cy2 - cy1}, visible};
}

std::optional<Geometry> lr_frame_geometry(double left, double top, double right, double bottom,
                                          const std::optional<std::string>& orientation, std::uint32_t frame_w,
                                          std::uint32_t frame_h, double straighten, double master_w,
                                          double master_h) {
    // 1. Rotation from the catalog's orientation code.
    int rotation = 0;
    if (orientation && !orientation->empty()) {
        if (*orientation == "AB") rotation = 0;
        else if (*orientation == "BC") rotation = 90;
        else if (*orientation == "CD") rotation = 180;
        else if (*orientation == "DA") rotation = 270;
        else return std::nullopt;
    }
    // 2. Validity (NaN fails every comparison, so it is refused too).
    if (!(right > left) || !(bottom > top) || !(master_w > 0) || !(master_h > 0) || frame_w == 0 || frame_h == 0 ||
        !(left >= 0 && left <= 1) || !(top >= 0 && top <= 1) || !(right <= 1.0001) || !(bottom <= 1.0001))
        return std::nullopt;
    // 3. The frame's aspect in the master's orientation.
    const double fw = frame_w, fh = frame_h;
    const double a = (rotation == 0 || rotation == 180) ? fw / fh : fh / fw;
    // 4-5. The crop rectangle before straightening.
    const double theta = straighten * 0.017453292519943295;
    const double g = std::cos(theta) - std::sin(theta) / a;
    const double h = std::cos(theta) + std::sin(theta) * a;
    if (!(g > 0.000001) || !(h > 0.000001)) return std::nullopt;
    const double px = (right - left) / g, py = (bottom - top) / h;
    // 6. The crop must have the exported frame's shape.
    if (!(std::abs((master_w * px) / (master_h * py) - a) / a <= 0.02)) return std::nullopt;
    // 7. Corner and size, kept inside the master.
    const double cx = (left + right) / 2, cy = (top + bottom) / 2;
    const double x0 = std::clamp(cx - px / 2, 0.0, 1.0), y0 = std::clamp(cy - py / 2, 0.0, 1.0);
    const double w = std::max(std::min(px, 1 - x0), 0.0001), hh = std::max(std::min(py, 1 - y0), 0.0001);
    // 8. The crop as fractions of the master, with the rotation and
    // straightening it was measured under: a reader needs all three.
    Geometry out;
    out.x = static_cast<float>(x0);
    out.y = static_cast<float>(y0);
    out.w = static_cast<float>(w);
    out.h = static_cast<float>(hh);
    out.rotation = rotation;
    out.straighten = static_cast<float>(straighten);
    return out;
}

}  // namespace quillo_core::vantor_link
