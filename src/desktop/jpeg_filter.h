// The open dialog's file filter.
#pragma once

#include <gtk/gtk.h>

namespace karvelo::desktop {

// A new filter named "JPEG" that shows files ending in ".jpg" or ".jpeg" in
// any letter case, as the page's drop rule accepts them. The caller owns the
// floating reference.
GtkFileFilter* new_jpeg_file_filter();

}  // namespace karvelo::desktop
