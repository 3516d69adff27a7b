// The shell layer over GTK 3 and WebKitGTK: the window, the web view, the page's
// own "app" scheme, the "preview" scheme, the command transport, dialogs,
// window state, drag and drop, the page's recovery and the blocking pool.
// Everything that touches the toolkit lives in this file (and the open dialog's
// file filter in jpeg_filter.cpp); it runs on the main thread only, except the
// pool's workers, which run command bodies and hand their replies back to the
// main loop.
#include "desktop/shell.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "desktop/app_state.h"
#include "desktop/command_pool.h"
#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/fileio.h"
#include "desktop/jpeg_filter.h"
#include "desktop/protocol.h"
#include "desktop/start_files.h"
#include "desktop/window_state.h"

extern "C" GResource* karvelo_get_resource(void);

namespace karvelo::desktop {
namespace fs = std::filesystem;

// Supplied by the application's composition (app.cpp).
void add_app_commands(Dispatcher& d, AppState& state, const std::optional<PrivateFolder>& thumb_dir);
std::string catalogue_text();

namespace {

constexpr const char* RESOURCE_ROOT = "/com/dravik/orvex/web";
constexpr const char* NOTICES_RESOURCE = "/com/dravik/orvex/notices/third_party_notices.md";

// A page whose web process ended is loaded again unless the one before ended
// less than this long ago (monotonic microseconds).
constexpr gint64 PAGE_RELOAD_GUARD_US = 60 * G_USEC_PER_SEC;
// How many of the page's latest commands are named when its web process ends.
constexpr std::size_t RECENT_COMMANDS = 8;

// Our page may load only from itself; images also from the preview scheme.
constexpr const char* PAGE_CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' preview: data:; "
    "connect-src 'self' preview:; font-src 'self'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

// ---- the application context, built on its own thread ------------------------

// The web view's data and cache folders, as paths it takes (web_view_path).
struct WebFolders {
    std::string data;
    std::string cache;
};

struct AppContext {
    bool automation = false;
    std::string notices;
    PrivateFolder web_data_dir;
    // None: the data folder's path cannot be handed to the web view, which
    // then keeps the page's storage in memory.
    std::optional<WebFolders> web_folders;
    std::optional<PrivateFolder> window_state_dir;
    std::optional<PrivateFolder> thumb_dir;
    std::vector<std::string> start_files;
};

struct ContextJob {
    int argc;
    char** argv;
    std::optional<AppContext> context;
    std::string error;
};

// The application's folder `below` in an XDG base folder.
PrivateFolder user_dir(const char* dir, const fs::path& below = {}) {
    const fs::path own(std::string{APP_ID});
    return PrivateFolder{fs::path(dir ? dir : ""), below.empty() ? own : own / below};
}

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    AppContext c;
    for (int i = 1; i < job->argc; ++i) {
        if (std::string_view(job->argv[i]) == "--automation") c.automation = true;
    }
    GResource* res = karvelo_get_resource();
    if (!res) {
        job->error = "the embedded page files are missing";
        return nullptr;
    }
    g_resources_register(res);
    GError* e = nullptr;
    std::string index = std::string(RESOURCE_ROOT) + "/index.html";
    GBytes* page = g_resources_lookup_data(index.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &e);
    if (!page) {
        job->error = std::string("the embedded page has no index.html: ") + (e ? e->message : "");
        g_clear_error(&e);
        return nullptr;
    }
    g_bytes_unref(page);
    GBytes* notices = g_resources_lookup_data(NOTICES_RESOURCE, G_RESOURCE_LOOKUP_FLAGS_NONE, &e);
    if (!notices) {
        job->error = std::string("the notices document is missing: ") + (e ? e->message : "");
        g_clear_error(&e);
        return nullptr;
    }
    gsize n = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(notices, &n));
    c.notices.assign(data, n);
    g_bytes_unref(notices);

    // The application's folders hold what the user opened (the recent list
    // in local storage, thumbnails): they are the user's alone, and one that
    // is not (a link, another user's folder) is not used.
    c.web_data_dir = user_dir(g_get_user_data_dir());
    // Local storage lives here; without it the page could not keep its settings.
    if (auto made = make_private_folder(c.web_data_dir); !made) {
        job->error = "cannot create the data folder " + made.error();
        return nullptr;
    }
    // Without the other two the thumbnails and the window state are not kept;
    // the application works all the same.
    const PrivateFolder state = user_dir(g_get_user_state_dir());
    if (auto made = make_private_folder(state); made) {
        c.window_state_dir = state;
    } else {
        std::fprintf(stderr, "the window state is not kept: %s\n", made.error().c_str());
    }
    // The web view's cache: in the cache folder or, when that is not usable,
    // in the data folder (given no folder, WebKit takes the same cache folder).
    const fs::path data_cache = c.web_data_dir.path() / "web-cache";
    fs::path web_cache = data_cache;
    if (const char* cache = g_get_user_cache_dir(); cache && *cache) {
        auto made = make_private_folder(user_dir(cache));
        if (!made) {
            std::fprintf(stderr, "thumbnails are not kept and the web view's cache is kept in the data folder: %s\n",
                         made.error().c_str());
        } else {
            web_cache = made->path() / "web";
            // Made with the first thumbnail; one that stands there already must be the user's.
            if (auto thumbs = find_private_folder(user_dir(cache, "thumbs")); thumbs) {
                c.thumb_dir = user_dir(cache, "thumbs");
            } else {
                std::fprintf(stderr, "thumbnails are not kept: %s\n", thumbs.error().c_str());
            }
        }
    }
    // WebKit reads its folders' paths as UTF-8 and, given one that is not,
    // falls back to folders in the current one. Such a folder is not handed
    // over: the web view's cache then goes into the data folder, and without
    // the data folder the page's storage lasts for the session only.
    if (auto data = web_view_path(c.web_data_dir.path()); !data) {
        std::fprintf(stderr, "the page's storage is not kept: %s: %s\n",
                     shown_path(c.web_data_dir.path().string()).c_str(), data.error().c_str());
    } else {
        // Below a data folder whose path is valid UTF-8, so is its own cache folder's.
        auto cache = web_view_path(web_cache);
        c.web_folders = WebFolders{std::move(data).value(), cache ? std::move(cache).value() : data_cache.native()};
    }
    job->context = std::move(c);
    return nullptr;
}

// Spare memory of the session (pooled buffers, free heap) goes back to the
// system after this long without a command.
constexpr std::chrono::seconds IDLE_RELEASE_AFTER{5};

// ---- the shell ------------------------------------------------------------------

std::string mime_for(std::string_view path) {
    auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body,
                    const std::vector<std::pair<std::string, std::string>>& headers, const char* content_type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    if (content_type) webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A chosen save name gets ".jpg" unless it already ends in ".jpg" or ".jpeg" (any letter case).
std::string with_jpeg_extension(const std::string& path) {
    auto ends_with = [&](std::string_view ext) {
        if (path.size() < ext.size()) return false;
        std::string_view tail(path.data() + path.size() - ext.size(), ext.size());
        return g_ascii_strncasecmp(tail.data(), ext.data(), ext.size()) == 0;
    };
    return ends_with(".jpg") || ends_with(".jpeg") ? path : path + ".jpg";
}

class GtkShell final : public Platform {
public:
    GtkShell(AppContext ctx, AppState& state) : ctx_(std::move(ctx)), state_(state), dispatcher_(*this) {}

    ~GtkShell() override {
        if (pool_) pool_->shutdown();
    }

    int start() {
        auto made = CommandPool::create(8, nullptr, IDLE_RELEASE_AFTER, [session = state_.session] {
            std::lock_guard lock(session->mutex);
            session->session.release_memory();
        });
        if (!made) {
            std::fprintf(stderr, "building the application failed: %s\n", made.error().c_str());
            return EXIT_STARTUP_FAILED;
        }
        pool_ = std::move(made).value();
        add_shell_commands(dispatcher_, *this,
                           ShellContent{[] { return catalogue_text(); }, [this] { return ctx_.notices; },
                                        std::move(ctx_.start_files)});
        add_app_commands(dispatcher_, state_, ctx_.thumb_dir);

        if (auto built = build_web_context(); !built) {
            std::fprintf(stderr, "building the application failed: %s\n", built.error().c_str());
            return EXIT_STARTUP_FAILED;
        }
        build_window();
        on_setup();
        gtk_widget_show_all(window_);
        webkit_web_view_load_uri(view_, std::string(PAGE_START).c_str());
        gtk_main();
        // Quit: the queued commands are dropped, the running ones finish, and
        // no reply is delivered any more (the window is gone).
        pool_->shutdown();
        pool_.reset();
        return 0;
    }

    // ---- Platform ----
    void run_blocking(Body body, ReplyFn done) override { pool_->push(std::move(body), std::move(done)); }

    Result<void, std::string> set_title(const std::string& title) override {
        if (!window_) return err(std::string("the window is gone"));
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        return {};
    }

    Result<void, std::string> open_uri(const std::string& uri) override {
        GError* e = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &e)) {
            std::string text = e ? e->message : "cannot open the address";
            g_clear_error(&e);
            return err(text);
        }
        return {};
    }

    void pick_open_file(ReplyFn done) override { run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, "", std::move(done)); }

    void pick_save_file(const std::string& default_path, ReplyFn done) override {
        run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, default_path, std::move(done));
    }

    void close_window() override {
        if (window_) gtk_widget_destroy(window_);
    }

    bool automation() const override { return ctx_.automation; }
    void queue_dialog_answer(std::optional<std::string> path) override { dialog_answers_.push_back(std::move(path)); }
    void simulate_drop(std::vector<std::string> paths) override { emit_drop(paths); }
    void simulate_close_request() override { request_close(); }

private:
    // ---- web context, schemes, view ----
    Result<void, std::string> build_web_context() {
        WebKitWebsiteDataManager* data = nullptr;
        if (const auto& folders = ctx_.web_folders) {
            // The data folder is checked again right before WebKit is given
            // its path: one that is no longer usable is refused as at start.
            if (auto made = make_private_folder(ctx_.web_data_dir); !made)
                return err("cannot create the data folder " + made.error());
            data = webkit_website_data_manager_new("base-data-directory", folders->data.c_str(),
                                                   "base-cache-directory", folders->cache.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        web_context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);

        webkit_web_context_register_uri_scheme(web_context_, "app", on_app_request, this, nullptr);
        webkit_web_context_register_uri_scheme(web_context_, "preview", on_preview_request, this, nullptr);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
        webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
        webkit_security_manager_register_uri_scheme_as_secure(sec, "preview");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "preview");

        if (ctx_.automation) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        return {};
    }

    void build_window() {
        content_ = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content_, "karvelo", nullptr);
        g_signal_connect(content_, "script-message-with-reply-received::karvelo", G_CALLBACK(on_message), this);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                             content_, "settings", settings, "is-controlled-by-automation",
                                             ctx_.automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
        g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
        // WebKit's own drop handler stops the emission, so the drop is seen
        // through an emission hook.
        guint drop_signal = g_signal_lookup("drag-drop", GTK_TYPE_WIDGET);
        drop_hook_ = g_signal_add_emission_hook(drop_signal, 0, on_drag_drop_hook, this, nullptr);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), std::string(PRODUCT_NAME).c_str());
        restore_window_state();
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
        g_signal_connect(window_, "map-event", G_CALLBACK(on_map_event), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    }

    // The setup hook: the final title. It cannot fail the start.
    void on_setup() {
        if (window_) gtk_window_set_title(GTK_WINDOW(window_), std::string(APP_TITLE).c_str());
    }

    // ---- window state ----
    // The monitors' work areas, the primary monitor's first.
    std::vector<MonitorArea> work_areas() const {
        std::vector<MonitorArea> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        auto add = [&out](GdkMonitor* m) {
            GdkRectangle r;
            gdk_monitor_get_workarea(m, &r);
            out.push_back(MonitorArea{r.x, r.y, r.width, r.height});
        };
        if (primary) add(primary);
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            if (m != primary) add(m);
        }
        return out;
    }

    void set_min_size(const Placement& p) {
        GdkGeometry hints{};
        hints.min_width = p.min_width;
        hints.min_height = p.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    void restore_window_state() {
        std::optional<WindowState> saved;
        if (ctx_.window_state_dir) saved = load_window_state(*ctx_.window_state_dir);
        Placement p = restorable_state(saved.value_or(default_window_state()), work_areas());
        set_min_size(p);
        const WindowState& s = p.state;
        geometry_ = s;
        gtk_window_set_default_size(GTK_WINDOW(window_), s.width, s.height);
        if (s.x && s.y) gtk_window_move(GTK_WINDOW(window_), *s.x, *s.y);
        if (s.maximized) gtk_window_maximize(GTK_WINDOW(window_));
        if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
        gtk_window_set_decorated(GTK_WINDOW(window_), s.decorated ? TRUE : FALSE);
    }

    // Once the window manager has framed the window, the frame's size is known;
    // the window is fitted again so that it fits the work area frame included.
    static gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        if (s->framed_) return FALSE;
        s->framed_ = true;
        GdkWindow* w = gtk_widget_get_window(widget);
        GdkRectangle outer;
        int x = 0, y = 0;
        gdk_window_get_frame_extents(w, &outer);
        gdk_window_get_origin(w, &x, &y);
        FrameInsets f{x - outer.x, y - outer.y, outer.x + outer.width - x - gdk_window_get_width(w),
                      outer.y + outer.height - y - gdk_window_get_height(w)};
        if (f.left <= 0 && f.top <= 0 && f.right <= 0 && f.bottom <= 0) return FALSE;
        s->record_geometry();
        Placement p = restorable_state(s->geometry_, s->work_areas(), f);
        s->set_min_size(p);
        if (s->geometry_.maximized || s->geometry_.fullscreen) return FALSE;
        if (p.state.width != s->geometry_.width || p.state.height != s->geometry_.height)
            gtk_window_resize(GTK_WINDOW(s->window_), p.state.width, p.state.height);
        if (p.state.x != s->geometry_.x || p.state.y != s->geometry_.y)
            gtk_window_move(GTK_WINDOW(s->window_), *p.state.x, *p.state.y);
        return FALSE;
    }

    void record_geometry() {
        if (!window_ || geometry_.maximized || geometry_.fullscreen) return;
        int w = 0, h = 0, x = 0, y = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        if (w > 0 && h > 0) {
            geometry_.width = w;
            geometry_.height = h;
        }
        geometry_.x = x;
        geometry_.y = y;
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
        static_cast<GtkShell*>(self)->record_geometry();
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        s->geometry_.maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        s->geometry_.fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        s->geometry_.decorated = gtk_window_get_decorated(GTK_WINDOW(s->window_)) != FALSE;
        if (s->ctx_.window_state_dir) (void)save_window_state(*s->ctx_.window_state_dir, s->geometry_);
        if (s->drop_hook_) {
            g_signal_remove_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), s->drop_hook_);
            s->drop_hook_ = 0;
        }
        s->window_ = nullptr;
        s->view_ = nullptr;
        gtk_main_quit();
    }

    // ---- close request: the page decides ----
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkShell*>(self)->request_close();
        return TRUE;
    }

    void request_close() {
        if (!view_ || page_gone_) {
            close_window();
            return;
        }
        // When the page cannot take the event (not loaded, no listener), the
        // window closes at once rather than never.
        const char* script =
            "(typeof window.__karveloEvent === 'function') ? (window.__karveloEvent('close-requested', {}), true) : false";
        webkit_web_view_evaluate_javascript(view_, script, -1, nullptr, nullptr, nullptr, on_close_answer, this);
    }

    static void on_close_answer(GObject* source, GAsyncResult* result, gpointer self) {
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &e);
        bool taken = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        g_clear_error(&e);
        if (!taken) static_cast<GtkShell*>(self)->close_window();
    }

    // ---- events to the page ----
    void emit_event(const std::string& name, const Json& payload) {
        if (!view_) return;
        std::string script = "window.__karveloEvent && window.__karveloEvent(" + Json(name).dump() + ", " +
                             payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void emit_drop(const std::vector<std::string>& paths) {
        Json list = Json::array();
        for (const std::string& p : paths) {
            // Only paths that the page can hold as text travel on.
            if (g_utf8_validate(p.data(), static_cast<gssize>(p.size()), nullptr)) list.push_back(p);
        }
        emit_event("drop", Json{{"paths", list}});
    }

    // ---- drag and drop of files from outside ----
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        if (s->drag_ != drag) {
            s->drag_ = drag;
            s->drag_paths_.clear();
            s->emit_event("drag-enter", Json::object());
        }
        return FALSE;  // WebKit goes on handling the motion
    }

    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
        static_cast<GtkShell*>(self)->emit_event("drag-leave", Json::object());
    }

    static void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint,
                                      guint, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        gchar** uris = gtk_selection_data_get_uris(data);
        if (!uris) return;
        s->drag_ = drag;
        s->drag_paths_.clear();
        for (gchar** u = uris; *u; ++u) {
            gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
            if (file) s->drag_paths_.push_back(file);
            g_free(file);
        }
        g_strfreev(uris);
    }

    static gboolean on_drag_drop_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        if (n >= 1 && s->view_ && g_value_get_object(&params[0]) == s->view_) {
            s->drag_ = nullptr;
            if (!s->drag_paths_.empty()) s->emit_drop(s->drag_paths_);
            s->drag_paths_.clear();
        }
        return TRUE;  // keep the hook
    }

    // ---- navigation and new windows ----
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            std::string own = std::string(PAGE_ORIGIN) + "/";
            if (!uri || !has_prefix(uri, own)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;  // no browser menu (reload, inspect) over the application
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<GtkShell*>(self)->page_ended(reason);
    }

    // ---- the page's web process ended ----
    // The page is loaded again: it starts from its stored settings and shows
    // the photo the session still holds. When it ends again soon after, the
    // window shows an error instead of reloading in a loop.
    void page_ended(WebKitWebProcessTerminationReason reason) {
        const gint64 now = g_get_monotonic_time();
        const bool again = last_page_end_ && now - *last_page_end_ < PAGE_RELOAD_GUARD_US;
        last_page_end_ = now;
        if (ctx_.automation) {
            std::string recent;
            for (const std::string& cmd : recent_commands_) recent += (recent.empty() ? "" : ", ") + cmd;
            std::fprintf(stderr, "karvelo: the page's web process ended (%s); %s; its last commands: %s\n",
                         ending_text(reason), again ? "not reloading it again" : "reloading the page",
                         recent.empty() ? "none" : recent.c_str());
            recent_commands_.clear();
        }
        if (!view_) return;
        if (!again) {
            webkit_web_view_load_uri(view_, std::string(PAGE_START).c_str());
            return;
        }
        page_gone_ = true;
        const auto flags = GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
        GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), flags, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                              "The window's contents stopped twice within a minute");
        gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(d),
            "This time %s. The open photo and its filters are still held: reload to go on, or close the "
            "window.",
            ending_text(reason));
        gtk_dialog_add_buttons(GTK_DIALOG(d), "_Close", GTK_RESPONSE_CLOSE, "_Reload", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        gtk_window_set_title(GTK_WINDOW(d), (std::string(PRODUCT_NAME) + ": the page stopped").c_str());
        g_signal_connect(d, "response", G_CALLBACK(on_page_failure_answer), this);
        gtk_widget_show(d);
    }

    static const char* ending_text(WebKitWebProcessTerminationReason reason) {
        switch (reason) {
            case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it used more memory than it may";
            case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended on request";
            default: return "it crashed";
        }
    }

    static void on_page_failure_answer(GtkDialog* d, gint response, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (response == GTK_RESPONSE_CLOSE) {
            s->close_window();
        } else if (response == GTK_RESPONSE_ACCEPT && s->view_) {
            s->page_gone_ = false;
            webkit_web_view_load_uri(s->view_, std::string(PAGE_START).c_str());
        }
    }

    // ---- automation ----
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, std::string(PRODUCT_NAME).c_str());
        webkit_application_info_set_version(info, 0, 9, 43);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
    }

    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        return s->view_;
    }

    // ---- the command transport ----
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        // Commands are taken only from our own page.
        const char* uri = s->view_ ? webkit_web_view_get_uri(s->view_) : nullptr;
        std::string own = std::string(PAGE_ORIGIN) + "/";
        if (!uri || !has_prefix(uri, own)) {
            webkit_script_message_reply_return_error_message(reply, "commands are accepted only from the application's page");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply, "a command is posted as JSON text");
            return TRUE;
        }
        gchar* text = jsc_value_to_string(value);
        std::string message(text ? text : "");
        g_free(text);
        if (s->ctx_.automation) {
            // Kept to be told when the page's web process ends.
            auto parsed = parse_message(message);
            s->recent_commands_.push_back(parsed.ok() ? parsed.value().cmd : "(unreadable)");
            if (s->recent_commands_.size() > RECENT_COMMANDS) s->recent_commands_.pop_front();
        }
        // Held until the reply is given, or dropped undelivered at shutdown.
        struct Answer {
            WebKitScriptMessageReply* reply;
            JSCContext* js;
            Answer(WebKitScriptMessageReply* r, JSCValue* v)
                : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(jsc_value_get_context(v)))) {}
            Answer(const Answer&) = delete;
            Answer& operator=(const Answer&) = delete;
            ~Answer() {
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            }
        };
        auto answer = std::make_shared<Answer>(reply, value);
        s->dispatcher_.dispatch(message, [answer](Reply r) {
            std::string text = r.to_text();
            JSCValue* v = jsc_value_new_string(answer->js, text.c_str());
            webkit_script_message_reply_return_value(answer->reply, v);
            g_object_unref(v);
        });
        return TRUE;
    }

    // ---- dialogs ----
    struct DialogJob {
        GtkShell* shell;
        GtkFileChooserNative* dialog;
        ReplyFn done;
        bool save;
    };

    // The save dialog confirms replacing the name the user typed; when ".jpg"
    // had to be added, the completed name is a different file that nobody has
    // confirmed yet, so an existing one is only replaced after asking here.
    // Under automation the question is answered "no".
    bool may_use_completed(const std::string& chosen, const std::string& completed) {
        std::error_code ec;
        if (completed == chosen || !fs::exists(completed, ec)) return true;
        if (ctx_.automation) return false;
        std::string name = fs::path(completed).filename().string();
        GtkWidget* q = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                                              GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                              "A file named \u201c%s\u201d already exists. Replace it?", name.c_str());
        const gint answer = gtk_dialog_run(GTK_DIALOG(q));
        gtk_widget_destroy(q);
        return answer == GTK_RESPONSE_YES;
    }

    // The save answer as the page receives it: the completed name, or null.
    Reply save_answer(std::optional<std::string> chosen) {
        if (!chosen) return Reply::success(nullptr);
        std::string completed = with_jpeg_extension(*chosen);
        if (!may_use_completed(*chosen, completed)) return Reply::success(nullptr);
        return Reply::success(std::move(completed));
    }

    void run_dialog(GtkFileChooserAction action, const std::string& default_path, ReplyFn done) {
        if (ctx_.automation) {
            std::optional<std::string> answer;
            if (!dialog_answers_.empty()) {
                answer = dialog_answers_.front();
                dialog_answers_.pop_front();
            }
            if (action == GTK_FILE_CHOOSER_ACTION_SAVE) done(save_answer(std::move(answer)));
            else done(Reply::success(answer ? OrderedJson(*answer) : OrderedJson(nullptr)));
            return;
        }
        const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            save ? "Save" : "Open", window_ ? GTK_WINDOW(window_) : nullptr, action, save ? "_Save" : "_Open", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_add_filter(chooser, new_jpeg_file_filter());  // takes the reference
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            fs::path p(default_path);
            if (p.has_parent_path() && dir_exists(p.parent_path().string()))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        auto* job = new DialogJob{this, dialog, std::move(done), save};
        g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    static void on_dialog_response(GtkNativeDialog* d, gint response, gpointer data) {
        std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
        Reply r = Reply::success(nullptr);
        if (response == GTK_RESPONSE_ACCEPT) {
            gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (file && !g_utf8_validate(file, -1, nullptr)) r = Reply::failure("the chosen file's path is not valid UTF-8");
            else if (file && job->save) r = job->shell->save_answer(std::string(file));
            else if (file) r = Reply::success(std::string(file));
            g_free(file);
        }
        g_object_unref(job->dialog);
        job->done(std::move(r));
    }

    // ---- scheme handlers ----
    static void on_app_request(WebKitURISchemeRequest* request, gpointer) {
        auto [path, query] = split_url(webkit_uri_scheme_request_get_uri(request));
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        std::string own = std::string(PAGE_ORIGIN) + "/";
        if (path == "/") path = "/index.html";
        std::vector<std::pair<std::string, std::string>> headers;
        GBytes* body = nullptr;
        if (has_prefix(uri, own) && path.find("..") == std::string::npos) {
            std::string name = std::string(RESOURCE_ROOT) + path;
            body = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        }
        if (!body) {
            GBytes* empty = g_bytes_new(nullptr, 0);
            finish_request(request, 404, "Not Found", empty, {{"Content-Type", "text/plain"}}, "text/plain");
            g_bytes_unref(empty);
            return;
        }
        std::string mime = mime_for(path);
        headers.emplace_back("Content-Type", mime);
        headers.emplace_back("Cache-Control", "no-cache");
        headers.emplace_back("X-Content-Type-Options", "nosniff");
        if (mime == "text/html") headers.emplace_back("Content-Security-Policy", PAGE_CSP);
        finish_request(request, 200, "OK", body, headers, mime.c_str());
        g_bytes_unref(body);
    }

    static void on_preview_request(WebKitURISchemeRequest* request, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        auto [path, query] = split_url(webkit_uri_scheme_request_get_uri(request));
        std::optional<std::string_view> q;
        if (query) q = *query;
        PreviewResponse r = serve_preview(*s->state_.slots, s->ctx_.thumb_dir, path, q);
        auto headers = r.headers;
        // The page's origin may read the answer (fetch as well as images).
        headers.emplace_back("Access-Control-Allow-Origin", std::string(PAGE_ORIGIN));
        auto* moved = new Bytes(std::move(r.body));
        GBytes* body = g_bytes_new_with_free_func(moved->data(), moved->size(),
                                                  [](gpointer p) { delete static_cast<Bytes*>(p); }, moved);
        finish_request(request, r.status, r.status == 200 ? "OK" : "Not Found", body, headers,
                       r.status == 200 ? "image/jpeg" : nullptr);
        g_bytes_unref(body);
    }

    AppContext ctx_;
    AppState& state_;
    Dispatcher dispatcher_;
    std::unique_ptr<CommandPool> pool_;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    WindowState geometry_;
    std::deque<std::optional<std::string>> dialog_answers_;
    GdkDragContext* drag_ = nullptr;
    std::vector<std::string> drag_paths_;
    gulong drop_hook_ = 0;
    bool page_gone_ = false;  // ended and not loaded again
    std::optional<gint64> last_page_end_;
    std::deque<std::string> recent_commands_;  // under automation only
    bool framed_ = false;
};

}  // namespace

int run(int argc, char** argv) {
    // The application context is built on a thread of its own with an 8 MiB stack.
    ContextJob job{argc, argv, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread;
    if (pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES) != 0 ||
        pthread_create(&thread, &attr, build_context, &job) != 0) {
        pthread_attr_destroy(&attr);
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return EXIT_STARTUP_FAILED;
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the application context failed during creation: %s\n", job.error.c_str());
        return EXIT_STARTUP_FAILED;
    }

    // The page's layers are painted on the CPU (they are still composited on
    // the GPU). With this WebKit's GPU painting, textures are released from
    // more than one thread, which now and then corrupts the resource cache of
    // its 2D library: the web process stops on a failed index check in it
    // (seen in end-to-end runs, while the previews of a long chain came in).
    // A value the user set is kept. Set before GTK starts any thread; the
    // web processes inherit it.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);

    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("building the application failed: cannot open the display\n", stderr);
        return EXIT_STARTUP_FAILED;
    }
    g_set_prgname(std::string(APP_ID).c_str());
    g_set_application_name(std::string(PRODUCT_NAME).c_str());
    // The installed icon theme's icon (the desktop entry names the same one).
    gtk_window_set_default_icon_name(std::string(APP_ID).c_str());

    // The photos named on the command line; GTK has taken its own options out.
    std::vector<std::string> args(argv + 1, argv + argc);
    gchar* cwd = g_get_current_dir();
    job.context->start_files = start_files(args, cwd);
    g_free(cwd);

    AppState state = AppState::create();
    GtkShell shell(std::move(*job.context), state);
    return shell.start();
}

}  // namespace karvelo::desktop
