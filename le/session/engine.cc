#include "le/session/engine.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "le/bundle/resolve.h"
#include "le/le.h"
#include "le/le_a2x.h"

namespace le {
namespace {

// The a2x engine reports an inference failure only in its last-error text
// and returns the frames that were ready, so each computing call is followed
// by a look at that text.
class A2xEngine final : public MotionEngine {
 public:
  explicit A2xEngine(le_a2x* h) : h_(h) {}
  ~A2xEngine() override { le_a2x_destroy(h_); }
  void reset(int start, int direction, int wrap) override { le_a2x_reset(h_, start, direction, wrap); }
  void setEager(int value) override { le_a2x_set_eager(h_, value); }
  void push(const float* samples, int count) override { le_a2x_push(h_, samples, count); }
  void finish() override { le_a2x_finish(h_); }
  int avail() override { return noted(le_a2x_avail(h_)); }
  int pull(int* idx, float* base, float* out, int maxFrames) override {
    return noted(le_a2x_pull(h_, idx, base, out, maxFrames));
  }
  int total() override { return le_a2x_total(h_); }
  std::string takeError() override { return std::exchange(err_, std::string()); }

 private:
  int noted(int n) {
    const char* e = le_a2x_last_error();
    if (e && *e && err_.empty()) err_ = e;
    return n;
  }

  le_a2x* h_;
  std::string err_;  // the first failure since the last take
};

// The motion generator. Its calls report failure by value and message; here
// they become exceptions, which the session notes as engine failures.
class MotionGenEngine final : public MotionEngine {
 public:
  explicit MotionGenEngine(le_motion* h) : h_(h) {}
  ~MotionGenEngine() override { le_motion_destroy(h_); }
  void reset(int start, int direction, int wrap) override { le_motion_reset(h_, start, direction, wrap); }
  void setEager(int value) override { le_motion_set_eager(h_, value); }
  void push(const float* samples, int count) override {
    if (!le_motion_push(h_, samples, count)) fail();
  }
  void finish() override { le_motion_finish(h_); }
  int avail() override { return checked(le_motion_avail(h_)); }
  int pull(int* idx, float* base, float* out, int maxFrames) override {
    return checked(le_motion_pull(h_, idx, base, out, maxFrames));
  }
  int total() override { return le_motion_total(h_); }

 private:
  [[noreturn]] static void fail() { throw std::runtime_error(le_motion_last_error()); }
  static int checked(int n) {
    if (n == 0 && *le_motion_last_error()) fail();
    return n;
  }

  le_motion* h_;
};

}  // namespace

bool motionDirIsA2x(const std::string& motionDir) {
  return ::access(resolveMember(motionDir, "a2x_enc_stream.onnx").c_str(), R_OK) == 0;
}

std::unique_ptr<MotionEngine> createMotionEngine(const std::string& motionDir, int threads, const std::string& ep) {
  if (!motionDirIsA2x(motionDir)) {
    le_motion* m = le_motion_create(motionDir.c_str(), threads, ep.c_str());
    if (!m) throw std::runtime_error(le_motion_last_error());
    return std::make_unique<MotionGenEngine>(m);
  }
  le_a2x* h = le_a2x_create(motionDir.c_str(), threads);
  if (!h) throw std::runtime_error(le_a2x_last_error());
  return std::make_unique<A2xEngine>(h);
}

}  // namespace le
