#include "desktop/command_pool.h"

#include <exception>
#include <utility>

namespace karvelo::desktop {

struct CommandPool::Task {
    Body body;
    ReplyFn done;
    Reply reply;
    bool idle = false;  // the idle job, which has no reply
};

CommandPool::CommandPool(GMainContext* context, std::chrono::milliseconds idle_after, IdleJob idle) noexcept
    : context_(context), idle_after_(idle_after), idle_(std::move(idle)) {}

Result<std::unique_ptr<CommandPool>, std::string> CommandPool::create(unsigned threads, GMainContext* context,
                                                                      std::chrono::milliseconds idle_after,
                                                                      IdleJob idle) {
    std::unique_ptr<CommandPool> p(new CommandPool(context, idle_after, std::move(idle)));
    GError* e = nullptr;
    p->pool_ = g_thread_pool_new(&CommandPool::run_task, p.get(), int(threads), FALSE, &e);
    if (p->pool_ == nullptr) {
        std::string text = e ? e->message : "no worker pool";
        g_clear_error(&e);
        return err(std::move(text));
    }
    return p;
}

CommandPool::~CommandPool() { shutdown(); }

void CommandPool::push(Body body, ReplyFn done) {
    auto task = std::make_unique<Task>(Task{std::move(body), std::move(done), {}, false});
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;  // the task and its reply function are dropped
        ++active_;
        cancel_idle_timer();
    }
    GError* e = nullptr;
    if (!g_thread_pool_push(pool_, task.get(), &e)) {
        {
            std::lock_guard lock(mu_);
            --active_;
        }
        task->done(Reply::failure(std::string("cannot start the command: ") + (e ? e->message : "")));
        g_clear_error(&e);
        return;
    }
    task.release();  // owned by the queue until run_task
}

void CommandPool::run_task(gpointer data, gpointer self) noexcept {
    static_cast<CommandPool*>(self)->run(std::unique_ptr<Task>(static_cast<Task*>(data)));
}

void CommandPool::run(std::unique_ptr<Task> task) noexcept {
    bool skip;
    {
        std::lock_guard lock(mu_);
        skip = stopping_;
    }
    if (task->idle) {
        if (!skip && idle_) {
            try {
                idle_();
            } catch (...) {
                // Releasing memory is best effort; the next quiet spell tries again.
            }
        }
        std::lock_guard lock(mu_);
        --active_;
        return;
    }
    if (!skip) {
        // The dispatcher's bodies catch their own exceptions; a stray one
        // still ends only this command.
        try {
            task->reply = task->body();
        } catch (...) {
            task->reply = Reply::failure("the command failed unexpectedly");
        }
    }
    task->body = nullptr;
    std::unique_ptr<Task> dropped;
    {
        std::lock_guard lock(mu_);
        --active_;
        if (!stopping_) worked_ = true;
        // After shutdown began the reply is kept undelivered for shutdown()
        // to destroy on its own thread (reply functions may hold objects of
        // the main loop's thread).
        try {
            ready_.push_back(std::move(task));
        } catch (...) {
            dropped = std::move(task);
        }
        if (!stopping_) {
            if (deliver_source_ == nullptr && !ready_.empty()) {
                // At the loop's default priority, not at idle priority: an
                // idle source runs only when nothing else is ready, and while
                // the window keeps redrawing (at a higher priority than idle)
                // a reply would wait for as long as the drawing goes on.
                deliver_source_ = g_idle_source_new();
                g_source_set_priority(deliver_source_, G_PRIORITY_DEFAULT);
                g_source_set_callback(deliver_source_, &CommandPool::deliver, this, nullptr);
                g_source_attach(deliver_source_, context_);
            }
            if (active_ == 0) arm_idle_timer();
        }
    }
}

gboolean CommandPool::deliver(gpointer self) noexcept {
    auto* p = static_cast<CommandPool*>(self);
    std::deque<std::unique_ptr<Task>> batch;
    {
        std::lock_guard lock(p->mu_);
        batch.swap(p->ready_);
        if (p->deliver_source_ != nullptr) {
            g_source_unref(p->deliver_source_);
            p->deliver_source_ = nullptr;
        }
    }
    for (auto& t : batch) {
        try {
            t->done(std::move(t->reply));
        } catch (...) {
            // A reply function that throws loses only its own reply.
        }
    }
    return G_SOURCE_REMOVE;
}

void CommandPool::arm_idle_timer() noexcept {
    if (!idle_ || !worked_ || idle_source_ != nullptr) return;
    idle_source_ = g_timeout_source_new(guint(idle_after_.count()));
    g_source_set_callback(idle_source_, &CommandPool::idle_due, this, nullptr);
    g_source_attach(idle_source_, context_);
}

void CommandPool::cancel_idle_timer() noexcept {
    if (idle_source_ == nullptr) return;
    g_source_destroy(idle_source_);
    g_source_unref(idle_source_);
    idle_source_ = nullptr;
}

gboolean CommandPool::idle_due(gpointer self) noexcept {
    auto* p = static_cast<CommandPool*>(self);
    std::unique_ptr<Task> task;
    {
        std::lock_guard lock(p->mu_);
        if (p->idle_source_ != nullptr) {
            g_source_unref(p->idle_source_);
            p->idle_source_ = nullptr;
        }
        if (p->stopping_ || p->active_ != 0) return G_SOURCE_REMOVE;
        try {
            task = std::make_unique<Task>();
        } catch (...) {
            return G_SOURCE_REMOVE;
        }
        task->idle = true;
        p->worked_ = false;
        ++p->active_;
    }
    if (!g_thread_pool_push(p->pool_, task.get(), nullptr)) {
        std::lock_guard lock(p->mu_);
        --p->active_;
        return G_SOURCE_REMOVE;
    }
    task.release();
    return G_SOURCE_REMOVE;
}

void CommandPool::shutdown() noexcept {
    std::deque<std::unique_ptr<Task>> undelivered;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        cancel_idle_timer();
        if (deliver_source_ != nullptr) {
            g_source_destroy(deliver_source_);
            g_source_unref(deliver_source_);
            deliver_source_ = nullptr;
        }
    }
    // Every queued task is still handed to run(), which sets it aside unrun;
    // the running bodies finish first.
    if (pool_ != nullptr) g_thread_pool_free(pool_, FALSE, TRUE);
    pool_ = nullptr;
    std::lock_guard lock(mu_);
    undelivered.swap(ready_);
}

}  // namespace karvelo::desktop
