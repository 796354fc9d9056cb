/*
 * Finds manifest keys by scanning bytes rather than parsing JSON. keyHits walks the text once,
 * tracking bracket depth and stepping over quoted strings, and records where each value of a key
 * starts; scalarValuePos picks the single deciding scalar or throws AMBIGUOUS; findKey, strField,
 * optStr, numField, optNum and numFieldEither all read from that position. Numbers go through
 * parseNumber in a C locale created once per process, and toInt32 narrows them.
 */
#include "le/bundle/manifest_keys.h"

#include <locale.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace le {
namespace {

// The cast keeps isspace defined for bytes above 127, which a signed char holds as negatives.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// Lists each occurrence by its byte offset into the text, e.g. hits at 40 and 310 read "(byte 40,
// byte 310)".
[[noreturn]] void throwAmbiguous(std::string_view key, const std::vector<size_t>& at) {
  std::string m = "manifest: key \"";
  m += key;
  m += "\" is AMBIGUOUS \u2014 ";
  m += std::to_string(at.size());
  m += " scalar occurrences (";
  for (size_t i = 0; i < at.size(); ++i) {
    if (i) m += ", ";
    m += "byte " + std::to_string(at[i]);
  }
  m += "). A loader that picks one silently installs a number nobody checks. Rename the colliding key "
       "(a nested block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, "
       "amount, sigma, ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce "
       "the bundle with the legacy manifest layout.";
  throw std::runtime_error(m);
}

[[noreturn]] void throwMissing(std::string_view what) {
  throw std::runtime_error("manifest: missing key " + std::string(what));
}

// Created on first use and kept for the process; when newlocale fails it is null and parseNumber
// falls back to plain strtod.
locale_t cLocale() {
  // A host may have switched LC_NUMERIC; a manifest always writes '.'.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// Braces and brackets both count, so a key directly in the root object sits at depth 1 and k in
// {"a":[{"k":1}]} at depth 3.
std::vector<KeyHit> keyHits(std::string_view text, std::string_view key) {
  std::vector<KeyHit> hits;
  const size_t n = text.size();
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      --depth;
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    // Every string is scanned, key or value; a backslash skips the byte after it, so an escaped
    // quote does not end the string.
    const size_t open = i;
    size_t close = open + 1;
    while (close < n && text[close] != '"') close += (text[close] == '\\') ? 2 : 1;
    if (close >= n) break;  // the text ends inside the string
    const size_t after = skipSpace(text, close + 1);
    if (after >= n) break;
    // Only a string followed by a colon is a key, so a value string equal to the key is never a
    // hit.
    if (text[after] == ':' && text.substr(open + 1, close - open - 1) == key) {
      const size_t v = skipSpace(text, after + 1);
      // A value opening an object or array is non-scalar, and so is a value missing at the end of
      // the text.
      const bool scalar = v < n && text[v] != '{' && text[v] != '[';
      hits.push_back({v, depth, scalar});
    }
    // Resuming after the closing quote keeps string bytes out of the depth.
    i = close + 1;
  }
  return hits;
}

size_t scalarValuePos(std::string_view text, std::string_view key) {
  std::vector<size_t> top, any;
  for (const KeyHit& h : keyHits(text, key)) {
    if (!h.scalar) continue;
    any.push_back(h.pos);
    if (h.depth == 1) top.push_back(h.pos);
  }
  // A single depth-1 scalar wins even when nested ones exist; nested scalars decide only when the
  // top level has none, e.g. one "frames" at the top plus one nested returns the top one, while
  // two nested and none at the top throw.
  if (top.size() == 1) return top[0];
  if (top.size() > 1) throwAmbiguous(key, top);
  if (any.size() == 1) return any[0];
  if (any.size() > 1) throwAmbiguous(key, any);
  return kNoKey;
}

std::string_view findKey(std::string_view text, std::string_view key) {
  const size_t pos = scalarValuePos(text, key);
  if (pos == kNoKey) throwMissing(key);
  return text.substr(pos);
}

std::string strField(std::string_view text, std::string_view key) {
  const std::string_view v = findKey(text, key);
  // The search runs from the value to the end of the text and no escapes are processed, so the
  // result is the raw bytes up to the next quote.
  const size_t open = v.find('"');
  const size_t close = open == std::string_view::npos ? open : v.find('"', open + 1);
  if (close == std::string_view::npos) throw std::runtime_error("manifest: bad string " + std::string(key));
  return std::string(v.substr(open + 1, close - open - 1));
}

bool optStr(std::string_view text, std::string_view key, std::string& out) {
  const size_t pos = scalarValuePos(text, key);
  // Unlike strField, the value itself must start with a quote, so a number or null leaves out
  // unchanged.
  if (pos == kNoKey || text[pos] != '"') return false;
  const size_t close = text.find('"', pos + 1);
  // An empty "" also counts as absent, keeping the caller's default in out.
  if (close == std::string_view::npos || close == pos + 1) return false;
  out.assign(text.substr(pos + 1, close - pos - 1));
  return true;
}

double parseNumber(std::string_view text) {
  // strtod needs a terminated string and the text may not be one; copy the
  // bytes a number can be made of (digits, sign, point, exponent, hex, inf,
  // nan and nan(...)), which reads exactly what strtod reads on the original.
  size_t len = 0;
  while (len < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[len]);
    // Copying stops at a comma, brace, space or quote, e.g. "512, " copies "512" and "-1e300}"
    // copies "-1e300".
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.' && c != '(' && c != ')' && c != '_') break;
    ++len;
  }
  const std::string num(text.substr(0, len));
  const locale_t loc = cLocale();
  // The C locale always takes '.' as the decimal point; a value starting with a quote copies
  // nothing and reads as 0.
  return loc ? strtod_l(num.c_str(), nullptr, loc) : std::strtod(num.c_str(), nullptr);
}

double numField(std::string_view text, std::string_view key) { return parseNumber(findKey(text, key)); }

double optNum(std::string_view text, std::string_view key) {
  const size_t pos = scalarValuePos(text, key);
  // A value parsing to exactly kAbsentNum cannot be told apart from a missing key by callers.
  return pos == kNoKey ? kAbsentNum : parseNumber(text.substr(pos));
}

double numFieldEither(std::string_view text, std::string_view a, std::string_view b) {
  double v = optNum(text, a);
  if (v != kAbsentNum) return v;
  v = optNum(text, b);
  if (v != kAbsentNum) return v;
  // throwMissing never returns, so the function ends with no value only by throwing.
  throwMissing(std::string(a) + "/" + std::string(b));
}

int toInt32(double v) {
  if (std::isnan(v)) return 0;
  // Bounds are compared as doubles before the cast, since casting an out-of-range double to int is
  // undefined: 3e9 and infinity give INT_MAX, and -7.9 truncates to -7.
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace le
