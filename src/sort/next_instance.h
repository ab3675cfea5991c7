// SPDX-License-Identifier: BSD-3-Clause
// The scan both passes make for the next position of a value held by many
// items: a dense value of the slot pass, a group of one value in the
// value-bucket pass. Neither tracks such a value's positions: while it is
// current no position receives it (a displaced value is larger), so the
// instances left lie at or after the last one found.
#pragma once

#include <cassert>
#include <cstdint>

namespace kestrel {

/// The lowest position q in [from, limit) where items[q] == value. Requires
/// that one exists: the bound is asserted before every read, and not tested
/// where assertions are off (the scan is an inner loop of the pass).
inline std::int64_t next_instance(const std::int64_t* items, std::int64_t from,
                                  [[maybe_unused]] std::int64_t limit, std::int64_t value) {
  std::int64_t q = from;
  for (;;) {
    assert(q < limit);
    if (items[q] == value) return q;
    ++q;
  }
}

}  // namespace kestrel
