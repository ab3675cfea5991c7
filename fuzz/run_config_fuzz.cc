// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target for the configuration text: parse_run_config followed by
// accepted_run_config, as load_run_config calls them.
//
// Input layout: the first byte picks the world size, the rest is the file's
// content. Besides the sanitizers, every input is checked for:
//   - bounds: the text sits at the very end of its own heap block, and the
//     bytes after its first zero byte are poisoned, so that AddressSanitizer
//     stops any read past the 1024 bytes or past the first zero; the result
//     must also stay the same when those bytes are altered;
//   - form: an accepted text starts with
//     "number_of_items=<n>;seed=<n>;randomize=<n>" (white space only after
//     '=', sign optional), its stored values pass validation, and the run's
//     values are the stored ones with randomize read as its fill mode;
//   - agreement with a second, deliberately plain model of the rules below,
//     built on std::string searches and decimal strings of any length.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "run/run_config.h"

namespace {

using kestrel::ParsedRunConfig;

const char kWhiteSpace[] = " \t\n\v\f\r";
const char kDigits[] = "0123456789";
const std::string kTwoTo64 = "18446744073709551616";
const std::string kMaxUint64 = "18446744073709551615";
const std::string kMaxInt64 = "9223372036854775807";
const std::string kMaxInt32 = "2147483647";

[[noreturn]] void fail(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "run_config_fuzz: %s\ntext (%zu bytes): ", what.c_str(), text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", c);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

// ---- Decimal strings of any length: no leading zeros, "0" for zero. ----

std::string strip_zeros(const std::string& digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

// -1, 0 or 1 as a < b, a == b, a > b.
int compare_decimal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// a - b for a >= b.
std::string subtract_decimal(const std::string& a, const std::string& b) {
  std::string result = a;
  int borrow = 0;
  for (std::size_t i = 0; i < result.size(); ++i) {
    std::size_t ai = result.size() - 1 - i;
    int digit = (result[ai] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = digit < 0 ? 1 : 0;
    result[ai] = static_cast<char>('0' + (digit + 10) % 10);
  }
  return strip_zeros(result);
}

std::string multiply_decimal(const std::string& a, unsigned factor) {
  std::string result;
  unsigned long long carry = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    carry += static_cast<unsigned long long>(a[i] - '0') * factor;
    result.insert(result.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
  for (; carry > 0; carry /= 10) result.insert(result.begin(), static_cast<char>('0' + carry % 10));
  return strip_zeros(result);
}

// ---- The model. ----

struct ModelNumber {
  bool reached = false;
  bool negative = false;
  std::string magnitude;  // stripped decimal digits
};

struct ModelResult {
  ModelNumber fields[3];
  bool too_long = false;
  bool accepted = false;
};

// Whether the magnitude fits the field: 64-bit fields take up to 2^64 - 1
// (a '-' then wraps), the 32-bit field takes -2^31 to 2^31 - 1.
bool model_fits(const ModelNumber& n, int field) {
  if (field < 2) return compare_decimal(n.magnitude, kMaxUint64) <= 0;
  std::string limit = n.negative ? "2147483648" : kMaxInt32;
  return compare_decimal(n.magnitude, limit) <= 0;
}

// The stored bits of a 64-bit field, as the decimal string of an unsigned
// 64-bit value: the magnitude, or 2^64 minus it for a '-'.
std::string model_bits64(const ModelNumber& n) {
  if (!n.negative || n.magnitude == "0") return n.magnitude;
  return subtract_decimal(kTwoTo64, n.magnitude);
}

// The row of the table of fill modes whose randomize number the field's
// decimal text gives ("-0" is 0), compared as decimal text; null for none.
const kestrel::FillModeRow* model_fill_row(const ModelNumber& n) {
  const std::string text = (n.negative && n.magnitude != "0" ? "-" : "") + n.magnitude;
  for (const kestrel::FillModeRow& row : kestrel::kFillModes) {
    if (std::to_string(row.randomize) == text) return &row;
  }
  return nullptr;
}

ModelResult run_model(const std::string& text, std::int32_t world_size) {
  static const char* const kKeys[3] = {"number_of_items=", ";seed=", ";randomize="};
  ModelResult r;
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    std::string key = kKeys[field];
    if (text.compare(at, key.size(), key) != 0) break;
    at = text.find_first_not_of(kWhiteSpace, at + key.size());
    if (at == std::string::npos) break;
    bool negative = false;
    if (text[at] == '+' || text[at] == '-') {
      negative = text[at] == '-';
      ++at;
    }
    std::size_t end = text.find_first_not_of(kDigits, at);
    if (end == std::string::npos) end = text.size();
    if (end == at) break;
    ModelNumber& n = r.fields[field];
    n.reached = true;
    n.negative = negative;
    n.magnitude = strip_zeros(text.substr(at, end - at));
    if (!model_fits(n, field)) r.too_long = true;
    at = end;
  }

  const ModelNumber& items = r.fields[0];
  const ModelNumber& seed = r.fields[1];
  const ModelNumber& randomize = r.fields[2];
  if (r.too_long || !randomize.reached || world_size <= 0) return r;
  if (model_fill_row(randomize) == nullptr) return r;
  if (!items.reached || !seed.reached) return r;
  // A 64-bit field is positive when its stored bits lie in 1 to 2^63 - 1.
  std::string items_bits = model_bits64(items);
  std::string seed_bits = model_bits64(seed);
  if (items_bits == "0" || compare_decimal(items_bits, kMaxInt64) > 0) return r;
  if (seed_bits == "0" || compare_decimal(seed_bits, kMaxInt64) > 0) return r;
  // Every process asks for world_size * 8 * number_of_items bytes, and the
  // node group's window of up to world_size such segments must fit as well.
  std::string segment =
      multiply_decimal(multiply_decimal(items_bits, 8), static_cast<unsigned>(world_size));
  std::string window = multiply_decimal(segment, static_cast<unsigned>(world_size));
  r.accepted = compare_decimal(window, kMaxInt64) <= 0;
  return r;
}

// ---- Checks. ----

std::string bits_of(std::int64_t value) {
  return std::to_string(static_cast<std::uint64_t>(value));
}

void check_against_model(const ParsedRunConfig& parsed, bool accepted, const ModelResult& model,
                         const std::string& text) {
  if (parsed.number_too_long != model.too_long) {
    fail("number_too_long is " + std::to_string(parsed.number_too_long) + ", the model says " +
             std::to_string(model.too_long),
         text);
  }
  if (accepted != model.accepted) {
    fail("acceptance is " + std::to_string(accepted) + ", the model says " +
             std::to_string(model.accepted),
         text);
  }
  // Fields the matching did not reach keep their presets; a reached field that
  // fits stores its value. A number too long for its field stores a value of
  // the implementation's choice, which validation refuses through too_long.
  const std::int64_t got[3] = {parsed.values.number_of_items, parsed.values.seed,
                               parsed.values.randomize};
  const std::int64_t presets[3] = {0, -1, -1};
  static const char* const kNames[3] = {"number_of_items", "seed", "randomize"};
  for (int field = 0; field < 3; ++field) {
    const ModelNumber& n = model.fields[field];
    std::string expected;
    if (!n.reached) {
      expected = bits_of(presets[field]);
    } else if (!model_fits(n, field)) {
      continue;
    } else if (field < 2) {
      expected = model_bits64(n);
    } else {
      std::int64_t v = std::stoll(n.magnitude);
      expected = bits_of(n.negative ? -v : v);
    }
    if (bits_of(got[field]) != expected) {
      fail(std::string(kNames[field]) + " stores the bits " + bits_of(got[field]) + ", expected " +
               expected,
           text);
    }
  }
}

void check_accepted_form(const ParsedRunConfig& parsed, const kestrel::RunConfig& config,
                         std::int32_t world_size, const std::string& text) {
  // Leading white space is bounded by the text's 1024 bytes, so the regex's
  // recursion stays shallow.
  static const std::regex kForm(
      "number_of_items=[ \\t\\n\\v\\f\\r]*[+-]?[0-9]+"
      ";seed=[ \\t\\n\\v\\f\\r]*[+-]?[0-9]+"
      ";randomize=[ \\t\\n\\v\\f\\r]*[+-]?[0-9]+");
  if (!std::regex_search(text, kForm, std::regex_constants::match_continuous)) {
    fail("accepted, but the text does not have the template's form", text);
  }
  const kestrel::ConfigValues& v = parsed.values;
  std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 8 / world_size / world_size;
  const kestrel::FillModeRow* row = nullptr;
  for (const kestrel::FillModeRow& mode : kestrel::kFillModes) {
    if (mode.randomize == v.randomize) row = &mode;
  }
  if (v.number_of_items < 1 || v.number_of_items > limit || v.seed < 1 || row == nullptr) {
    fail("accepted the values " + std::to_string(v.number_of_items) + ", " +
             std::to_string(v.seed) + ", " + std::to_string(v.randomize) + " with world size " +
             std::to_string(world_size) + ", expected 1 to " + std::to_string(limit) +
             " items, a seed of at least 1 and randomize the number of a fill mode of "
             "KESTREL_FILL_MODES",
         text);
  }
  const kestrel::FillMode fill = row->fill;
  if (config.number_of_items != v.number_of_items || config.seed != v.seed || config.fill != fill) {
    fail("accepted the values " + std::to_string(v.number_of_items) + ", " +
             std::to_string(v.seed) + ", " + std::to_string(v.randomize) +
             ", but the run's values are " + std::to_string(config.number_of_items) + ", " +
             std::to_string(config.seed) + " and fill mode " +
             std::to_string(static_cast<int>(config.fill)) + ", expected " +
             std::to_string(static_cast<int>(fill)),
         text);
  }
}

std::int32_t world_size_from(std::uint8_t byte) {
  switch (byte) {
    case 0xFF:
      return std::numeric_limits<std::int32_t>::max();
    case 0xFE:
      return 0;
    case 0xFD:
      return -1;
    default:
      return 1 + byte;
  }
}

bool same_result(const ParsedRunConfig& a, const ParsedRunConfig& b) {
  return a.number_too_long == b.number_too_long &&
         a.values.number_of_items == b.values.number_of_items && a.values.seed == b.values.seed &&
         a.values.randomize == b.values.randomize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::int32_t world_size = world_size_from(data[0]);
  const std::uint8_t* file = data + 1;
  // Only the first 1024 bytes of a file are handed to the parse.
  std::size_t bytes = std::min<std::size_t>(size - 1, kestrel::kConfigBytes);

  // The buffer ends exactly where its heap block ends; malloc(0) is avoided so
  // that the empty file still gets a block of its own.
  char* block = static_cast<char*>(std::malloc(bytes + 1));
  char* buffer = block + 1;
  if (bytes > 0) std::memcpy(buffer, file, bytes);
  const void* zero = std::memchr(buffer, 0, bytes);
  std::size_t text_size = zero ? static_cast<const char*>(zero) - buffer : bytes;
  std::string text(buffer, text_size);

  // The zero itself may be read; what follows it may not.
  std::size_t tail = zero ? bytes - text_size - 1 : 0;
  ASAN_POISON_MEMORY_REGION(buffer + bytes - tail, tail);
  ParsedRunConfig parsed = kestrel::parse_run_config(buffer, bytes);
  ASAN_UNPOISON_MEMORY_REGION(buffer + bytes - tail, tail);
  std::optional<kestrel::RunConfig> config = kestrel::accepted_run_config(parsed, world_size);
  bool accepted = config.has_value();

  // What follows the first zero changes nothing, whatever it holds.
  for (std::size_t i = bytes - tail; i < bytes; ++i) buffer[i] = static_cast<char>(~buffer[i]);
  ParsedRunConfig altered = kestrel::parse_run_config(buffer, bytes);
  std::free(block);
  if (!same_result(parsed, altered)) fail("bytes after the first zero changed the result", text);

  if (accepted) check_accepted_form(parsed, *config, world_size, text);
  check_against_model(parsed, accepted, run_model(text, world_size), text);
  return 0;
}
