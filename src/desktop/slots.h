// The slot map: the last preview JPEG of each render slot, shared by the
// render commands (writers) and the preview scheme (reader).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace karvelo::desktop {

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

class SlotMap {
public:
    // The number of times the map has been emptied. A render reads it while it
    // holds the session, before it renders; its store is refused when the map
    // was emptied since, so a render that began before an open or a close
    // never refills the slots that were cleared.
    uint64_t generation() const {
        std::shared_lock lock(mutex_);
        return generation_;
    }

    // Stores bytes under a name unless the map was emptied after `generation`
    // was read or the slot already holds a newer render. True when stored.
    bool store(const std::string& name, uint64_t version, SharedBytes bytes, uint64_t generation) {
        SharedBytes replaced;  // released after the lock
        std::unique_lock lock(mutex_);
        if (generation != generation_) return false;
        auto it = slots_.find(name);
        if (it != slots_.end()) {
            if (it->second.version >= version) return false;
            replaced = std::move(it->second.bytes);
            it->second = Entry{version, std::move(bytes)};
        } else {
            slots_.emplace(name, Entry{version, std::move(bytes)});
        }
        return true;
    }

    void clear() {
        std::map<std::string, Entry> old;
        std::unique_lock lock(mutex_);
        old.swap(slots_);
        ++generation_;
    }

    // A copy of the slot's bytes, taken under the read lock.
    std::optional<Bytes> copy(const std::string& name) const {
        std::shared_lock lock(mutex_);
        auto it = slots_.find(name);
        if (it == slots_.end() || !it->second.bytes) return std::nullopt;
        return Bytes(*it->second.bytes);
    }

    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return slots_.size();
    }

private:
    struct Entry {
        uint64_t version = 0;
        SharedBytes bytes;
    };
    mutable std::shared_mutex mutex_;
    std::map<std::string, Entry> slots_;
    uint64_t generation_ = 0;
};

}  // namespace karvelo::desktop
