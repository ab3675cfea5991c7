#include "driver/config_file.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "driver/agreement.h"
#include "platform/mpi_platform.h"
#include "run/fatal_stop.h"
#include "run/messages.h"
#include "trace/trace.h"

namespace kestrel {
namespace {

// Opening a FIFO blocks until a writer appears, so the process would never
// reach the agreement; such a file is treated as one that cannot be opened.
bool is_fifo(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISFIFO(info.st_mode);
}

// This process's own open, read and close. The zero fill marks the end of
// what the read delivered; a file that cannot be opened leaves it empty.
bool read_config_text(char (&text)[kConfigBytes]) {
  platform::OpenedFile config{};
  if (!is_fifo(kConfigPath)) config = platform::file_open_read_only_self(kConfigPath);
  if (!config.opened) return false;
  platform::file_read(config.file, text, kConfigBytes);
  platform::file_close(&config.file);
  return true;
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
