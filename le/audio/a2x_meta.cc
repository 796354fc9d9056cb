/*
 * Reads integer and boolean settings out of metadata text by plain string search rather than
 * parsing. valueAt finds the quoted key and the colon after it. metaInt and metaBool decode what
 * follows, or return the caller's default when the key or colon is absent.
 */
#include "le/audio/a2x_meta.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace le::a2x {
namespace {

// Offset just past the colon that follows "key", or npos.
size_t valueAt(const std::string& text, const char* key) {
  // The name is searched with its quotes, so "rate" does not match inside "framerate".
  const size_t at = text.find('"' + std::string(key) + '"');
  if (at == std::string::npos) return std::string::npos;
  const size_t colon = text.find(':', at);
  return colon == std::string::npos ? std::string::npos : colon + 1;
}

long readLong(const std::string& text, size_t pos) { return std::strtol(text.c_str() + pos, nullptr, 10); }

}  // namespace

int metaInt(const std::string& text, const char* key, int def) {
  const size_t pos = valueAt(text, key);
  if (pos == std::string::npos) return def;
  const long v = readLong(text, pos);
  // strtol yields a long, which may be wider than int; 3000000000 reads as INT_MAX.
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

bool metaBool(const std::string& text, const char* key, bool def) {
  size_t pos = valueAt(text, key);
  if (pos == std::string::npos) return def;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (text.compare(pos, 4, "true") == 0) return true;
  if (text.compare(pos, 5, "false") == 0) return false;
  // Anything that is not one of the words goes through strtol: "1" is true, while "0" and a
  // non-number are false.
  return readLong(text, pos) != 0;
}

}  // namespace le::a2x
