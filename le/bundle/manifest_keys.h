// Key lookup over raw manifest text.
//
// The manifest is not parsed as JSON: a key is found by scanning the bytes,
// and its value is read where it stands (strtod for numbers, a cut between
// quotes for strings). Every reader of manifest text goes through these calls
// so that all of them refuse the same thing: a key that occurs as a scalar more
// than once at the level that decides it (the AMBIGUOUS error). A nested block
// written for some other consumer can then never feed its number into a loader
// that thought it was reading the top level.
//
//   std::string prior = "P.f16";
//   le::optStr(text, "P_rgb", prior);          // keeps "P.f16" unless quoted
//   double nt = le::numFieldEither(text, "NT", "frame_count");
//
// All calls are pure functions of their arguments and may run concurrently.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace le {

// One occurrence of a key: where its value starts, the bracket depth of the key
// (1 directly in the root object) and whether the value is a scalar (anything
// but an object or an array).
struct KeyHit {
  size_t pos;
  int depth;
  bool scalar;
};

// "No such key": all bits set.
inline constexpr size_t kNoKey = static_cast<size_t>(-1);

// Stands for "absent" in optional numbers; a key whose value parses to exactly
// this is treated as absent too.
inline constexpr double kAbsentNum = -1e300;

// Every occurrence of `key` as an object key, in text order. Keys match on
// their raw bytes between the quotes (no unescaping, case-sensitive).
std::vector<KeyHit> keyHits(std::string_view text, std::string_view key);

// Offset of the one scalar value of `key`, kNoKey when there is none. A single
// top-level scalar wins over nested ones; with no top-level scalar, a single
// scalar anywhere is used. Throws std::runtime_error (AMBIGUOUS) when the
// deciding level holds two or more.
size_t scalarValuePos(std::string_view text, std::string_view key);

// The text from the value of `key` to the end. Throws "manifest: missing key "
// + key when absent, or the AMBIGUOUS error.
std::string_view findKey(std::string_view text, std::string_view key);

// The bytes between the first double quote at or after the value and the next
// one (no escape processing). Throws "manifest: bad string " + key when no
// quoted text follows, or the errors of findKey.
std::string strField(std::string_view text, std::string_view key);

// Lenient string: when the value of `key` is a quoted, non-empty string, stores
// it in `out` and returns true; otherwise returns false and leaves `out` as it
// was. Still throws the AMBIGUOUS error.
bool optStr(std::string_view text, std::string_view key, std::string& out);

// The number at the start of `text`, as strtod reads it in the C locale; 0 when
// nothing there reads as a number (so a quoted string reads as 0).
double parseNumber(std::string_view text);

// The number of `key`; throws like findKey.
double numField(std::string_view text, std::string_view key);

// The number of `key`, or kAbsentNum when absent. Throws the AMBIGUOUS error.
double optNum(std::string_view text, std::string_view key);

// The number of key `a`, else of key `b`; a key whose value is kAbsentNum
// counts as absent. Throws "manifest: missing key " + a + "/" + b when neither
// qualifies, or the AMBIGUOUS error of either key.
double numFieldEither(std::string_view text, std::string_view a, std::string_view b);

// A parsed double narrowed to int32 by truncation toward zero; out-of-range
// values saturate and NaN reads as 0, so no manifest number is undefined.
int toInt32(double v);

}  // namespace le
