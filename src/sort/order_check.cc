#include "sort/order_check.h"

namespace kestrel {

bool items_in_order(const std::int64_t* items, std::int64_t count) {
  for (std::int64_t i = 1; i < count; ++i) {
    if (items[i] < items[i - 1]) return false;
  }
  return true;
}

}  // namespace kestrel
