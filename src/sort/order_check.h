// The sortedness check, on plain memory.
#pragma once

#include <cstdint>

namespace kestrel {

/// True when items[0 .. count) is non-decreasing (signed). Stops at the first
/// descent; reads nothing when count <= 1.
bool items_in_order(const std::int64_t* items, std::int64_t count);

}  // namespace kestrel
