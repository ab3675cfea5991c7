// SPDX-License-Identifier: BSD-3-Clause
// The window's size as far as it can be known before MPI_Init: the job's size
// from the launcher's environment and the count from the configuration's
// text, read by each process on its own. Only where the user's runtime
// directory would hold the job's shared memory is it asked for, to see that
// the directory has room. No MPI here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/private_directory.h"

namespace kestrel {

/// The job's process count as the launcher gives it before MPI_Init: the first
/// of `ompi_world_size` (OMPI_COMM_WORLD_SIZE, Open MPI's mpiexec),
/// `slurm_step_tasks` (SLURM_STEP_NUM_TASKS, srun) and `slurm_tasks`
/// (SLURM_NTASKS) that is set (not null). Nothing when none is, or when the
/// one set is not a decimal number from 1 to 2^31 - 1 (digits alone).
std::optional<std::int32_t> launcher_world_size(const char* ompi_world_size,
                                                const char* slurm_step_tasks,
                                                const char* slurm_tasks);

/// The most the window of a job of `world_size` processes can ask of one
/// machine's shared memory, world_size^2 * 8 * number_of_items bytes (all of
/// the job's processes on it), for the configuration text `text` (`size`
/// bytes, read as parse_run_config reads it). Unknown without a world size, or
/// for a text the program refuses (it stops with its own message then);
/// too_large when the product overflows 64 bits.
platform::WindowNeed window_need_of(std::optional<std::int32_t> world_size, const char* text,
                                    std::size_t size);

}  // namespace kestrel
