// The member JSON reader over arbitrary bytes, handed exactly the input (no
// terminator, so any read past the end trips the sanitizer). The only failure
// it may raise is a "teeth: " runtime error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/tessera/json.h"

namespace {

using le::tessera::json::JVal;

void onlyTeethErrors(void (*f)(const char*, const char*), const char* b, const char* e) {
  try {
    f(b, e);
  } catch (const std::runtime_error& err) {
    if (std::strncmp(err.what(), "teeth: ", 7) != 0) std::abort();
  }
}

// Walks every value with the lookups the loaders use.
void touch(const JVal& v) {
  (void)le::tessera::json::optStr(v, "format", "");
  try {
    (void)le::tessera::json::reqNum(v, "n_donors", "fuzz");
  } catch (const std::runtime_error&) {
  }
  for (const JVal& x : v.arr) touch(x);
  for (const auto& kv : v.obj) touch(kv.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> bytes(data, data + size);
  const char* b = bytes.data();
  const char* e = b + bytes.size();
  onlyTeethErrors(
      [](const char* b, const char* e) {
        le::tessera::json::JParser p(b, e);
        const JVal v = p.val();
        if (p.pos() < b || p.pos() > e) std::abort();
        touch(v);
      },
      b, e);
  onlyTeethErrors([](const char* b, const char* e) { touch(le::tessera::json::parseJson({b, size_t(e - b)}, "fuzz")); },
                  b, e);
  return 0;
}
