// SPDX-License-Identifier: BSD-3-Clause
// The test data that the node group writes before the sort, on plain memory.
#pragma once

#include <cstdint>
#include <vector>

#include "run/run_config.h"
#include "trace/trace.h"

namespace kestrel {

/// world_rank * world_size + processor_name_length + clock_seconds, all
/// modulo 2^32 (the clock enters by its low 32 bits).
std::uint32_t generator_seed(std::int32_t world_rank, std::int32_t world_size,
                             std::int32_t processor_name_length, std::int64_t clock_seconds);

/// The items [begin, end) that one writer of a fill shared by several fills.
struct FillRange {
  std::int64_t begin;
  std::int64_t end;
};

/// Items per 4 KiB page, the unit at which fill_range cuts.
inline constexpr std::int64_t kFillRangeAlignment = 512;

/// The range that writer `writer` of `writers` fills: consecutive ranges in
/// writer order that together cover [0, count), each cut at a multiple of
/// kFillRangeAlignment items, so that writers of a page-aligned array share
/// no page, and within kFillRangeAlignment of count / writers long (a range
/// may be empty). Requires 0 <= writer < writers and count * writers within
/// a signed 64-bit value (the window's own bound gives that).
FillRange fill_range(std::int64_t count, std::int32_t writer, std::int32_t writers);

/// The whole test data, as write_test_items_plain defines it, written by the
/// faster method of write_test_items_range over [0, count).
void write_test_items(std::int64_t* items, std::int64_t count, const RunConfig& config,
                      std::uint32_t seed);

/// Writes items[begin, end) of the `count` items that write_test_items_plain
/// writes for the same config and seed, and no other item: the generator is
/// advanced past the draws of the items before `begin` in O(log begin).
/// Writers of disjoint ranges that cover [0, count) together write exactly
/// that array, in any order. Requires 0 <= begin <= end <= count and, in
/// FillMode::random, config.seed >= 1.
void write_test_items_range(std::int64_t* items, std::int64_t count, std::int64_t begin,
                            std::int64_t end, const RunConfig& config, std::uint32_t seed);

/// The definition of the test data, one draw and one store per item in
/// ascending index order, as each mode's row of KESTREL_FILL_MODES defines
/// it: FillMode::random makes item i (next draw mod config.seed) + 1 from a
/// source seeded with `seed`, FillMode::descending item i = count - 1 - i.
/// The tests hold the faster writers to it, and the trace tests hold it to
/// the rows' definitions.
void write_test_items_plain(std::int64_t* items, std::int64_t count, const RunConfig& config,
                            std::uint32_t seed);

/// The table of fill modes (kFillModes) as a trace file records it.
std::vector<TraceFillMode> trace_fill_modes();

}  // namespace kestrel
