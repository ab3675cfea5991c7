// The test data that node rank 0 of each node group writes before the sort,
// on plain memory.
#pragma once

#include <cstdint>

#include "driver/run_config.h"

namespace kestrel {

/// world_rank * world_size + processor_name_length + clock_seconds, all
/// modulo 2^32 (the clock enters by its low 32 bits).
std::uint32_t generator_seed(std::int32_t world_rank, std::int32_t world_size,
                             std::int32_t processor_name_length, std::int64_t clock_seconds);

/// Writes `count` items in ascending index order. Random mode (randomize 1):
/// item i = (next draw mod config.seed) + 1, one draw per item, from a source
/// seeded with `seed`. Descending mode: item i = count - 1 - i.
void write_test_items(std::int64_t* items, std::int64_t count, const RunConfig& config,
                      std::uint32_t seed);

}  // namespace kestrel
