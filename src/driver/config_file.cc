#include "driver/config_file.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "driver/agreement.h"
#include "driver/fatal_stop.h"
#include "platform/mpi_platform.h"

namespace kestrel {
namespace {

// Opening a FIFO blocks until a writer appears, so every process would hang
// in the collective open; such a file is treated as one that cannot be opened.
bool is_fifo(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISFIFO(info.st_mode);
}

// Every process reads the file by itself, so a file replaced while the job
// starts can give them different texts; ranks that went on with different
// counts would sweep for ever. One reduction over the world compares what
// each one parsed. Every process reaches it, whatever it read.
bool world_read_the_same(const ParsedRunConfig& parsed) {
  std::array<std::uint64_t, kRunConfigWords> words = run_config_words(parsed);
  std::array<std::uint64_t, 2 * kRunConfigWords> operand{};
  agreement_operand(words, operand);
  platform::allreduce_band_world(operand.data(), static_cast<int>(operand.size()));
  return agreement_reached(operand);
}

}  // namespace

std::optional<RunConfig> load_run_config(std::int32_t world_size) {
  platform::OpenedFile config{};
  if (!is_fifo(kConfigPath)) config = platform::file_open_read_only(kConfigPath);
  if (!config.opened) {
    char message[sizeof kOpenFailureFormat + sizeof kConfigPath];
    std::snprintf(message, sizeof message, kOpenFailureFormat, kConfigPath);
    fatal_stop(message);
    return std::nullopt;
  }

  // The zero fill marks the end of what the read delivered.
  char text[kConfigBytes] = {};
  platform::file_read(config.file, text, kConfigBytes);
  ParsedRunConfig parsed = parse_run_config(text, sizeof text);
  // Agreement on the values read, collective over MPI_COMM_WORLD.
  bool agreed = world_read_the_same(parsed);
  if (!agreed || !run_config_acceptable(parsed, world_size)) {
    fatal_stop(kBadValuesMessage);
    return std::nullopt;
  }

  platform::file_close(&config.file);
  return parsed.values;
}

}  // namespace kestrel
