/*
 * Keeps a table of named commands and routes each posted message to one of three kinds. A
 * synchronous command answers at once. A deferred command answers later through the reply function
 * it is handed. An asynchronous command first reads its arguments and returns a body, which the
 * Platform runs on its blocking pool before calling the reply function. Any exception thrown while
 * the command is handled or while its body runs becomes a failure reply, with text chosen by
 * failure_text. The shell commands below check each argument through ArgReader and answer the
 * first error.
 */
#include "desktop/commands.h"

#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <system_error>
#include <utility>

#include "desktop/config.h"

namespace karvelo::desktop {

// The entry is assigned, not inserted, so registering a name again replaces its old entry,
// including one of another kind.
void Dispatcher::add_sync(std::string name, SyncFn fn) { commands_[std::move(name)] = Entry{std::move(fn), {}, {}}; }

void Dispatcher::add_async(std::string name, AsyncFn fn) { commands_[std::move(name)] = Entry{{}, std::move(fn), {}}; }

void Dispatcher::add_deferred(std::string name, DeferredFn fn) {
    commands_[std::move(name)] = Entry{{}, {}, std::move(fn)};
}

// commands_ compares with std::less<>, so a string_view is looked up without first building a
// std::string.
bool Dispatcher::handles(std::string_view name) const { return commands_.find(name) != commands_.end(); }

namespace {

// The text of a command that ended by an exception. A broken invariant of
// our own is thrown as a plain std::logic_error with a fixed text, which is
// shown; any other exception's text is the library's ("std::bad_alloc",
// "vector::_M_default_append") and means nothing to the user.
std::string failure_text(std::string_view cmd, std::exception_ptr e) {
    // For command "save" and a std::bad_alloc, the text is "command save failed: out of memory".
    std::string s = "command ";
    s += cmd;
    s += " failed: ";
    try {
        // Rethrowing lets the catch clauses below sort the exception by its type.
        std::rethrow_exception(std::move(e));
    } catch (const std::bad_alloc&) {
        s += "out of memory";
    } catch (const std::logic_error& ex) {
        // The exact typeid test turns away subclasses such as std::out_of_range, whose texts come
        // from the library; only a plain std::logic_error keeps its message.
        s += typeid(ex) == typeid(std::logic_error) ? ex.what() : "unexpected failure";
    } catch (...) {
        s += "unexpected failure";
    }
    return s;
}

}  // namespace

void Dispatcher::dispatch(std::string_view message, ReplyFn respond) {
    auto parsed = parse_message(message);
    // A message that cannot be parsed is answered with the parser's error and never reaches the
    // table.
    if (!parsed.ok()) {
        respond(Reply::failure(parsed.error()));
        return;
    }
    Message msg = std::move(parsed).value();
    auto it = commands_.find(msg.cmd);
    if (it == commands_.end()) {
        respond(Reply::failure("command " + msg.cmd + " not found"));
        return;
    }
    const ArgReader args(msg.cmd, msg.args);
    const Entry& e = it->second;
    try {
        // Each entry has exactly one non-empty function, so the order of these tests never decides
        // between two kinds.
        if (e.sync) {
            respond(e.sync(args));
        } else if (e.deferred) {
            e.deferred(args, std::move(respond));
        } else {
            // An argument error is answered here, and nothing is queued on the pool.
            auto body = e.async(args);
            if (!body.ok()) {
                respond(Reply::failure(body.error()));
                return;
            }
            // A body that throws ends only its own command.
            std::string cmd = msg.cmd;
            // The command name is copied into the closure because msg is gone by the time the body
            // runs on a pool thread.
            Body guarded = [cmd, b = std::move(body).value()]() -> Reply {
                try {
                    return b();
                } catch (...) {
                    return Reply::failure(failure_text(cmd, std::current_exception()));
                }
            };
            platform_.run_blocking(std::move(guarded), std::move(respond));
        }
    } catch (...) {
        // This catches exceptions from a synchronous function, a deferred function or an async
        // argument step.
        respond(Reply::failure(failure_text(msg.cmd, std::current_exception())));
    }
}

std::string document_title(const std::optional<std::string>& name, bool dirty) {
    // With name "a.png" and dirty set, the title is APP_TITLE, then " — a.png *". With no name, it
    // is APP_TITLE alone, and dirty is ignored.
    std::string title(APP_TITLE);
    if (!name) return title;
    title += " \u2014 ";
    title += *name;
    if (dirty) title += " *";
    return title;
}

bool dir_exists(const std::string& path) {
    std::error_code ec;
    // The error_code overload never throws: a missing or unreadable path answers false.
    return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

void add_shell_commands(Dispatcher& d, Platform& platform, ShellContent content) {
    d.add_sync("dir_exists", [](const ArgReader& a) {
        auto path = a.string("path");
        if (!path.ok()) return Reply::failure(path.error());
        return Reply::success(dir_exists(path.value()));
    });
    d.add_sync("set_doc_title", [&platform](const ArgReader& a) {
        auto name = a.optional_string("name");
        if (!name.ok()) return Reply::failure(name.error());
        auto dirty = a.boolean("dirty");
        if (!dirty.ok()) return Reply::failure(dirty.error());
        auto r = platform.set_title(document_title(name.value(), dirty.value()));
        if (!r.ok()) return Reply::failure(r.error());
        return Reply::success(nullptr);
    });
    d.add_sync("open_external", [&platform](const ArgReader& a) {
        auto url = a.string("url");
        if (!url.ok()) return Reply::failure(url.error());
        // Only an exact match with SITE_URL is opened; any other address, even a page below it, is
        // refused.
        if (url.value() != SITE_URL) return Reply::failure("url is not allowed");
        auto r = platform.open_uri(url.value());
        if (!r.ok()) return Reply::failure(r.error());
        return Reply::success(nullptr);
    });
    d.add_sync("filters_schema", [catalogue = content.catalogue](const ArgReader&) {
        return Reply::success(catalogue());
    });
    d.add_sync("engine_version", [](const ArgReader&) { return Reply::success(std::string(APP_VERSION)); });
    d.add_sync("third_party_notices", [notices = content.notices](const ArgReader&) {
        return Reply::success(notices());
    });

    d.add_deferred("dialog_open", [&platform](const ArgReader&, ReplyFn done) {
        platform.pick_open_file(std::move(done));
    });
    d.add_deferred("dialog_save", [&platform](const ArgReader& a, ReplyFn done) {
        auto path = a.optional_string("defaultPath");
        if (!path.ok()) {
            done(Reply::failure(path.error()));
            return;
        }
        // A missing defaultPath reaches the platform as an empty string.
        platform.pick_save_file(path.value().value_or(""), std::move(done));
    });
    d.add_sync("window_close", [&platform](const ArgReader&) {
        platform.close_window();
        return Reply::success(nullptr);
    });
    d.add_sync("start_files", [files = std::move(content.start_files)](const ArgReader&) mutable {
        // std::exchange empties the captured list. The first call answers the start files, and
        // every later call answers an empty list.
        return Reply::success(OrderedJson(std::exchange(files, {})));
    });

    if (!platform.automation()) return;
    d.add_sync("automation_dialog_answer", [&platform](const ArgReader& a) {
        auto path = a.optional_string("path");
        if (!path.ok()) return Reply::failure(path.error());
        platform.queue_dialog_answer(path.value());
        return Reply::success(nullptr);
    });
    d.add_sync("automation_drop", [&platform](const ArgReader& a) {
        auto paths = a.strings("paths");
        if (!paths.ok()) return Reply::failure(paths.error());
        platform.simulate_drop(paths.value());
        return Reply::success(nullptr);
    });
    d.add_sync("automation_close_request", [&platform](const ArgReader&) {
        platform.simulate_close_request();
        return Reply::success(nullptr);
    });
}

}  // namespace karvelo::desktop
