// SPDX-License-Identifier: BSD-3-Clause
// A slow reader of the standard error of a job's processes, as a launcher's
// proxy is when the machine is busy: the processes' standard error is the
// FIFO named by the first argument, and the reader reads nothing for the
// given milliseconds after the first byte arrives. It stands for a proxy
// that the job's abort ends: bytes still unread when every writer has gone
// are lines lost. The reader still reads them, to the end, into the file named
// by the third argument, so that the test can say which lines they were.
//
// Usage: kestrel_slow_stderr_reader FIFO DELAY_MS OUT
// Exit status: 0 when the writers were still there, waiting, when the delay
// was over; 1 when they had all gone first, leaving bytes unread; 2 on a
// usage or system error, or when no byte came within 60 s.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The events of `fd` now, without waiting.
short events_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FIFO DELAY_MS OUT\n", argv[0]);
    return 2;
  }
  long long delay = std::atoll(argv[2]);
  // Non-blocking, so that the open does not wait for a writer; no hang-up is
  // seen before a writer has come.
  int fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::FILE* out = std::fopen(argv[3], "w");
  if (fd < 0 || out == nullptr) {
    std::perror(argv[0]);
    return 2;
  }
  pollfd first{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&first, 1, 60000);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1 || (first.revents & POLLIN) == 0) {
    std::fprintf(stderr, "%s: no byte on %s within 60 s\n", argv[0], argv[1]);
    return 2;
  }
  // Nothing is read until the delay is over, so that no writer that waits
  // for its bytes to be read can have stopped waiting; a hang-up before then
  // is every writer gone with its bytes unread.
  int status = 0;
  long long until = now_ms() + delay;
  while (now_ms() < until) {
    if (events_now(fd) & POLLHUP) {
      int unread = 0;
      ioctl(fd, FIONREAD, &unread);
      std::fprintf(stderr,
                   "%s: every writer had gone after %lld ms of the %lld, leaving %d bytes unread\n",
                   argv[0], delay - (until - now_ms()), delay, unread);
      status = 1;
      break;
    }
    timespec millisecond{0, 1000000};
    nanosleep(&millisecond, nullptr);
  }
  // Then every byte, to the end of the last writer.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::fwrite(buffer, 1, static_cast<std::size_t>(got), out);
  }
  std::fclose(out);
  close(fd);
  return status;
}
