// The a2x meta reader over arbitrary text: every key the engine asks for,
// read as an integer and as a flag. Nothing may read past the text, and a key
// that is absent must give the default back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "le/audio/a2x_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine reads the file into a std::string; keep its exact length so a
  // read past the text is a heap overflow, not the terminator.
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"h", "window", "left", "layers", "width", "silence_prime", ""}) {
    const int a = le::a2x::metaInt(text, key, -7);
    const bool b = le::a2x::metaBool(text, key, true);
    if (text.find('"' + std::string(key) + '"') == std::string::npos && (a != -7 || !b)) std::abort();
  }
  return 0;
}
