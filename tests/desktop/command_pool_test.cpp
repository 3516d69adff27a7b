// The command pool: replies reach the main loop, also while it keeps
// drawing, shutdown drops what is queued and every reply not delivered (run
// under ASan, nothing leaks), and the idle job runs once per quiet spell.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/command_pool.h"

namespace karvelo::desktop {
namespace command_pool_test {
namespace {

using namespace std::chrono_literals;

struct Context {
    GMainContext* ctx = g_main_context_new();
    ~Context() { g_main_context_unref(ctx); }
    // Runs the loop until done() holds.
    template <class F>
    void run_until(F&& done) {
        while (!done()) g_main_context_iteration(ctx, TRUE);
    }
};

// Blocks bodies until opened.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void pass() {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void wait_for(int n) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(CommandPool, ShutdownDropsQueuedCommandsAndUndeliveredReplies) {
    Context c;
    auto pool = CommandPool::create(2, c.ctx, 1h, {}).value();
    // Held by every reply function: its use count shows how many still exist.
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0}, delivered{0};
    auto push = [&](std::function<void()> work) {
        pool->push(
            [&, work] {
                work();
                ran.fetch_add(1);
                return Reply::success(1);
            },
            [&, token](Reply r) {
                EXPECT_TRUE(r.ok);
                delivered.fetch_add(1);
            });
    };

    // Replies arrive on the main loop.
    for (int i = 0; i < 5; ++i) push([] {});
    c.run_until([&] { return delivered.load() == 5; });
    EXPECT_EQ(ran.load(), 5);

    // A storm: two bodies running (held at the gate), many more queued,
    // and the replies of quick ones waiting for the main loop.
    Gate gate;
    for (int i = 0; i < 2; ++i) push([&] { gate.pass(); });
    gate.wait_for(2);
    for (int i = 0; i < 500; ++i) push([] {});
    std::thread closer([&] { pool->shutdown(); });
    while (!pool->stopping()) std::this_thread::yield();
    gate.release();
    closer.join();

    EXPECT_EQ(ran.load(), 7) << "only the running bodies finished; the queued ones never ran";
    while (g_main_context_iteration(c.ctx, FALSE)) {
    }
    EXPECT_EQ(delivered.load(), 5) << "no reply is delivered after shutdown";
    EXPECT_EQ(token.use_count(), 1) << "every undelivered reply function was destroyed";

    // Afterwards commands are dropped, never run.
    push([] {});
    pool->shutdown();
    pool.reset();
    EXPECT_EQ(ran.load(), 7);
    EXPECT_EQ(token.use_count(), 1);
}

// The window's drawing as the main loop sees it: GTK redraws at this priority
// (GDK_PRIORITY_REDRAW), and while the page animates a redraw is ready on every
// turn of the loop, which then never goes idle.
constexpr int REDRAW_PRIORITY = G_PRIORITY_HIGH_IDLE + 20;

TEST(CommandPool, RepliesArriveInOrderWhileTheLoopKeepsDrawing) {
    Context c;
    int redraws = 0;
    GSource* drawing = g_idle_source_new();
    g_source_set_priority(drawing, REDRAW_PRIORITY);
    g_source_set_callback(
        drawing,
        [](gpointer n) -> gboolean {
            ++*static_cast<int*>(n);
            std::this_thread::yield();  // the bodies' thread gets its turn
            return G_SOURCE_CONTINUE;
        },
        &redraws, nullptr);
    g_source_attach(drawing, c.ctx);

    // One thread: the bodies finish in the order they were queued.
    auto pool = CommandPool::create(1, c.ctx, 1h, {}).value();
    std::vector<int> got;
    for (int i = 1; i <= 3; ++i) pool->push([i] { return Reply::success(i); }, [&, i](Reply) { got.push_back(i); });
    // Far more redraws than three trivial bodies take, however busy the machine.
    while (got.size() < 3 && redraws < 1'000'000) g_main_context_iteration(c.ctx, FALSE);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3})) << "after " << redraws << " redraws";

    pool->shutdown();
    g_source_destroy(drawing);
    g_source_unref(drawing);
}

TEST(CommandPool, IdleJobRunsOncePerQuietSpell) {
    Context c;
    std::atomic<int> idle_runs{0};
    auto pool = CommandPool::create(2, c.ctx, 20ms, [&] {
                    idle_runs.fetch_add(1);
                    g_main_context_wakeup(c.ctx);  // the test's loop waits for this
                }).value();
    int delivered = 0;
    auto command = [&] { pool->push([] { return Reply::success(1); }, [&](Reply) { ++delivered; }); };

    command();
    c.run_until([&] { return delivered == 1; });
    c.run_until([&] { return idle_runs.load() == 1; });

    // No command since: no further idle job (waited for several periods).
    bool waited = false;
    GSource* t = g_timeout_source_new(100);
    g_source_set_callback(
        t, [](gpointer p) -> gboolean { return *static_cast<bool*>(p) = true, G_SOURCE_REMOVE; }, &waited, nullptr);
    g_source_attach(t, c.ctx);
    g_source_unref(t);
    c.run_until([&] { return waited; });
    EXPECT_EQ(idle_runs.load(), 1);

    command();
    c.run_until([&] { return delivered == 2 && idle_runs.load() == 2; });
    pool->shutdown();
}

}  // namespace
}  // namespace command_pool_test
}  // namespace karvelo::desktop
