// The image commands: opening and closing the photo, the photo held open, the
// preview edge, the two renders and the two exports. Their bodies run on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app_state.h"
#include "desktop/commands.h"
#include "desktop/fileio.h"

namespace karvelo::desktop {

void add_image_commands(Dispatcher& d, AppState state, std::optional<PrivateFolder> thumb_dir);

// The photo's name: the last component of the path ("/" and "\" both
// separate, trailing separators ignored); the whole path when there is none.
std::string photo_name(std::string_view path);

struct Size2 {
    uint32_t w = 0, h = 0;
    friend bool operator==(const Size2&, const Size2&) = default;
};
// The thumbnail size of a w x h photo: at most THUMB_MAX_SIDE on the long
// side, never enlarged, no side below 1.
Size2 thumb_size(uint32_t w, uint32_t h);

// JSON forms of the engine's results, keys in wire order.
OrderedJson image_info_json(const ImageInfo& info);
OrderedJson histogram_json(const Histogram& h);

}  // namespace karvelo::desktop
