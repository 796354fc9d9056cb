// Raw-text key lookup over arbitrary bytes. The input is "<key>\n<text>"; the
// text is not terminated, so any read past its end trips the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "le/bundle/manifest_keys.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view key = nl == std::string_view::npos ? std::string_view("NT") : input.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? input : input.substr(nl + 1);

  for (const le::KeyHit& h : le::keyHits(text, key)) check(h.scalar ? h.pos < text.size() : h.pos <= text.size());

  size_t pos = le::kNoKey;
  try {
    pos = le::scalarValuePos(text, key);
  } catch (const std::runtime_error&) {
  }
  if (pos != le::kNoKey) check(pos < text.size());

  try {
    le::strField(text, key);
  } catch (const std::runtime_error&) {
  }
  try {
    std::string out = "unchanged";
    if (!le::optStr(text, key, out)) check(out == "unchanged");
  } catch (const std::runtime_error&) {
  }
  try {
    le::numFieldEither(text, key, "frame_count");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
