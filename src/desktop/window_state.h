// The window's saved geometry: a small JSON file in the per-user state folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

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

struct MonitorArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// The state of the very first start.
WindowState default_window_state();

// Reads a saved state; anything unreadable falls back field by field to the
// defaults.
WindowState parse_window_state(std::string_view text);
std::string window_state_json(const WindowState& s);

// What a start restores: the size at least the minimum, and the position
// dropped when the window would lie on no monitor.
WindowState restorable_state(WindowState saved, const std::vector<MonitorArea>& monitors);

std::optional<WindowState> load_window_state(const std::filesystem::path& file);
Result<void, std::string> save_window_state(const std::filesystem::path& file, const WindowState& s);

}  // namespace karvelo::desktop
