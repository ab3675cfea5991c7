// SPDX-License-Identifier: BSD-3-Clause
#include "trace/fault_hook.h"

namespace kestrel {

// The program takes no fault of its own making.
void fault_hook(FaultPoint, void*, std::int64_t) {}

}  // namespace kestrel
