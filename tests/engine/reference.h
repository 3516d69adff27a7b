// Helpers for comparing the session's renders with plain references.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "engine/session.h"

namespace karvelo::test {

// The session's export file (empty when it failed).
inline std::vector<uint8_t> export_bytes(Session& s, const formats::ExportOptions& o, bool compare, float at) {
    auto r = s.export_jpeg(o, compare, at);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::vector<uint8_t>(r->begin(), r->end()) : std::vector<uint8_t>{};
}

}  // namespace karvelo::test
