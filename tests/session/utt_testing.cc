/*
 * Shared helpers for the utterance-session tests: speech-like audio at 16 kHz, and a harness that
 * owns one context and one session over it. The constructor creates the context before the
 * session, and the destructor tears them down in reverse. waitReady and pull poll the session with
 * short sleeps for at most 60 s.
 */
#include "tests/session/utt_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace le::test {

using Clock = std::chrono::steady_clock;

std::vector<int16_t> speechPcm(double seconds) {
  // Sample count is seconds times 16000, so 1.2 s gives 19200 samples.
  std::vector<int16_t> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // env swings from 0 to 1 three times a second (t = 1/6 s gives 1), so the peak stays at 12000,
    // inside int16.
    const double env = 0.5 - 0.5 * std::cos(2 * M_PI * 3.0 * t);
    pcm[i] = static_cast<int16_t>(12000.0 * env * std::sin(2 * M_PI * 180.0 * t));
  }
  return pcm;
}

UttHarness::UttHarness(const std::string& bundle, le_utt_opts opts, const std::string& motion) {
  ctx_ = le_create(bundle.c_str(), "render", 1, nullptr);
  EXPECT_NE(ctx_, nullptr) << le_last_error();
  opts.motion_dir = motion.c_str();
  utt_ = le_utt_create(ctx_, &opts);
  EXPECT_NE(utt_, nullptr) << le_utt_last_error();
  // One RGB byte triple per output pixel; pull hands this buffer and its size to
  // le_utt_pull_frame.
  buf_.resize(static_cast<size_t>(le_width(ctx_)) * le_height(ctx_) * 3);
}

UttHarness::~UttHarness() {
  // The session goes first because it was created over ctx_.
  le_utt_destroy(utt_);
  le_destroy(ctx_);
}

int UttHarness::waitReady() {
  const auto until = Clock::now() + std::chrono::seconds(60);
  int r;
  // Stops on 1 or -1; after 60 s a still-pending 0 is returned.
  while ((r = le_utt_ready(utt_)) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return r;
}

le_utt_frame_info UttHarness::pull() {
  le_utt_frame_info info{};
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (le_utt_pull_frame(utt_, buf_.data(), buf_.size(), &info) != 1) {
    if (Clock::now() > until) {
      ADD_FAILURE() << "no frame within 60 s";
      return info;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return info;
}

void UttHarness::push(const std::vector<int16_t>& pcm) {
  EXPECT_EQ(le_utt_push_audio(utt_, pcm.data(), static_cast<int>(pcm.size())), 1) << le_utt_last_error();
}

}  // namespace le::test
