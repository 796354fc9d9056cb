// The head-weights reader over arbitrary bytes: every refusal is a "teeth: "
// runtime error, and a file that loads has one of the two head sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "le/tessera/head_weights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    const le::tessera::HeadWeights w = le::tessera::loadHeadPt(bytes);
    if (w.params() != 4082 && w.params() != 3489) std::abort();
  } catch (const std::runtime_error& e) {
    if (std::strncmp(e.what(), "teeth: ", 7) != 0) std::abort();
  }
  return 0;
}
