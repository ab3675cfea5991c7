// SPDX-License-Identifier: BSD-3-Clause
// Reading the run configuration from the built-in file.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/private_directory.h"
#include "run/run_config.h"

namespace kestrel {

/// Every process opens kConfigPath by itself, if it names a regular file,
/// and hands MPI-IO (on MPI_COMM_SELF) that open file's /proc/self/fd name,
/// which every MPI-IO implementation reads alike; it reads the first
/// kConfigBytes into a zero-filled buffer, closes the file and parses the
/// text. Then one reduction over MPI_COMM_WORLD tells every process whether
/// all of them opened the file and parsed the same values. The values are
/// validated and returned when they did and pass. Otherwise the run stops:
/// when some process could not open the file, each such process writes the
/// open message (naming kConfigPath) and the others nothing
/// (fatal_stop_together); when the values differ or are refused, every
/// process writes the values message (fatal_stop). Should the stop return, it
/// gives nothing and main returns at once. Every process of the world must
/// call it once; no mix of opens that succeed and fail can leave a process
/// waiting. Timed as the trace's "config" event.
std::optional<RunConfig> load_run_config(std::int32_t world_size);

/// Before MPI_Init, each process by itself: the window's need
/// (window_need_of) from the launcher's job size (launcher_world_size of
/// OMPI_COMM_WORLD_SIZE, SLURM_STEP_NUM_TASKS, SLURM_NTASKS) and kConfigPath,
/// opened as load_run_config opens it (a regular file only) and read once,
/// its first kConfigBytes at most, with read(2): no MPI. Every failure gives
/// an unknown need; load_run_config reads the file again after MPI_Init
/// and stops the run as it always does.
platform::WindowNeed window_need_before_start();

}  // namespace kestrel
