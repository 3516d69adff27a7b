// The threads that run the bodies of the asynchronous commands, and the
// delivery of their replies on the main loop.
//
// Each body runs on one of the pool's threads; its reply is handed to the
// main loop (the GLib main context given at creation), which calls the
// command's reply function, in the order the bodies finished, at the loop's
// default priority, so that no amount of drawing holds a reply back. Once no
// command has been queued or running for a while, an idle job runs once on
// the pool (the application releases the session's spare memory there).
// Shutting down drops the commands still queued without running them, waits
// for the running ones, and drops every reply not yet delivered: their reply
// functions are destroyed uncalled.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"
#include "desktop/commands.h"

namespace karvelo::desktop {

class CommandPool {
public:
    using IdleJob = std::function<void()>;

    // Up to `threads` threads; replies are delivered on `context` (null: the
    // default main context). `idle` (may be empty) runs on the pool after
    // `idle_after` with no command, once per quiet spell.
    static Result<std::unique_ptr<CommandPool>, std::string> create(unsigned threads, GMainContext* context,
                                                                    std::chrono::milliseconds idle_after,
                                                                    IdleJob idle);
    ~CommandPool();
    CommandPool(const CommandPool&) = delete;
    CommandPool& operator=(const CommandPool&) = delete;

    // Queues a body. When the pool cannot take it, `done` is called at once
    // with the failure; after shutdown() both are dropped.
    void push(Body body, ReplyFn done);
    // See above. Idempotent; the destructor calls it.
    void shutdown() noexcept;
    // True once shutdown() has begun.
    bool stopping() noexcept {
        std::lock_guard lock(mu_);
        return stopping_;
    }

private:
    struct Task;
    CommandPool(GMainContext* context, std::chrono::milliseconds idle_after, IdleJob idle) noexcept;
    static void run_task(gpointer data, gpointer self) noexcept;
    static gboolean deliver(gpointer self) noexcept;
    static gboolean idle_due(gpointer self) noexcept;
    void run(std::unique_ptr<Task> task) noexcept;
    // Both with mu_ held.
    void arm_idle_timer() noexcept;
    void cancel_idle_timer() noexcept;

    GThreadPool* pool_ = nullptr;
    GMainContext* context_;
    std::chrono::milliseconds idle_after_;
    IdleJob idle_;

    std::mutex mu_;
    bool stopping_ = false;
    std::size_t active_ = 0;            // commands queued or running
    bool worked_ = false;               // a command ended since the last idle job
    std::deque<std::unique_ptr<Task>> ready_;  // replies waiting for the main loop
    GSource* deliver_source_ = nullptr;
    GSource* idle_source_ = nullptr;
};

}  // namespace karvelo::desktop
