// SPDX-License-Identifier: BSD-3-Clause
#include "items/shared_memory_fault.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace kestrel {

namespace {

// The items of this process, for the handler; 0 and 0 until noted.
std::atomic<std::uintptr_t> items_begin_address{0};
std::atomic<std::uintptr_t> items_end_address{0};

// Reads a hexadecimal number at text[*at], up to `end`; advances `*at` past
// it. False when there is no digit, or too many for a uintptr_t.
bool read_hex(const char* text, std::size_t end, std::size_t* at, std::uintptr_t* value) {
  std::uintptr_t number = 0;
  std::size_t digits = 0;
  for (; *at < end; ++*at, ++digits) {
    char c = text[*at];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    if (digits == 2 * sizeof number) return false;
    number = number * 16 + digit;
  }
  *value = number;
  return digits > 0;
}

// Skips one field and the spaces after it.
void skip_field(const char* text, std::size_t end, std::size_t* at) {
  while (*at < end && text[*at] != ' ') ++*at;
  while (*at < end && text[*at] == ' ') ++*at;
}

BusFault classify_lines(int code, std::uintptr_t address, const char* maps, std::size_t length) {
  std::size_t start = 0;
  while (start < length) {
    std::size_t end = start;
    while (end < length && maps[end] != '\n') ++end;
    bool covers = false;
    bool shared = maps_line_is_shared_memory({maps + start, end - start}, address, &covers);
    if (covers)
      return shared && code == BUS_ADRERR ? BusFault::library_shared_memory : BusFault::other;
    start = end + 1;
  }
  return BusFault::other;
}

void write_all(const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// The handler's reading of /proc/self/maps: line by line through a buffer of
// its own, as the file can be far larger than any buffer on the stack.
BusFault classify_from_maps_file(int code, std::uintptr_t address) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BusFault::other;
  // A line longer than this (a very long path) is cut: its range and fields
  // come first.
  char line[1024];
  std::size_t used = 0;
  char chunk[4096];
  BusFault found = BusFault::other;
  bool done = false;
  while (!done) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !done; ++i) {
      if (chunk[i] != '\n') {
        if (used < sizeof line) line[used++] = chunk[i];
        continue;
      }
      bool covers = false;
      bool shared = maps_line_is_shared_memory({line, used}, address, &covers);
      if (covers) {
        found = shared && code == BUS_ADRERR ? BusFault::library_shared_memory : BusFault::other;
        done = true;
      }
      used = 0;
    }
  }
  close(fd);
  return found;
}

void on_bus_error(int signal_number, siginfo_t* info, void*) {
  std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  std::uintptr_t begin = items_begin_address.load(std::memory_order_relaxed);
  std::uintptr_t end = items_end_address.load(std::memory_order_relaxed);
  BusFault fault = BusFault::other;
  if (info->si_code == BUS_ADRERR && address >= begin && address < end) {
    fault = BusFault::items;
  } else {
    fault = classify_from_maps_file(info->si_code, address);
  }
  switch (fault) {
    case BusFault::items:
      write_all(kNoSharedMemoryMessage, sizeof kNoSharedMemoryMessage - 1);
      _exit(kSharedMemoryFaultStatus);
    case BusFault::library_shared_memory:
      write_all(kNoLibrarySharedMemoryMessage, sizeof kNoLibrarySharedMemoryMessage - 1);
      _exit(kSharedMemoryFaultStatus);
    case BusFault::other:
      break;
  }
  // Not ours to explain: the default action, as if no handler had been
  // there. The signal stays blocked until the handler returns, and a fault
  // of an instruction recurs when it runs again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

}  // namespace

bool maps_line_is_shared_memory(MapsLine line, std::uintptr_t address, bool* covers) {
  *covers = false;
  const char* text = line.text;
  std::size_t end = line.length;
  std::size_t at = 0;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  if (!read_hex(text, end, &at, &low) || at >= end || text[at] != '-') return false;
  ++at;
  if (!read_hex(text, end, &at, &high) || at >= end || text[at] != ' ') return false;
  *covers = address >= low && address < high;
  ++at;
  // Permissions "rw-s": the fourth says shared or private.
  bool shared = at + 3 < end && text[at + 3] == 's';
  skip_field(text, end, &at);  // permissions
  skip_field(text, end, &at);  // offset
  std::uintptr_t major = 1;
  if (!read_hex(text, end, &at, &major)) return false;
  skip_field(text, end, &at);  // device
  skip_field(text, end, &at);  // inode
  bool file = at < end && text[at] == '/';
  return shared && file && major == 0;
}

BusFault classify_bus_fault(int code, std::uintptr_t address, std::uintptr_t items_begin,
                            std::uintptr_t items_end, const char* maps, std::size_t length) {
  if (code == BUS_ADRERR && address >= items_begin && address < items_end) return BusFault::items;
  return classify_lines(code, address, maps, length);
}

void note_items_memory(const void* begin, std::int64_t bytes) {
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(begin);
  items_begin_address.store(start, std::memory_order_relaxed);
  items_end_address.store(start + static_cast<std::uintptr_t>(bytes), std::memory_order_relaxed);
}

void install_shared_memory_fault_stop() {
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace kestrel
