// SPDX-License-Identifier: BSD-3-Clause
// The sortedness check, on plain memory: a portable path and, on x86-64, an
// AVX2 path. items_in_order (pass_plan.h) runs the one the plan chose.
#pragma once

#include <cstdint>

#include "sort/min_search.h"

namespace kestrel {

/// True when items[0 .. count) is non-decreasing (signed), checked one pair
/// at a time: stops at the first descent, between d - 1 and d, having read
/// items[0 .. d] and nothing past it; reads nothing when count <= 1.
bool items_in_order_portable(const std::int64_t* items, std::int64_t count);

#if defined(KESTREL_HAVE_AVX2_PATH)
/// The same verdict with 256-bit compares of 32 pairs at a time. The first
/// 32 items are checked one pair at a time; after them it may read up to
/// the end of the block of 32 holding the first descent, never past
/// items[count - 1]. Requires AVX2 (cpu_has_avx2()).
bool items_in_order_avx2(const std::int64_t* items, std::int64_t count);
#endif

}  // namespace kestrel
