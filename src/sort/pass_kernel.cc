#include "sort/pass_kernel.h"

namespace kestrel {

void select_chunk_reference(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                            std::int64_t chunk_end) {
  for (std::int64_t p = chunk_begin; p < chunk_end; ++p) {
    std::int64_t m = p;
    for (std::int64_t q = p + 1; q < count; ++q) {
      if (items[q] < items[m]) m = q;
    }
    std::int64_t at_p = items[p];
    std::int64_t at_m = items[m];
    items[p] = at_m;
    items[m] = at_p;
  }
}

void select_chunk(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                  std::int64_t chunk_end) {
  select_chunk_reference(items, count, chunk_begin, chunk_end);
}

}  // namespace kestrel
