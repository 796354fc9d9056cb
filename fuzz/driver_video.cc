// Decodes the input as a driver video (48x32, 6 frames) and as a 16x16 warp
// prior: every frame, a rewind and a seek. Broken or
// hostile containers must end in a std::exception, never in a crash or a
// write past the frame buffer (the buffer is sized exactly, so ASan sees it).
extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "le/driver/source.h"
#include "temp_file.h"

namespace {

constexpr int kFrames = 6;

template <class Open>
void play(Open open) {
  try {
    auto src = open();
    std::vector<uint8_t> out(src->frameBytes());
    for (int f = 0; f < kFrames + 1 && src->next(out.data()); ++f) {
    }
    src->rewind();
    src->next(out.data());
    src->seek(kFrames - 2);
    src->next(out.data());
    (void)src->residentBytes();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const le::fuzz::TempFile file;
  av_log_set_level(AV_LOG_QUIET);
  setenv("LE_DRIVER_HWDEC", "0", 1);  // no hardware probe per input
  file.write(data, size);
  play([&] { return le::driver::openMp4(file.path, kFrames, 48, 32); });
  play([&] { return le::driver::openPriorHevc(file.path, kFrames, 16); });
  return 0;
}
