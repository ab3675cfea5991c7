// SPDX-License-Identifier: BSD-3-Clause
// The fuzz target's checks as an ordinary test, without libFuzzer: every
// input file named on the command line (the seed corpus), then generated
// inputs, each handed to LLVMFuzzerTestOneInput, which aborts with the text
// on the first check that fails. The generated inputs are texts of the
// configuration's template whose numbers, white space, keys and ends are
// drawn from the edges of the rules (the field widths, the window's limit
// for the drawn world size, signs, a zero byte, the 1024-byte cut), and
// byte-level changes of the seed inputs; the draws are fixed by --seed, so a
// failure repeats.
// Usage: run_config_replay [--generated N] [--seed S] FILE...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "run/run_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::string;  // the world size's byte, then the file's bytes

// splitmix64: a fixed, well-mixed sequence for a given seed.
struct Draws {
  std::uint64_t state;
};

std::uint64_t next_draw(Draws* draws) {
  std::uint64_t z = (draws->state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// A draw in [0, n).
std::size_t below(Draws* draws, std::size_t n) {
  return static_cast<std::size_t>(next_draw(draws) % n);
}

bool one_in(Draws* draws, std::size_t n) { return below(draws, n) == 0; }

template <typename T, std::size_t N>
const T& pick(Draws* draws, const T (&choices)[N]) {
  return choices[below(draws, N)];
}

// World sizes as the target reads its first byte: 1 + byte, and 0xFF, 0xFE,
// 0xFD for 2^31 - 1, 0 and -1.
std::uint8_t world_byte(Draws* draws) {
  static const std::uint8_t kEdges[] = {0, 1, 2, 3, 7, 15, 254, 0xFF, 0xFE, 0xFD};
  return one_in(draws, 2) ? pick(draws, kEdges) : static_cast<std::uint8_t>(below(draws, 256));
}

std::int32_t world_size_of(std::uint8_t byte) {
  if (byte == 0xFF) return std::numeric_limits<std::int32_t>::max();
  if (byte == 0xFE) return 0;
  if (byte == 0xFD) return -1;
  return 1 + byte;
}

std::string digits(Draws* draws, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('0' + below(draws, 10));
  return text;
}

// A number's text for field `field` (0, 1, 2: number_of_items, seed,
// randomize): half the time a value the rules accept, otherwise an edge of
// the 64-bit and 32-bit fields, the window's limit for this world size or its
// successor, a long run of digits or leading zeros, or no number at all.
std::string number_text(Draws* draws, int field, std::int32_t world_size) {
  static const char* const kEdges[] = {"0",
                                       "1",
                                       "2",
                                       "-1",
                                       "-0",
                                       "+1",
                                       "007",
                                       "0001",
                                       "9223372036854775807",
                                       "9223372036854775808",
                                       "18446744073709551615",
                                       "18446744073709551616",
                                       "-18446744073709551615",
                                       "-9223372036854775808",
                                       "2147483647",
                                       "2147483648",
                                       "-2147483648",
                                       "-2147483649",
                                       "4294967296",
                                       "4294967297",
                                       "1.9",
                                       "0x1",
                                       "+",
                                       "-",
                                       "",
                                       "x",
                                       "+ 5",
                                       "--1"};
  if (one_in(draws, 2)) {
    if (field == 2) return std::to_string(pick(draws, kestrel::kFillModes).randomize);
    return std::to_string(1 + below(draws, 100000));
  }
  switch (below(draws, 4)) {
    case 0:
      return pick(draws, kEdges);
    case 1: {
      if (world_size <= 0) return "1";
      const std::int64_t limit =
          std::numeric_limits<std::int64_t>::max() / 8 / world_size / world_size;
      return std::to_string(limit + static_cast<std::int64_t>(below(draws, 2)));
    }
    case 2:
      return std::string(one_in(draws, 2) ? "-" : "") + digits(draws, 1 + below(draws, 24));
    default:
      return std::string(below(draws, 40), '0') + std::to_string(below(draws, 3));
  }
}

std::string white_space(Draws* draws) {
  static const char* const kSpaces[] = {"", "", "", " ", "\t", "\n", "\r\n", "\v\f", " \t\n\r\v\f"};
  return pick(draws, kSpaces);
}

// A key, mostly as the template has it, sometimes one byte off.
std::string key_text(Draws* draws, const std::string& key) {
  if (!one_in(draws, 8)) return key;
  std::string changed = key;
  std::size_t at = below(draws, changed.size());
  switch (below(draws, 4)) {
    case 0:
      changed.erase(at, 1);
      break;
    case 1:
      changed.insert(at, 1, ' ');
      break;
    case 2:
      changed[at] = static_cast<char>(changed[at] ^ 0x20);  // the other case
      break;
    default:
      changed[at] = static_cast<char>(below(draws, 256));
      break;
  }
  return changed;
}

std::string end_text(Draws* draws) {
  static const char* const kEnds[] = {"", "\n", "\r\n", ";extra=7", " # a comment\n", ".5"};
  std::string end = pick(draws, kEnds);
  // A zero byte, then bytes that must count for nothing.
  if (one_in(draws, 6)) end += std::string(1, '\0') + "9;seed=0";
  return end;
}

Input template_input(Draws* draws) {
  const std::uint8_t byte = world_byte(draws);
  const std::int32_t world_size = world_size_of(byte);
  // Now and then a blank before the first key, which the template refuses.
  std::string text = one_in(draws, 16) ? " " : "";
  text +=
      key_text(draws, "number_of_items=") + white_space(draws) + number_text(draws, 0, world_size);
  text += key_text(draws, ";seed=") + white_space(draws) + number_text(draws, 1, world_size);
  text += key_text(draws, ";randomize=") + white_space(draws) + number_text(draws, 2, world_size);
  text += end_text(draws);
  // The file cut anywhere, or padded so that the last number meets the
  // 1024-byte limit.
  if (one_in(draws, 8)) text.resize(below(draws, text.size() + 1));
  if (one_in(draws, 12)) {
    std::size_t last = text.rfind('=');
    if (last != std::string::npos && text.size() < 1024) {
      text.insert(last + 1, std::string(1024 - text.size() - below(draws, 3), ' '));
    }
  }
  return std::string(1, static_cast<char>(byte)) + text;
}

// A seed input with a few bytes changed, inserted or removed.
Input changed_input(Draws* draws, const std::vector<Input>& seeds) {
  Input input = seeds[below(draws, seeds.size())];
  const std::size_t changes = 1 + below(draws, 4);
  for (std::size_t k = 0; k < changes; ++k) {
    const std::size_t at = input.empty() ? 0 : below(draws, input.size());
    switch (below(draws, 3)) {
      case 0:
        if (!input.empty()) input[at] = static_cast<char>(below(draws, 256));
        break;
      case 1:
        input.insert(at, 1, pick(draws, "0123456789;=-+ \n\0"));
        break;
      default:
        if (!input.empty()) input.erase(at, 1);
        break;
    }
  }
  return input;
}

bool read_file(const char* path, Input* input) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  input->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// Whether the input's text is accepted, as the target's caller sees it.
bool accepted(const Input& input) {
  if (input.empty()) return false;
  const std::size_t bytes = std::min<std::size_t>(input.size() - 1, kestrel::kConfigBytes);
  kestrel::ParsedRunConfig parsed = kestrel::parse_run_config(input.data() + 1, bytes);
  return kestrel::accepted_run_config(parsed, world_size_of(static_cast<std::uint8_t>(input[0])))
      .has_value();
}

void run(const Input& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

bool parse_count(const char* text, std::uint64_t* value) {
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t generated = 5000;
  std::uint64_t seed = 1;
  std::vector<Input> seeds;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--generated") == 0 && has_value) {
      if (!parse_count(argv[++i], &generated)) return 2;
    } else if (std::strcmp(argv[i], "--seed") == 0 && has_value) {
      if (!parse_count(argv[++i], &seed)) return 2;
    } else {
      Input input;
      if (!read_file(argv[i], &input)) {
        std::fprintf(stderr, "run_config_replay: cannot read %s\n", argv[i]);
        return 2;
      }
      seeds.push_back(input);
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "usage: run_config_replay [--generated N] [--seed S] FILE...\n");
    return 2;
  }

  for (const Input& input : seeds) run(input);
  Draws draws{seed};
  std::uint64_t accepted_count = 0;
  for (std::uint64_t k = 0; k < generated; ++k) {
    const Input input = one_in(&draws, 4) ? changed_input(&draws, seeds) : template_input(&draws);
    run(input);
    accepted_count += accepted(input) ? 1 : 0;
  }
  std::printf(
      "run_config_replay: %zu seed inputs and %llu generated (%llu accepted, seed %llu) "
      "hold to the model\n",
      seeds.size(), static_cast<unsigned long long>(generated),
      static_cast<unsigned long long>(accepted_count), static_cast<unsigned long long>(seed));
  // Inputs that are all refused, or all accepted, would test little: the
  // generator must reach both sides of the rules.
  if (generated >= 1000 && (accepted_count < generated / 20 || accepted_count > generated / 2)) {
    std::fprintf(stderr,
                 "run_config_replay: %llu of %llu generated inputs accepted, expected "
                 "between 5 %% and 50 %%\n",
                 static_cast<unsigned long long>(accepted_count),
                 static_cast<unsigned long long>(generated));
    return 1;
  }
  return 0;
}
