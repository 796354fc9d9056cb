// The cursor's bookkeeping, over a scripted source whose frames carry their
// own index and which counts what it is asked to do.
#include "le/driver/cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "le/driver/source.h"
#include "tests/driver/fixtures.h"

namespace le {
namespace {

using le::test::errorOf;

constexpr int kFrameBytes = 16;

// Frame f is kFrameBytes copies of the byte f (and a second byte pattern so a
// torn copy would show).
struct Script {
  int NT = 12;
  int shortBy = 0;        // the stream ends this many frames early
  int failAt = -1;        // next() of this frame throws "boom"
  bool failSeek = false;  // seek() throws "no way back"
  // Blocks next() while set, so a test can hold the worker mid-decode.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateClosed = false;
  std::atomic<int> nexts{0}, seeks{0}, rewinds{0}, waiting{0};

  void close() {
    std::lock_guard<std::mutex> lk(gateMu);
    gateClosed = true;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lk(gateMu);
      gateClosed = false;
    }
    gateCv.notify_all();
  }
};

class ScriptedSource final : public driver::Source {
 public:
  explicit ScriptedSource(Script& s) : s_(s) {}
  int NT() const override { return s_.NT; }
  int W() const override { return 4; }
  int H() const override { return 2; }
  size_t frameBytes() const override { return kFrameBytes; }
  bool next(uint8_t* out) override {
    {
      std::unique_lock<std::mutex> lk(s_.gateMu);
      ++s_.waiting;
      s_.gateCv.wait(lk, [&] { return !s_.gateClosed; });
      --s_.waiting;
    }
    if (pos_ >= s_.NT - s_.shortBy) return false;
    if (pos_ == s_.failAt) throw std::runtime_error("boom");
    ++s_.nexts;
    for (int i = 0; i < kFrameBytes; ++i) out[i] = static_cast<uint8_t>(pos_ * 7 + i);
    ++pos_;
    return true;
  }
  void rewind() override {
    ++s_.rewinds;
    pos_ = 0;
  }
  void seek(int f) override {
    if (s_.failSeek) throw std::runtime_error("no way back");
    ++s_.seeks;
    pos_ = f;
  }
  std::string name() const override { return "scripted"; }
  size_t residentBytes() const override { return 1000; }

 private:
  Script& s_;
  int pos_ = 0;
};

bool holds(const uint8_t* px, int f) {
  for (int i = 0; i < kFrameBytes; ++i)
    if (px[i] != static_cast<uint8_t>(f * 7 + i)) return false;
  return true;
}

std::unique_ptr<DriverCursor> cursor(Script& s, int ahead = 2, int history = 11) {
  return DriverCursor::over(std::make_unique<ScriptedSource>(s), ahead, history);
}

TEST(DriverCursor, CopiesTheSourceGeometryAndSizesItsRing) {
  Script s;
  auto c = cursor(s);
  EXPECT_EQ(c->NT, 12);
  EXPECT_EQ(c->W, 4);
  EXPECT_EQ(c->H, 2);
  EXPECT_EQ(c->frameBytes, size_t{kFrameBytes});
  EXPECT_EQ(c->name, "scripted");
  EXPECT_EQ(c->residentBytes(), 14u * kFrameBytes + 1000);
  // Look-ahead 0 behaves as 1, a negative history as 0: two slots.
  EXPECT_EQ(cursor(s, 0, -4)->residentBytes(), 2u * kFrameBytes + 1000);
}

TEST(DriverCursor, PullPlaysInOrderAndWrapsThroughARewindNotASeek) {
  Script s;
  auto c = cursor(s);
  for (int lap = 0; lap < 3; ++lap)
    for (int f = 0; f < s.NT; ++f) {
      int got = -1;
      const uint8_t* px = c->pull(&got);
      ASSERT_EQ(got, f);
      ASSERT_TRUE(holds(px, f));
      EXPECT_EQ(c->position(), (f + 1) % s.NT);
    }
  EXPECT_EQ(c->seeks(), 0);
  EXPECT_EQ(s.seeks, 0);
  EXPECT_GE(s.rewinds, 2);
  uint8_t out[kFrameBytes];
  EXPECT_EQ(c->pull(out), 0);
  EXPECT_TRUE(holds(out, 0));
}

TEST(DriverCursor, RecentAndLookAheadFramesCostNoSeek) {
  Script s;
  s.NT = 40;
  auto c = cursor(s, 2, 11);
  int got = -1;
  for (int f = 0; f <= 8; ++f) ASSERT_TRUE(holds(c->pullAt(f, &got), f));
  EXPECT_TRUE(holds(c->pullAt(8, &got), 8));  // the frame just delivered
  EXPECT_TRUE(holds(c->pullAt(3, &got), 3));  // five behind
  EXPECT_TRUE(holds(c->pullAt(0, &got), 0));  // the oldest still kept
  EXPECT_TRUE(holds(c->pullAt(9, &got), 9));  // decoded ahead meanwhile
  EXPECT_EQ(c->seeks(), 0);
  EXPECT_EQ(s.seeks, 0);

  // Far ahead: one source seek, then in order again without another.
  uint8_t out[kFrameBytes];
  EXPECT_EQ(c->pullAt(30, out), 30);
  EXPECT_TRUE(holds(out, 30));
  EXPECT_EQ(c->seeks(), 1);
  EXPECT_EQ(c->pull(out), 31);
  EXPECT_TRUE(holds(out, 31));
  EXPECT_EQ(c->seeks(), 1);
}

TEST(DriverCursor, HistoryIsBoundedByItsLength) {
  Script s;
  s.NT = 40;
  auto c = cursor(s, 2, 3);
  int got = -1;
  for (int f = 0; f <= 10; ++f) c->pullAt(f, &got);
  EXPECT_TRUE(holds(c->pullAt(7, &got), 7));  // history 3 keeps 10, 9, 8, 7
  EXPECT_EQ(c->seeks(), 0);
  for (int f = 8; f <= 20; ++f) c->pullAt(f, &got);
  EXPECT_TRUE(holds(c->pullAt(16, &got), 16));
  EXPECT_EQ(c->seeks(), 1);  // 16 had left the ring
}

TEST(DriverCursor, AFrameTakenForModificationIsNeverServedAgain) {
  Script s;
  auto c = cursor(s);
  int got = -1;
  for (int f = 0; f < 5; ++f) c->pullAt(f, &got);
  uint8_t* px = c->pullMutAt(5, &got);
  ASSERT_EQ(got, 5);
  std::memset(px, 0xEE, kFrameBytes);
  EXPECT_TRUE(holds(c->pullAt(5, &got), 5));
  EXPECT_EQ(c->seeks(), 1);
  // Frames older than the modified one are gone from history too.
  EXPECT_TRUE(holds(c->pullAt(3, &got), 3));
  EXPECT_EQ(c->seeks(), 2);

  uint8_t* next = c->pullMut(&got);
  EXPECT_EQ(got, 4);
  EXPECT_TRUE(holds(next, 4));
}

TEST(DriverCursor, SeekMovesWhatPullDeliversNext) {
  Script s;
  auto c = cursor(s);
  c->seek(7);
  EXPECT_EQ(c->position(), 7);
  int got = -1;
  EXPECT_TRUE(holds(c->pull(&got), 7));
  EXPECT_EQ(got, 7);
  EXPECT_EQ(c->seeks(), 1);
  c->seek(8);  // already next: free
  c->seek(7);  // just delivered: from history
  EXPECT_TRUE(holds(c->pull(&got), 7));
  EXPECT_EQ(c->seeks(), 1);
}

TEST(DriverCursor, IndicesOutsideTheVideoAreRefused) {
  Script s;
  auto c = cursor(s);
  uint8_t out[kFrameBytes];
  int got;
  EXPECT_EQ(errorOf([&] { c->pullAt(12, out); }), "le_driver: seek(12) outside [0,12)");
  EXPECT_EQ(errorOf([&] { c->pullAt(-1, &got); }), "le_driver: seek(-1) outside [0,12)");
  EXPECT_EQ(errorOf([&] { c->seek(99); }), "le_driver: seek(99) outside [0,12)");
  // The cursor is still healthy.
  EXPECT_EQ(c->pullAt(4, out), 4);
}

TEST(DriverCursor, SourceFailuresAreStickyWithTheirPrefix) {
  struct Case {
    const char* what;
    std::function<void(Script&)> setup;
    std::function<void(DriverCursor&)> provoke;
    std::string message;
  } cases[] = {
      {"short stream", [](Script& s) { s.shortBy = 1; },
       [](DriverCursor& c) {
         for (int f = 0; f < 13; ++f) c.pull(static_cast<int*>(nullptr));
       },
       "le_driver: scripted ended after 11 frames, the manifest says NT=12 — a short driver is a session that stops "
       "part way through the loop, refusing"},
      {"decode fault", [](Script& s) { s.failAt = 5; },
       [](DriverCursor& c) {
         for (int f = 0; f < 6; ++f) c.pull(static_cast<int*>(nullptr));
       },
       "le_driver: boom"},
      {"seek fault", [](Script& s) { s.failSeek = true; }, [](DriverCursor& c) { c.pullAt(9, static_cast<int*>(nullptr)); },
       "le_driver: seek failed: no way back"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    Script s;
    k.setup(s);
    auto c = cursor(s);
    EXPECT_EQ(errorOf([&] { k.provoke(*c); }), k.message);
    uint8_t out[kFrameBytes];
    EXPECT_EQ(errorOf([&] { c->pullAt(0, out); }), k.message);
    EXPECT_EQ(errorOf([&] { c->pull(out); }), k.message);
    EXPECT_EQ(errorOf([&] { c->seek(3); }), k.message);
  }
}

TEST(DriverCursor, ConcurrentConsumersEachGetTheFrameTheyAskedFor) {
  Script s;
  s.NT = 30;
  auto c = cursor(s, 2, 5);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      uint8_t out[kFrameBytes];
      for (int k = 0; k < 300; ++k) {
        // Mostly sequential runs with jumps, as the sessions read.
        const int i = (k % 7 == 0) ? static_cast<int>(rng() % s.NT) : (k + t * 5) % s.NT;
        if (c->pullAt(i, out) != i || !holds(out, i)) ++wrong;
        if (k % 11 == 0) {
          const int f = c->pull(out);
          if (!holds(out, f)) ++wrong;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(DriverCursor, DestructionWhileTheWorkerDecodesJoinsIt) {
  Script s;
  s.close();
  auto c = cursor(s);
  while (s.waiting == 0) std::this_thread::yield();  // the worker is inside next()
  std::thread opener([&] {
    // Give the destructor time to start waiting on the worker; a fault shows
    // as a hang or a crash, never as a wrong duration.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s.open();
  });
  c.reset();  // returns only once the worker has finished its frame and stopped
  opener.join();
  EXPECT_EQ(s.waiting, 0);
}

TEST(DriverCursor, ASeekRequestedMidDecodeDropsTheStaleFrame) {
  Script s;
  s.close();
  auto c = cursor(s);
  while (s.waiting == 0) std::this_thread::yield();  // decoding frame 0, held
  c->seek(6);
  s.open();
  int got = -1;
  EXPECT_TRUE(holds(c->pull(&got), 6));
  EXPECT_EQ(got, 6);
  EXPECT_EQ(c->seeks(), 1);
}

}  // namespace
}  // namespace le
