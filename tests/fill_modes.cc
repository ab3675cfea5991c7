// SPDX-License-Identifier: BSD-3-Clause
// Prints the table of fill modes (KESTREL_FILL_MODES in src/run/run_config.h)
// for the scripts, the benchmarks and the tests, which hold no list of their
// own. Usage:
//   kestrel_fill_modes         one line per mode, in the table's order:
//                              name, randomize number and definition,
//                              separated by tabs
//   kestrel_fill_modes NAME    the randomize number of the mode NAME; for a
//                              name the table does not hold, a line naming
//                              the modes on standard error and status 2
#include <cstdio>
#include <optional>

#include "run/run_config.h"

using namespace kestrel;

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: kestrel_fill_modes [NAME]\n");
    return 2;
  }
  if (argc == 2) {
    std::optional<FillMode> fill = fill_mode_named(argv[1]);
    if (!fill) {
      std::fprintf(stderr,
                   "kestrel_fill_modes: no fill mode is named '%s'; the modes are:", argv[1]);
      for (const FillModeRow& row : kFillModes) std::fprintf(stderr, " %s", row.name);
      std::fprintf(stderr, "\n");
      return 2;
    }
    std::printf("%d\n", randomize_of(*fill));
    return 0;
  }
  for (const FillModeRow& row : kFillModes) {
    std::printf("%s\t%d\t%s\n", row.name, row.randomize, row.definition);
  }
  return 0;
}
