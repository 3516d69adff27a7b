#include "desktop/jpeg_filter.h"

namespace karvelo::desktop {

GtkFileFilter* new_jpeg_file_filter() {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "JPEG");
    // Patterns are case-sensitive in GTK 3: each letter matches either case.
    gtk_file_filter_add_pattern(filter, "*.[jJ][pP][gG]");
    gtk_file_filter_add_pattern(filter, "*.[jJ][pP][eE][gG]");
    return filter;
}

}  // namespace karvelo::desktop
