// How a YAML 1.1-style reader types an untagged plain scalar: the rules of the
// resolver our YAML files (presets, settings) are read and written against. A text
// is a null, a flag, an integer (base prefixes, '_' separators, a sign), a
// float, a time or plain text, decided from its characters alone.
//
// Everything here is a pure function of its arguments and safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace tidemill::yaml {

enum class ScalarKind { kNull, kBool, kInt, kUint, kFloat, kTimestamp, kText };

// A resolved plain scalar. Only the member of its kind is set: `b` for kBool,
// `i` for kInt (values that fit int64), `u` for kUint (larger ones), `f` for
// kFloat. A time ("2001-02-03", "2001-02-03T04:05:06Z", "2001-02-03 4:05:06.5",
// a real day) is recognised but not parsed.
struct Scalar {
  ScalarKind kind = ScalarKind::kText;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// Two corners where readers of these files part ways. The defaults are the
// resolver's own rules, which the encoder quotes against.
struct ResolveOptions {
  // Whether a number written with a leading point may hold '_' separators
  // (".5_5", ".1e1_0"), as the resolver's full float parser allows; when
  // false such text stays text.
  bool underscores_after_point = true;
  // Whether "0b" or "0o" followed by a signed number ("0b-1", "0o+7") reads
  // as an integer, as the resolver's explicit-base fallback allows; when false
  // such text stays text.
  bool sign_after_base_prefix = true;
};

Scalar Resolve(std::string_view text, const ResolveOptions& options = {});

// Why a number did not parse: not a number at all, or one beyond the range.
enum class NumberError { kSyntax, kRange };

// An unsigned 64-bit integer in `base` (2 to 36, or 0). Base 0 takes the base from a "0b",
// "0o" or "0x" prefix (any case) or a bare leading "0" (octal), else decimal,
// and allows '_' between digits; other bases allow no '_'. On overflow the
// answer is kRange as soon as it is known, whatever follows.
std::expected<uint64_t, NumberError> ParseUint(std::string_view text, int base);

// A signed 64-bit integer: an optional sign, then ParseUint's forms; kRange
// beyond int64's range.
std::expected<int64_t, NumberError> ParseInt(std::string_view text, int base);

// YAML 1.1 forms the resolver no longer types but older readers still do, so
// an encoder keeps them from being written plain.

// Sexagesimal numbers such as "1:20" or "-3:25:45.5".
bool IsBase60Float(std::string_view text);
// "y", "yes", "on", "n", "no", "off" in their lower, capitalised and upper
// spellings ("y" and "n" lower and upper only).
bool IsOldBool(std::string_view text);

}  // namespace tidemill::yaml
