#include "driver/config_file.h"

#include <sys/stat.h>

#include <cstdio>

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
  if (!run_config_acceptable(parsed, world_size)) {
    fatal_stop(kBadValuesMessage);
    return std::nullopt;
  }

  platform::file_close(&config.file);
  return parsed.values;
}

}  // namespace kestrel
