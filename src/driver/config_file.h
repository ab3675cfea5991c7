// Reading the run configuration from the built-in file.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/run_config.h"

namespace kestrel {

/// Opens kConfigPath collectively over MPI_COMM_WORLD, reads its first
/// kConfigBytes into a zero-filled buffer, parses them, checks in one
/// reduction over MPI_COMM_WORLD that every process parsed the same values,
/// validates them, closes the file and returns the values. On failure (the
/// open fails, the processes read different values, or the values are
/// refused) it calls fatal_stop with the open or the values message and,
/// should that return, gives nothing: main then returns at once. Every
/// process of the world must call it once.
std::optional<RunConfig> load_run_config(std::int32_t world_size);

}  // namespace kestrel
