/*
 * Reads, writes and adjusts the saved window geometry. parse_window_state starts from the defaults
 * and overrides a field only when the JSON holds a usable value for it. window_state_json writes
 * every field back in a fixed order. restorable_state takes the monitors' work areas and the frame
 * insets, drops a position that lies on no monitor, and clamps the size and position to the chosen
 * monitor. Loading and saving go through the private state folder; a load that finds no folder or
 * no file gives none rather than the defaults.
 */
#include "desktop/window_state.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "desktop/config.h"
#include "desktop/fileio.h"

namespace karvelo::desktop {
namespace {

// Sizes and positions far outside any screen are not restored.
constexpr long long COORD_LIMIT = 1 << 20;

// Only integer JSON numbers within plus or minus COORD_LIMIT (1048576) are taken. A float such as
// 800.0, a string, or 2000000 gives none, so the caller keeps its default.
std::optional<int> read_int(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    long long v = it->get<long long>();
    if (v < -COORD_LIMIT || v > COORD_LIMIT) return std::nullopt;
    return static_cast<int>(v);
}

// Any value that is not a JSON boolean gives the fallback, including 0 and 1.
bool read_bool(const nlohmann::json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

WindowState default_window_state() {
    WindowState s;
    s.width = WINDOW_WIDTH;
    s.height = WINDOW_HEIGHT;
    return s;
}

WindowState parse_window_state(std::string_view text) {
    WindowState s = default_window_state();
    // With exceptions off, invalid text gives a discarded value instead of throwing, and the
    // defaults come back whole.
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return s;
    auto w = read_int(j, "width");
    auto h = read_int(j, "height");
    // Width and height are taken only as a pair and only when both are positive.
    // {"width":0,"height":600} keeps both defaults.
    if (w && h && *w > 0 && *h > 0) {
        s.width = *w;
        s.height = *h;
    }
    auto x = read_int(j, "x");
    auto y = read_int(j, "y");
    // A position needs both coordinates; a lone x or y is ignored and the position stays unknown.
    if (x && y) {
        s.x = x;
        s.y = y;
    }
    s.maximized = read_bool(j, "maximized", false);
    s.fullscreen = read_bool(j, "fullscreen", false);
    s.visible = read_bool(j, "visible", true);
    s.decorated = read_bool(j, "decorated", true);
    return s;
}

std::string window_state_json(const WindowState& s) {
    nlohmann::ordered_json j;
    j["width"] = s.width;
    j["height"] = s.height;
    // The position is written only when both coordinates are known, which matches how parsing
    // reads it back.
    if (s.x && s.y) {
        j["x"] = *s.x;
        j["y"] = *s.y;
    }
    j["maximized"] = s.maximized;
    j["fullscreen"] = s.fullscreen;
    j["visible"] = s.visible;
    j["decorated"] = s.decorated;
    return j.dump(2) + "\n";
}

Placement restorable_state(WindowState s, const std::vector<MonitorArea>& work_areas, FrameInsets frame) {
    const MonitorArea* home = work_areas.empty() ? nullptr : &work_areas.front();
    if (s.x && s.y) {
        // Kept when some part of the window, at least a title bar's worth,
        // lies on a monitor; the window then belongs to the first such one.
        const long long left = *s.x, top = *s.y;
        // The tested band is at most 32 pixels tall from the window's top, so only the title-bar
        // strip has to lie on a monitor. A width or height below 1 counts as 1.
        const long long right = left + std::max(s.width, 1), bottom = top + std::clamp(s.height, 1, 32);
        auto on = std::find_if(work_areas.begin(), work_areas.end(), [&](const MonitorArea& m) {
            long long ix = std::min<long long>(right, m.x + static_cast<long long>(m.width)) - std::max<long long>(left, m.x);
            long long iy = std::min<long long>(bottom, m.y + static_cast<long long>(m.height)) - std::max<long long>(top, m.y);
            // The band must overlap a monitor by at least min(width, 64) pixels across and by any
            // amount down. For example, an 800-wide window at x=1900 on a monitor spanning 0..1920
            // overlaps by 1920-1900=20, which is less than 64, so it is not on that monitor.
            return ix >= std::clamp(s.width, 1, 64) && iy > 0;
        });
        if (on == work_areas.end()) {
            s.x.reset();
            s.y.reset();
        } else {
            home = &*on;
        }
    }
    Placement p;
    p.min_width = WINDOW_MIN_WIDTH;
    p.min_height = WINDOW_MIN_HEIGHT;
    // With no monitors, the room is unbounded and only the application's minimum limits the size.
    int room_w = std::numeric_limits<int>::max(), room_h = std::numeric_limits<int>::max();
    if (home) {
        const int fw = std::max(frame.left, 0) + std::max(frame.right, 0);
        const int fh = std::max(frame.top, 0) + std::max(frame.bottom, 0);
        // The room is the work area less the positive frame insets, at least 1. Lowering the
        // minimum to the room keeps the low bound of the std::clamp calls below from exceeding the
        // high bound.
        room_w = std::max(home->width - fw, 1);
        room_h = std::max(home->height - fh, 1);
        p.min_width = std::min(p.min_width, room_w);
        p.min_height = std::min(p.min_height, room_h);
    }
    s.width = std::clamp(s.width, p.min_width, room_w);
    s.height = std::clamp(s.height, p.min_height, room_h);
    if (home && s.x && s.y) {
        // The position is the frame's top-left corner.
        const int outer_w = s.width + std::max(frame.left, 0) + std::max(frame.right, 0);
        const int outer_h = s.height + std::max(frame.top, 0) + std::max(frame.bottom, 0);
        // The upper bound never falls below the area's origin, so a window wider than the area is
        // pinned to the left edge. For example, with an area at x=0 of width 1920, an outer width
        // of 1000 and x=1500, x becomes 920.
        s.x = std::clamp(*s.x, home->x, std::max(home->x + home->width - outer_w, home->x));
        s.y = std::clamp(*s.y, home->y, std::max(home->y + home->height - outer_h, home->y));
    }
    p.state = s;
    return p;
}

std::optional<WindowState> load_window_state(const PrivateFolder& folder) {
    auto found = find_private_folder(folder);
    // Both a failed lookup and a folder that does not exist give none, not the defaults.
    if (!found || !*found) return std::nullopt;
    auto bytes = read_private_file(**found, WINDOW_STATE_FILE);
    if (!bytes) return std::nullopt;
    // parse_window_state never fails, so any file that can be read yields a state, possibly all
    // defaults.
    return parse_window_state(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<void, std::string> save_window_state(const PrivateFolder& folder, const WindowState& s) {
    auto made = make_private_folder(folder);
    // A folder that cannot be made ends the save with its error text prefixed by "create ", and no
    // file is written.
    if (!made) return err("create " + made.error());
    std::string text = window_state_json(s);
    return write_private_file(made.value(), WINDOW_STATE_FILE, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace karvelo::desktop
