#include "core/background.h"

#include <utility>

#include "core/parallel.h"

#ifndef KARVELO_THREAD_BACKEND
#include <tbb/task_group.h>
#else
#include <thread>
#endif

namespace karvelo::par {

#ifndef KARVELO_THREAD_BACKEND

struct Background::Impl {
    tbb::task_group group;
};

void Background::start(std::function<void()> job) {
    wait();
    impl_->group.run(std::move(job));
    running_ = true;
}

void Background::wait() noexcept {
    if (!running_) return;
    impl_->group.wait();
    running_ = false;
}

#else  // plain std::thread backend

struct Background::Impl {
    std::thread thread;
};

void Background::start(std::function<void()> job) {
    wait();
    if (worker_count() <= 1) {
        // No second thread to run it on: it runs now, which is what wait()
        // would have done.
        job();
        running_ = true;
        return;
    }
    impl_->thread = std::thread(std::move(job));
    running_ = true;
}

void Background::wait() noexcept {
    if (!running_) return;
    if (impl_->thread.joinable()) impl_->thread.join();
    running_ = false;
}

#endif

Background::Background() : impl_(std::make_unique<Impl>()) {}
Background::~Background() { wait(); }

}  // namespace karvelo::par
