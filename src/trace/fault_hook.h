// SPDX-License-Identifier: BSD-3-Clause
// Named points of a run where a test build makes a fault happen. The
// program's own definition does nothing; a test program links one that
// does (tests/fault_hook_fill.cc, tests/fault_hook_inexact.cc), in front of
// the library's.
#pragma once

#include <cstdint>

namespace kestrel {

/// The points, in the order a run meets them.
enum class FaultPoint {
  /// Right after the banners, before the configuration is read.
  start_up,
  /// Between the look at the configuration's name and its open, where the
  /// name may change.
  config_open,
  /// At the top of the fill step, before the seed's broadcast.
  fill,
  /// At the top of the first sweep, before its pass.
  sweeps,
  /// At the end of every pass over a chunk that is not empty, still under
  /// the lock, with the items.
  pass,
  /// Before the first sweep's check, with the items.
  check,
};

/// Called at each point with the items' memory where the point has it
/// (`items`, `bytes`; null and 0 elsewhere); the program's definition returns
/// at once.
void fault_hook(FaultPoint point, void* items = nullptr, std::int64_t bytes = 0);

}  // namespace kestrel
