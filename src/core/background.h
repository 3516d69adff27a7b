// One job running on the work pool while the thread that started it goes on
// with other work (the export encodes one band while the next is rendered).
#pragma once

#include <functional>
#include <memory>

namespace karvelo::par {

// At most one job at a time; wait() returns when it has finished, and the
// destructor waits as well. The job must not throw.
class Background {
public:
    Background();
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Starts job (after waiting for the one before); whatever it refers to
    // must live until wait() returns. With a single worker nothing runs
    // beside the caller: the job then runs inside start() or wait().
    void start(std::function<void()> job);
    void wait() noexcept;
    bool running() const noexcept { return running_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool running_ = false;
};

}  // namespace karvelo::par
