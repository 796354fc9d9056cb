// The teeth calls' error convention: the message goes into a buffer the caller
// owns, not into a thread-local string.
#pragma once
#include <cstring>
#include <string_view>

namespace le::tessera {

// Copies at most len - 1 bytes of msg into err and terminates it; err[len - 1]
// is always 0. Does nothing when err is null or len is not positive.
inline void copyError(char* err, int len, std::string_view msg) noexcept {
  if (!err || len <= 0) return;
  const size_t n = msg.size() < static_cast<size_t>(len) - 1 ? msg.size() : static_cast<size_t>(len) - 1;
  std::memcpy(err, msg.data(), n);
  err[n] = '\0';
  err[len - 1] = '\0';
}

}  // namespace le::tessera
