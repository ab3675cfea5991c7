// SPDX-License-Identifier: BSD-3-Clause
#include "sort/pass_plan.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <new>

#include "sort/chunk.h"
#include "sort/min_search.h"
#include "sort/order_check.h"
#include "sort/pass_kernel.h"
#include "sort/slot_pass.h"

namespace kestrel {
namespace {

// Where the program's plan runs which method, as measured
// (docs/performance.md). Below kMinBlockedChunk positions the blocks cost
// more to set up than they save. The value-bucket pass pays from
// kMinBucketCount items and kMinBucketChunk positions on, and only where
// the suffix is at most kMaxSuffixPerPosition times the chunk: its few scans
// of the suffix per pass cost more than the blocked pass beside a longer one.
constexpr std::int64_t kMinBlockedChunk = 8;
constexpr std::int64_t kMinBucketCount = 8192;
constexpr std::int64_t kMinBucketChunk = 64;
constexpr std::int64_t kMaxSuffixPerPosition = 64;
// The workspace takes at most this many bytes per item.
constexpr std::int64_t kWorkspaceBytesPerItem = 4;

constexpr PassPath kPaths[] = {
    {"reference", PassMethod::reference, PassSearch::best},
    {"portable", PassMethod::full_search, PassSearch::portable},
    {"blocked_portable", PassMethod::blocked, PassSearch::portable},
#if defined(KESTREL_HAVE_AVX2_PATH)
    {"avx2", PassMethod::full_search, PassSearch::avx2},
    {"blocked_avx2", PassMethod::blocked, PassSearch::avx2},
#endif
    {"bucket", PassMethod::buckets, PassSearch::best},
    {"slot", PassMethod::slots, PassSearch::best},
};

// Asks for huge pages under the whole 2 MiB pages of `bytes` (a hint: the
// passes touch their workspace at scattered places, and 4 KiB pages cost a
// TLB miss at most of those touches, and a fault each, and their release at
// exit). Pages stay untouched until a pass writes them.
void advise_huge_pages(std::span<std::byte> bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + bytes.size()) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Reserves `bytes` of workspace for the value-bucket and the slot pass,
// uninitialised; false, with nothing reserved, when the allocation fails.
bool reserve_workspace(PassPlan* plan, std::int64_t bytes) {
  const auto size = static_cast<std::size_t>(bytes);
  plan->workspace.reset(new (std::nothrow) std::byte[size]);
  if (plan->workspace == nullptr) return false;
  plan->bucket.bytes = {plan->workspace.get(), size};
  plan->bucket.grouping = kBucketGrouping;
  advise_huge_pages(plan->bucket.bytes);
  return true;
}

void select_by_full_search([[maybe_unused]] bool avx2, std::int64_t* items, std::int64_t count,
                           std::int64_t chunk_begin, std::int64_t chunk_end) {
#if defined(KESTREL_HAVE_AVX2_PATH)
  if (avx2) {
    select_chunk_avx2(items, count, chunk_begin, chunk_end);
    return;
  }
#endif
  select_chunk_portable(items, count, chunk_begin, chunk_end);
}

void select_by_blocks([[maybe_unused]] bool avx2, std::int64_t* items, std::int64_t count,
                      std::int64_t chunk_begin, std::int64_t chunk_end) {
#if defined(KESTREL_HAVE_AVX2_PATH)
  if (avx2) {
    select_chunk_blocked_avx2(items, count, chunk_begin, chunk_end);
    return;
  }
#endif
  select_chunk_blocked_portable(items, count, chunk_begin, chunk_end);
}

void select_by_buckets(const PassPlan& plan, std::int64_t* items, std::int64_t count,
                       std::int64_t chunk_begin, std::int64_t chunk_end) {
  if (!select_chunk_by_buckets(items, count, chunk_begin, chunk_end, plan.bucket)) {
    select_by_blocks(plan.search_avx2, items, count, chunk_begin, chunk_end);
  }
}

}  // namespace

std::int64_t bucket_workspace_bytes(std::int64_t count, std::int64_t chunk_length) {
  if (count < kMinBucketCount || count > kBucketMaxSuffix || chunk_length < kMinBucketChunk) {
    return 0;
  }
  // No overflow: count and chunk_length are below 2^32.
  const std::int64_t want =
      kBucketFixedBytes + bucket_group_entries(chunk_length, kBucketGrouping) * kBucketEntryBytes;
  const std::int64_t bytes = std::min(want, kWorkspaceBytesPerItem * count);
  return bytes < kBucketMinWorkspace ? 0 : bytes;
}

PassPlan plan_pass(std::int64_t count, std::int64_t chunk_begin, std::int64_t chunk_end) {
  assert(chunk_in_range(count, chunk_begin, chunk_end));
  PassPlan plan;
  const bool avx2 = cpu_has_avx2();
  plan.search_avx2 = avx2;
  plan.check_avx2 = avx2;
  const std::int64_t length = chunk_end - chunk_begin;
  if (length < kMinBlockedChunk) {
    plan.method = PassMethod::full_search;
    return plan;
  }
  plan.method = PassMethod::blocked;
  const std::int64_t bytes = bucket_workspace_bytes(count, length);
  const bool pays = length * kMaxSuffixPerPosition >= count - chunk_begin;
  if (bytes > 0 && pays && reserve_workspace(&plan, bytes)) plan.method = PassMethod::slots;
  return plan;
}

std::span<const PassPath> pass_paths() { return kPaths; }

const PassPath* find_pass_path(std::string_view name) {
  for (const PassPath& path : kPaths) {
    if (name == path.name) return &path;
  }
  return nullptr;
}

bool pass_path_runs_here(const PassPath& path) {
  return path.search != PassSearch::avx2 || cpu_has_avx2();
}

PassPlan plan_pass_path(const PassPath& path, std::int64_t count, std::int64_t chunk_begin,
                        std::int64_t chunk_end) {
  assert(chunk_in_range(count, chunk_begin, chunk_end));
  assert(pass_path_runs_here(path));
  PassPlan plan;
  const bool avx2 = cpu_has_avx2();
  plan.method = path.method;
  plan.search_avx2 = avx2 && path.search != PassSearch::portable;
  plan.check_avx2 = avx2;
  if (plan.method == PassMethod::buckets || plan.method == PassMethod::slots) {
    const std::int64_t bytes =
        std::max(bucket_workspace_bytes(count, chunk_end - chunk_begin), kBucketMinWorkspace);
    if (!reserve_workspace(&plan, bytes)) plan.method = PassMethod::blocked;
  }
  return plan;
}

void select_chunk(const PassPlan& plan, std::int64_t* items, std::int64_t count,
                  std::int64_t chunk_begin, std::int64_t chunk_end) {
  assert(chunk_in_range(count, chunk_begin, chunk_end));
  switch (plan.method) {
    case PassMethod::reference:
      select_chunk_reference(items, count, chunk_begin, chunk_end);
      return;
    case PassMethod::full_search:
      select_by_full_search(plan.search_avx2, items, count, chunk_begin, chunk_end);
      return;
    case PassMethod::blocked:
      select_by_blocks(plan.search_avx2, items, count, chunk_begin, chunk_end);
      return;
    case PassMethod::buckets:
      select_by_buckets(plan, items, count, chunk_begin, chunk_end);
      return;
    case PassMethod::slots:
      // A pass over [b, d) then over [d, e) is the pass over [b, e).
      select_by_buckets(plan, items, count,
                        select_chunk_by_slots(items, count, chunk_begin, chunk_end,
                                              plan.bucket.bytes, plan.search_avx2),
                        chunk_end);
      return;
  }
}

bool items_in_order(const PassPlan& plan, const std::int64_t* items, std::int64_t count) {
#if defined(KESTREL_HAVE_AVX2_PATH)
  if (plan.check_avx2) return items_in_order_avx2(items, count);
#else
  (void)plan;
#endif
  return items_in_order_portable(items, count);
}

}  // namespace kestrel
