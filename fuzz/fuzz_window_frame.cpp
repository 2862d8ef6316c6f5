// A saved window frame read from any text, and fitted onto monitors taken
// from the same bytes. What a restore relies on: a frame that reads writes
// a text that reads back to the same frame; a fitted frame is finite, at
// least the smallest size, and no larger than the monitor it was put on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/window_frame.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool finite(const quillo_tauri::shell::window_frame::Frame& f) {
    return std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) && std::isfinite(f.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace wf = quillo_tauri::shell::window_frame;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto frame = wf::parse(text); frame && finite(*frame)) {
        const auto back = wf::parse(wf::to_json(*frame));
        check(back.has_value() && *back == *frame);
    }
    // Doubles from the raw bytes: one frame, then monitors, four numbers each.
    std::vector<double> numbers;
    for (std::size_t i = 0; i + sizeof(double) <= size && numbers.size() < 4 + 4 * 8; i += sizeof(double)) {
        double v;
        std::memcpy(&v, data + i, sizeof v);
        numbers.push_back(v);
    }
    if (numbers.size() < 4) return 0;
    const wf::Frame frame{numbers[0], numbers[1], numbers[2], numbers[3], (size & 1) != 0};
    // Monitors as a desktop reports them: finite places, positive sizes.
    std::vector<wf::MonitorRect> monitors;
    for (std::size_t i = 4; i + 4 <= numbers.size(); i += 4) {
        const wf::MonitorRect m{numbers[i], numbers[i + 1], numbers[i + 2], numbers[i + 3]};
        const bool sane = std::fabs(m.x) <= 1e7 && std::fabs(m.y) <= 1e7 && m.width > 0 && m.width <= 1e7 &&
                          m.height > 0 && m.height <= 1e7;
        if (!sane) return 0;
        monitors.push_back(m);
    }
    const auto fitted = wf::fit(frame, monitors);
    if (!fitted) return 0;
    check(!monitors.empty() && finite(frame) && frame.width >= 480 && frame.height >= 320);
    check(finite(*fitted));
    check(fitted->maximized == frame.maximized);
    check(fitted->width <= frame.width && fitted->height <= frame.height);
    // Wholly on one of the monitors.
    bool on_one = false;
    for (const auto& m : monitors) {
        const double slack = 1e-9 * (std::fabs(m.x) + std::fabs(m.y) + m.width + m.height);
        if (fitted->x >= m.x - slack && fitted->y >= m.y - slack && fitted->x + fitted->width <= m.x + m.width + slack &&
            fitted->y + fitted->height <= m.y + m.height + slack)
            on_one = true;
    }
    check(on_one);
    return 0;
}
