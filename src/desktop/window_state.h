// The window's saved geometry: a small JSON file in the per-user state folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/fileio.h"

namespace karvelo::desktop {

struct WindowState {
    int width = 0;
    int height = 0;
    std::optional<int> x;  // position, when known
    std::optional<int> y;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool decorated = true;
};

// A monitor's work area: its screen less the panels and docks.
struct MonitorArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// The room the window manager's frame takes around the window's content.
struct FrameInsets {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Where and how large the window opens, and how small it may be made.
struct Placement {
    WindowState state;
    int min_width = 0;
    int min_height = 0;
};

// The state of the very first start.
WindowState default_window_state();

// Reads a saved state; anything unreadable falls back field by field to the
// defaults.
WindowState parse_window_state(std::string_view text);
std::string window_state_json(const WindowState& s);

// What a start restores, given the monitors' work areas (the primary one
// first). A position that would put the window on no monitor is dropped, and
// the window then belongs to the primary monitor. The minimum size is the
// application's, shrunk to that monitor's work area (less the frame) where the
// area is smaller; the size lies between the minimum and the area, and a kept
// position is moved so that the framed window lies inside the area.
Placement restorable_state(WindowState saved, const std::vector<MonitorArea>& work_areas, FrameInsets frame = {});

// The state is kept in the file WINDOW_STATE_FILE of the state folder; a link
// at its name is neither read through nor written through.
inline constexpr char WINDOW_STATE_FILE[] = "window-state.json";
std::optional<WindowState> load_window_state(const PrivateFolder& folder);
Result<void, std::string> save_window_state(const PrivateFolder& folder, const WindowState& s);

}  // namespace karvelo::desktop
