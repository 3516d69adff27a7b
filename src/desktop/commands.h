// Command dispatch: the page's named commands with JSON arguments and results.
// Commands know nothing of the toolkit: what they need of the window, the
// dialogs and the worker pool they ask of a Platform.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/wire.h"

namespace karvelo::desktop {

using ReplyFn = std::function<void(Reply)>;
using Body = std::function<Reply()>;

// What the commands need of the desktop shell.
class Platform {
public:
    virtual ~Platform() = default;
    // Runs a body on the blocking pool; `done` is called on the main thread.
    virtual void run_blocking(Body body, ReplyFn done) = 0;
    virtual Result<void, std::string> set_title(const std::string& title) = 0;
    // Opens an address with the desktop's default handler (never a shell).
    virtual Result<void, std::string> open_uri(const std::string& uri) = 0;
    // Native file dialogs; they answer a path or null.
    virtual void pick_open_file(ReplyFn done) = 0;
    virtual void pick_save_file(const std::string& default_path, ReplyFn done) = 0;
    // Really closes the window (the page has agreed to it).
    virtual void close_window() = 0;

    // Driven by WebDriver: stand-ins for what a driver cannot reach.
    virtual bool automation() const { return false; }
    virtual void queue_dialog_answer(std::optional<std::string>) {}
    virtual void simulate_drop(std::vector<std::string>) {}
    virtual void simulate_close_request() {}
};

class Dispatcher {
public:
    using SyncFn = std::function<Reply(const ArgReader&)>;
    // Reads the arguments; answers the body to run on the pool, or the argument error.
    using AsyncFn = std::function<Result<Body, std::string>(const ArgReader&)>;
    // Reads the arguments and answers later through the given function (dialogs).
    using DeferredFn = std::function<void(const ArgReader&, ReplyFn)>;

    explicit Dispatcher(Platform& platform) : platform_(platform) {}

    void add_sync(std::string name, SyncFn fn);
    void add_async(std::string name, AsyncFn fn);
    void add_deferred(std::string name, DeferredFn fn);
    bool handles(std::string_view name) const;

    // Handles one posted message; `respond` is called exactly once, at once for
    // a synchronous command, later (on the main thread) for the others.
    void dispatch(std::string_view message, ReplyFn respond);

private:
    struct Entry {
        SyncFn sync;
        AsyncFn async;
        DeferredFn deferred;
    };
    Platform& platform_;
    std::map<std::string, Entry, std::less<>> commands_;
};

// The title of the window for a document name and its unsaved state.
std::string document_title(const std::optional<std::string>& name, bool dirty);

// Whether the path names a folder (links followed); never fails.
bool dir_exists(const std::string& path);

struct ShellContent {
    std::function<std::string()> catalogue;  // the catalogue JSON text
    std::function<std::string()> notices;    // the notices document
    // The files the application was started with (start_files.h): the page's
    // first start_files takes them, later ones (the page loaded again after
    // its web process ended) answer none.
    std::vector<std::string> start_files;
};

// Registers the synchronous commands, the dialogs, window_close and, in
// automation mode, the test stand-ins.
void add_shell_commands(Dispatcher& d, Platform& platform, ShellContent content);

}  // namespace karvelo::desktop
