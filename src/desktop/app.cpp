// Composition of the application's commands.
#include <filesystem>
#include <optional>
#include <string>

#include "core/registry.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"
#include "desktop/fileio.h"
#include "desktop/image_commands.h"

namespace karvelo::desktop {

// Answers the catalogue JSON text that build_catalogue_json produces, as a plain string.
std::string catalogue_text() { return build_catalogue_json(); }

// Registers only the image commands; the state and the optional private folder are passed through
// unchanged.
void add_app_commands(Dispatcher& d, AppState& state, const std::optional<PrivateFolder>& thumb_dir) {
    add_image_commands(d, state, thumb_dir);
}

}  // namespace karvelo::desktop
