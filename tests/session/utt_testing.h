// What the utterance-session suites share: speech-like audio, and a context
// with a session over it that waits for the engine and pulls frames in order.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "le/le.h"

namespace le::test {

// A voiced buzz whose loudness rises and falls three times a second, 16 kHz.
std::vector<int16_t> speechPcm(double seconds);

class UttHarness {
 public:
  // A context on `bundle` (model "render", one thread) and a session with
  // `opts` whose motion directory is `motion`.
  UttHarness(const std::string& bundle, le_utt_opts opts, const std::string& motion);
  ~UttHarness();
  UttHarness(const UttHarness&) = delete;
  UttHarness& operator=(const UttHarness&) = delete;

  le_ctx* ctx() { return ctx_; }
  le_utt* utt() { return utt_; }
  std::vector<uint8_t>& pixels() { return buf_; }

  // Waits up to 60 s until the engine is up (1) or has failed (-1).
  int waitReady();
  // The next frame into pixels(); fails the test when none comes within 60 s.
  le_utt_frame_info pull();
  void push(const std::vector<int16_t>& pcm);

 private:
  le_ctx* ctx_ = nullptr;
  le_utt* utt_ = nullptr;
  std::vector<uint8_t> buf_;
};

}  // namespace le::test
