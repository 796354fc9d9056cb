// Keys of "a2x_meta.json". The file is not parsed as JSON: a key is the first
// occurrence of its name in double quotes anywhere in the text, and its value
// is read after the first ':' that follows. Bundles in the field were written
// by hand as often as by tools, so this stays as forgiving as they need.
#pragma once
#include <string>

namespace le::a2x {

// The integer after the key (strtol, base 10, leading white space skipped; a
// non-number reads 0), saturated to int; `def` when the key or its colon is
// missing.
int metaInt(const std::string& text, const char* key, int def);

// As metaInt, but after skipping spaces and tabs the words "true" and "false"
// are recognised first; a number is true when non-zero.
bool metaBool(const std::string& text, const char* key, bool def);

}  // namespace le::a2x
