// SPDX-License-Identifier: BSD-3-Clause
#include "driver/admission.h"

namespace kestrel {

bool process_counts_allowed(std::int32_t world_size, std::int32_t node_size) {
  // Both comparisons are signed, so zero or negative counts are refused too.
  return world_size >= 2 && node_size >= 2;
}

}  // namespace kestrel
