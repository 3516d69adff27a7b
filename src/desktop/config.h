// Build-time settings of the desktop application.
#pragma once

#include <cstdint>
#include <string_view>

namespace karvelo::desktop {

inline constexpr std::string_view PRODUCT_NAME = KARVELO_PRODUCT;
inline constexpr std::string_view APP_VERSION = KARVELO_VERSION;
inline constexpr std::string_view APP_TITLE = KARVELO_PRODUCT " " KARVELO_VERSION;
// Names the application's folders in the per-user data, state and cache folders.
inline constexpr std::string_view APP_ID = "com.dravik.orvex";
// The product's web page: the only address open_external opens.
inline constexpr std::string_view SITE_URL = KARVELO_SITE;

// The page's origin; it never changes, local storage is tied to it.
inline constexpr std::string_view PAGE_ORIGIN = "app://localhost";
inline constexpr std::string_view PAGE_START = "app://localhost/index.html";

inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 1170;
inline constexpr int WINDOW_MIN_WIDTH = 1024;
inline constexpr int WINDOW_MIN_HEIGHT = 1170;

inline constexpr uint32_t THUMB_MAX_SIDE = 160;
inline constexpr int THUMB_QUALITY = 85;
inline constexpr std::size_t THUMBS_KEPT = 16;

// The stack of the start-up thread that builds the application context.
inline constexpr std::size_t CONTEXT_STACK_BYTES = 8u * 1024u * 1024u;
inline constexpr int EXIT_STARTUP_FAILED = 101;

}  // namespace karvelo::desktop
