// SPDX-License-Identifier: BSD-3-Clause
#include "driver/window_need.h"

#include "run/run_config.h"

namespace kestrel {

std::optional<std::int32_t> launcher_world_size(const char* ompi_world_size,
                                                const char* slurm_step_tasks,
                                                const char* slurm_tasks) {
  const char* text = ompi_world_size;
  if (text == nullptr) text = slurm_step_tasks;
  if (text == nullptr) text = slurm_tasks;
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::int64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + (*c - '0');
    // Checked at every digit, so that the product above stays small.
    if (value > INT32_MAX) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

platform::WindowNeed window_need_of(std::optional<std::int32_t> world_size, const char* text,
                                    std::size_t size) {
  constexpr platform::WindowNeed unknown{.kind = platform::WindowNeedKind::unknown, .bytes = 0};
  if (!world_size) return unknown;
  // The program's own rules; a world of one bounds only 8 * number_of_items,
  // the product with the job's size is checked here.
  std::optional<RunConfig> config = accepted_run_config(parse_run_config(text, size), 1);
  if (!config) return unknown;
  std::uint64_t processes = static_cast<std::uint64_t>(*world_size);
  std::uint64_t items = static_cast<std::uint64_t>(config->number_of_items);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(processes, processes, &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{8}, &bytes) ||
      __builtin_mul_overflow(bytes, items, &bytes)) {
    return {.kind = platform::WindowNeedKind::too_large, .bytes = 0};
  }
  return {.kind = platform::WindowNeedKind::bytes, .bytes = bytes};
}

}  // namespace kestrel
