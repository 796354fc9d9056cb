// Speech input for lecli: a WAV file (PCM 8/16/24/32-bit or float, any rate,
// any channel count) as 16 kHz mono 16-bit samples.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace lecli {

// Reads and converts; throws std::runtime_error naming the file and the
// reason when the file is not a WAV this reader handles.
std::vector<int16_t> readSpeech16k(const std::string& path);

}  // namespace lecli
