// SPDX-License-Identifier: BSD-3-Clause
#include "driver/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "driver/agreement.h"
#include "driver/window_need.h"
#include "platform/mpi_platform.h"
#include "run/fatal_stop.h"
#include "run/messages.h"
#include "trace/fault_hook.h"
#include "trace/trace.h"

namespace kestrel {
namespace {

// This process's own descriptor of the configuration, or -1. Only a regular
// file counts: a FIFO would block the open until a writer came, a directory
// or a device holds no text, and opening a device may do something. The name
// is looked at before the open, so that nothing but a regular file is ever
// opened, and the descriptor after it, in case the name changed in between.
// The fault point is the collective read's alone (the read before MPI_Init
// passes none).
int open_config_descriptor(bool at_fault_point) {
  struct stat named;
  if (stat(kConfigPath, &named) != 0 || !S_ISREG(named.st_mode)) return -1;
  if (at_fault_point) fault_hook(FaultPoint::config_open);
  int fd = open(kConfigPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// This process's own open, read and close. MPI-IO is handed the descriptor's
// name, not the built-in one: ROMIO (MPICH and the MPIs built on it, Open
// MPI's romio321) takes the "e:" of "e:\kestrel.cfg" for a file-system prefix
// and refuses it, while Open MPI's OMPIO opens the name as it stands. A name
// with no colon means the same to both, and this one names the very file the
// process opened and checked, whatever the working directory holds or the
// name points to by the time the library opens it. The zero fill marks the
// end of what the read delivered; a file that cannot be opened leaves it
// empty.
bool read_config_text(char (&text)[kConfigBytes]) {
  int fd = open_config_descriptor(true);
  if (fd < 0) return false;
  char name[32] = {};
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  platform::OpenedFile config = platform::file_open_read_only_self(name);
  if (config.opened) {
    platform::file_read(config.file, text, kConfigBytes);
    platform::file_close(&config.file);
  }
  close(fd);
  return config.opened;
}

// Every process opens and reads the file by itself, so a file missing or
// unreadable for some of them, or replaced while the job starts, gives them
// different outcomes; ranks that went on alone would wait for ever. One
// reduction over the world compares the outcomes and what each one parsed.
// Every process reaches it, whatever it met.
ConfigVerdict agree_on_config(bool opened, const ParsedRunConfig& parsed) {
  std::array<std::uint64_t, kConfigAgreementWords> words = config_agreement_words(opened, parsed);
  std::array<std::uint64_t, 2 * kConfigAgreementWords> operand{};
  agreement_operand(words, operand);
  platform::allreduce_band_world(operand.data(), static_cast<int>(operand.size()));
  return config_verdict(operand);
}

}  // namespace

platform::WindowNeed window_need_before_start() {
  std::optional<std::int32_t> world_size = launcher_world_size(
      getenv("OMPI_COMM_WORLD_SIZE"), getenv("SLURM_STEP_NUM_TASKS"), getenv("SLURM_NTASKS"));
  char text[kConfigBytes] = {};
  int fd = open_config_descriptor(false);
  if (fd < 0) return {.kind = platform::WindowNeedKind::unknown, .bytes = 0};
  // Whatever the reads deliver, up to kConfigBytes; a failed read ends it,
  // and the zero fill marks the end of the text.
  std::size_t have = 0;
  while (have < sizeof text) {
    ssize_t got = read(fd, text + have, sizeof text - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  close(fd);
  return window_need_of(world_size, text, sizeof text);
}

std::optional<RunConfig> load_run_config(std::int32_t world_size) {
  TraceScope timed(TraceKind::config);
  char text[kConfigBytes] = {};
  bool opened = read_config_text(text);
  ParsedRunConfig parsed = parse_run_config(text, sizeof text);

  // Agreement on the open and the values, collective over MPI_COMM_WORLD.
  switch (agree_on_config(opened, parsed)) {
    case ConfigVerdict::some_could_not_open: {
      // Only the processes that met the failure say so; all stop together.
      char message[sizeof kOpenFailureFormat + sizeof kConfigPath] = {};
      if (!opened) std::snprintf(message, sizeof message, kOpenFailureFormat, kConfigPath);
      fatal_stop_together(message);
      return std::nullopt;
    }
    case ConfigVerdict::values_differ:
      fatal_stop(kBadValuesMessage);
      return std::nullopt;
    case ConfigVerdict::same_values:
      break;
  }
  std::optional<RunConfig> config = accepted_run_config(parsed, world_size);
  if (!config) {
    fatal_stop(kBadValuesMessage);
    return std::nullopt;
  }
  return config;
}

}  // namespace kestrel
