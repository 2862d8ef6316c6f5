// How an analysed frame maps onto the full camera image, and moving a box
// from one such frame to another when the photo's crop or rotation changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo_core::vantor_link {

// A frame geometry: the crop rectangle as fractions (0..1) of the rotated
// camera image, the rotation in whole degrees (a multiple of 90, clockwise)
// and the straighten angle in degrees.
struct Geometry {
    float x = 0, y = 0, w = 1, h = 1;
    int rotation = 0;
    float straighten = 0;

    bool operator==(const Geometry&) const = default;

    // {"crop":{"h":..,"w":..,"x":..,"y":..},"rotation":..,"straighten":..};
    // none when a number is not finite.
    std::optional<std::string> to_json() const;
    static std::optional<Geometry> from_json(std::string_view text);
};

// A box (left, top, width, height as fractions of a frame).
struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};

struct Projected {
    Box box;        // in the new frame, clamped to it
    float visible;  // fraction of the box's area still inside the new frame
};

// The box of frame `from` expressed in frame `to`.
Projected project_box(const Box& box, const Geometry& from, const Geometry& to);

// The geometry of a frame the Lightroom Classic plug-in exported: its crop
// rectangle (left, top, right, bottom as fractions of the master), the
// catalog's orientation code ("AB", "BC", "CD", "DA"; absent or empty is
// upright), the exported frame's size, the straighten angle in degrees and
// the master's size as the catalog records it. None when an input is out of
// range or the crop's aspect disagrees with the frame's by more than 2 %.
std::optional<Geometry> lr_frame_geometry(double left, double top, double right, double bottom,
                                          const std::optional<std::string>& orientation, std::uint32_t frame_w,
                                          std::uint32_t frame_h, double straighten, double master_w,
                                          double master_h);

}  // namespace quillo_core::vantor_link
