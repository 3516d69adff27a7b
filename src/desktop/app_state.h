// The application's shared state, handed to every command that needs it.
// Copies share the same data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "desktop/slots.h"

namespace karvelo::desktop {

struct AppState {
    std::shared_ptr<SlotMap> slots;
    std::shared_ptr<std::atomic<uint64_t>> render_seq;

    static AppState create() {
        return AppState{std::make_shared<SlotMap>(), std::make_shared<std::atomic<uint64_t>>(0)};
    }
};

}  // namespace karvelo::desktop
