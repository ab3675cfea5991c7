// SPDX-License-Identifier: BSD-3-Clause
// The search at the heart of the selection pass: the lowest index of the
// smallest value in a run of int64, by a portable path and, on x86-64, by an
// AVX2 path chosen at run time; and the same for a run's range.
#pragma once

#include <cstdint>

// KESTREL_HAVE_AVX2_PATH comes from the build (CMake option
// KESTREL_PORTABLE_ONLY off, on x86-64 only): where it is defined,
// lowest_min_avx2 and the kernels built on it exist.
#if defined(KESTREL_HAVE_AVX2_PATH) && !defined(__x86_64__)
#error "the AVX2 path uses 64-bit intrinsics and exists on x86-64 only"
#endif

namespace kestrel {

/// Offset in [0, n) of the first element holding the smallest value of
/// values[0 .. n) (strict signed less-than, so the lowest index wins among
/// equals). Requires n >= 1. Reads only values[0 .. n); any alignment.
std::int64_t lowest_min_portable(const std::int64_t* values, std::int64_t n);

#if defined(KESTREL_HAVE_AVX2_PATH)
/// The same result with 256-bit loads and compares. Requires n >= 1 and a CPU
/// with AVX2 (cpu_has_avx2()); never loads past values[n - 1].
std::int64_t lowest_min_avx2(const std::int64_t* values, std::int64_t n);
#endif

/// The smallest and largest of a run of values.
struct ValueRange {
  std::int64_t min;
  std::int64_t max;
};

/// The range of values[0 .. n) (signed compares). Requires n >= 1. Reads
/// only values[0 .. n).
ValueRange value_range_portable(const std::int64_t* values, std::int64_t n);

#if defined(KESTREL_HAVE_AVX2_PATH)
/// The same range with 256-bit loads and compares. Requires n >= 1 and a CPU
/// with AVX2; never loads past values[n - 1].
ValueRange value_range_avx2(const std::int64_t* values, std::int64_t n);
#endif

/// True when this CPU can run the AVX2 paths (always false where they are
/// not built).
bool cpu_has_avx2();

}  // namespace kestrel
