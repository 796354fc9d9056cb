// lecli's WAV reader over arbitrary bytes: a file it cannot serve is refused
// with a std::runtime_error naming the file; one it reads comes back as 16 kHz
// mono samples, never more than the input's frames can make (plus the
// resampler's tail).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/lecli/wav.h"
#include "temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const le::fuzz::TempFile file;
  file.write(data, size);
  try {
    const std::vector<int16_t> pcm = lecli::readSpeech16k(file.path);
    // The slowest rate the reader takes is 4 kHz: at most 4 output samples
    // per input byte, and the drain adds at most a few hundred.
    if (pcm.size() > size * 4 + 256) std::abort();
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find(file.path) == std::string::npos) std::abort();
  }
  return 0;
}
