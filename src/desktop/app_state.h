// The application's shared state, handed to every command that needs it.
// Copies share the same data. Lock order: the session first, the slot map
// second, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/slots.h"
#include "engine/session.h"

namespace karvelo::desktop {

// The one editing session behind its mutex. A body that fails while holding
// it unlocks on the way out, so later commands always get it.
struct SessionCell {
    std::mutex mutex;
    Session session;
    // The path the open photo was read from.
    std::optional<std::string> path;

    SessionCell() = default;
    explicit SessionCell(Session::FactoryTable factories) : session(factories) {}
};

struct AppState {
    std::shared_ptr<SessionCell> session;
    std::shared_ptr<SlotMap> slots;
    std::shared_ptr<std::atomic<uint64_t>> render_seq;

    static AppState create() {
        return AppState{std::make_shared<SessionCell>(), std::make_shared<SlotMap>(),
                        std::make_shared<std::atomic<uint64_t>>(0)};
    }
};

}  // namespace karvelo::desktop
