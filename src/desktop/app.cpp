// Composition of the application's commands.
#include <filesystem>
#include <optional>
#include <string>

#include "core/registry.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace karvelo::desktop {

std::string catalogue_text() { return build_catalogue_json(); }

void add_app_commands(Dispatcher&, AppState&, const std::optional<std::filesystem::path>&) {}

}  // namespace karvelo::desktop
