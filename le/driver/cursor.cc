/*
 * Decodes frames from a driver::Source on one worker thread into a ring of frame buffers ahead of
 * the consumer, while the public pulls read from that ring. Impl keeps all shared state under
 * stateMutex. The worker waits on workCv for room or a seek request, and consumers wait on readyCv
 * for a published frame or an error. Each public take goes through takeFrame, which holds apiMutex
 * and calls Impl::seek to the wanted frame before Impl::take. That seek either moves readSeq back
 * onto a frame still in the ring, or bumps generation and has the worker reposition the source.
 */
#include "le/driver/cursor.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace le {

// Sequence s (the s-th frame the worker published) lives in ring slot
// s % slots. The consumer reads at readSeq; the worker writes at writeSeq and
// never runs more than `ahead` beyond readSeq, so the slot it overwrites is
// always older than the history kept behind the consumer.
struct DriverCursor::Impl {
  // Look-ahead is clamped to at least 1 and history to at least 0, and the ring has one slot more
  // than their sum. Look-ahead 2 with history 11 gives 14 slots, and look-ahead 0 with history -3
  // gives 2. slotFrame stays -1 until a slot is written.
  Impl(std::unique_ptr<driver::Source> source, int lookAhead, int history)
      : src(std::move(source)),
        NT(src->NT()),
        W(src->W()),
        H(src->H()),
        frameBytes(src->frameBytes()),
        ahead(std::max(lookAhead, 1)),
        history(std::max(history, 0)),
        // Summed wide: a host's absurd look-ahead must fail to allocate, not wrap.
        slots(static_cast<size_t>(ahead) + static_cast<size_t>(this->history) + 1),
        ring(slots),
        slotFrame(slots, -1) {
    for (auto& b : ring) b.reset(new uint8_t[frameBytes]);
    worker = std::thread([this] { run(); });
  }

  // Setting stop under the lock means the worker's wait predicate cannot miss it. join then waits
  // out any decode in progress, so the source is destroyed only after the worker has returned.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      stop = true;
    }
    workCv.notify_all();
    readyCv.notify_all();
    worker.join();
  }

  void run() {
    try {
      std::unique_lock<std::mutex> lk(stateMutex);
      for (;;) {
        // Example with ahead 2: at readSeq 5 and writeSeq 7, two frames are unread, so the worker
        // sleeps until a take advances readSeq or a seek or stop arrives.
        workCv.wait(lk, [&] { return stop || pendingSeek >= 0 || writeSeq - readSeq < static_cast<uint64_t>(ahead); });
        if (stop) return;
        if (pendingSeek >= 0) {
          const int target = pendingSeek;
          nextFrame = target;
          pendingSeek = -1;
          lk.unlock();
          try {
            src->seek(target);
          } catch (const std::exception& e) {
            fail(std::string("le_driver: seek failed: ") + e.what());
            return;
          }
          srcPos = target;
          lk.lock();
          continue;
        }
        // Sequence, frame index and generation are captured under the lock and the slot is then
        // written unlocked. Meanwhile busy tells seek that this slot's old contents are being
        // overwritten.
        const uint64_t seq = writeSeq;
        const size_t slot = seq % slots;
        const int frame = nextFrame;
        const uint64_t gen = generation;
        busy = true;
        lk.unlock();

        if (srcPos == NT) {
          src->rewind();
          srcPos = 0;
        }
        if (!src->next(ring[slot].get()))
          throw std::runtime_error(src->name() + " ended after " + std::to_string(srcPos) +
                                   " frames, the manifest says NT=" + std::to_string(NT) +
                                   " — a short driver is a session that stops part way through the loop, refusing");
        ++srcPos;

        lk.lock();
        busy = false;
        // A seek that arrived during the decode bumped generation, so this frame is not published
        // and the next iteration handles the pending seek.
        if (gen == generation) {
          slotFrame[slot] = frame;
          writeSeq = seq + 1;
          nextFrame = (frame + 1) % NT;
          readyCv.notify_all();
        }
      }
    } catch (const std::exception& e) {
      fail(std::string("le_driver: ") + e.what());
    }
  }

  void fail(const std::string& message) {
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      busy = false;
      if (error.empty()) error = message;
    }
    readyCv.notify_all();
  }

  int positionNow() const {
    std::lock_guard<std::mutex> lk(stateMutex);
    return position;
  }

  void throwIfFailed() const {
    if (!error.empty()) throw std::runtime_error(error);
  }

  // Blocks until the frame at readSeq is published or the worker has failed. With mut, keepFrom
  // moves past this sequence, so seek never reuses the modified buffer as history. position
  // becomes the next frame, so frame NT-1 gives 0.
  uint8_t* take(int* frameOut, bool mut) {
    std::unique_lock<std::mutex> lk(stateMutex);
    throwIfFailed();
    readyCv.wait(lk, [&] { return !error.empty() || writeSeq > readSeq; });
    throwIfFailed();
    const uint64_t s = readSeq;
    readSeq = s + 1;
    if (mut) keepFrom = s + 1;
    workCv.notify_one();
    const size_t slot = s % slots;
    const int frame = slotFrame[slot];
    position = (frame + 1) % NT;
    if (frameOut) *frameOut = frame;
    return ring[slot].get();
  }

  void seek(int f) {
    if (f < 0 || f >= NT)
      throw std::runtime_error("le_driver: seek(" + std::to_string(f) + ") outside [0," + std::to_string(NT) + ")");
    std::lock_guard<std::mutex> lk(stateMutex);
    throwIfFailed();
    position = f;

    // Finds what the next take would deliver: the published frame at readSeq, else a pending seek
    // target, else the worker's next decode. When that is already f, nothing changes.
    const int upcoming = writeSeq > readSeq ? slotFrame[readSeq % slots] : pendingSeek >= 0 ? pendingSeek : nextFrame;
    if (upcoming == f) return;

    if (pendingSeek < 0) {
      // Reusable sequences start at the highest of three bounds: keepFrom, the oldest slot not yet
      // overwritten (one later while busy), and history+1 behind readSeq. Example with 14 slots,
      // history 11, writeSeq 20, readSeq 15 and busy: lo = max(7, 3) = 7.
      uint64_t lo = keepFrom;
      if (slots <= writeSeq) lo = std::max<uint64_t>(lo, writeSeq - slots + (busy ? 1 : 0));
      if (static_cast<uint64_t>(history) + 1 < readSeq) lo = std::max<uint64_t>(lo, readSeq - 1 - history);
      for (uint64_t s = lo; s < writeSeq; ++s) {
        if (slotFrame[s % slots] == f) {
          readSeq = s;
          workCv.notify_one();
          return;
        }
      }
      if (nextFrame == f) {
        readSeq = writeSeq;
        workCv.notify_one();
        return;
      }
    }
    // Drops everything published and asks the worker to reposition. The new generation discards
    // any frame it is decoding.
    readSeq = writeSeq;
    pendingSeek = f;
    ++generation;
    ++seekCount;
    workCv.notify_one();
  }

  const std::unique_ptr<driver::Source> src;
  const int NT, W, H;
  const size_t frameBytes;
  const int ahead, history;
  const size_t slots;
  std::vector<std::unique_ptr<uint8_t[]>> ring;
  std::vector<int32_t> slotFrame;

  mutable std::mutex stateMutex;
  std::condition_variable workCv, readyCv;
  std::mutex apiMutex;

  // writeSeq only grows, while readSeq can move back onto a sequence still in the ring. A
  // sequence's slot is sequence % slots, and seek never reuses a sequence below keepFrom.
  uint64_t readSeq = 0, writeSeq = 0, keepFrom = 0;
  bool busy = false;
  int32_t nextFrame = 0, position = 0;
  int32_t srcPos = 0;  // worker only
  int32_t pendingSeek = -1;
  uint64_t generation = 0, seekCount = 0;
  bool stop = false;
  std::string error;
  std::thread worker;
};

namespace {

driver::Source& checked(const std::unique_ptr<driver::Source>& s) {
  if (!s) throw std::invalid_argument("le_driver: a cursor needs a source");
  return *s;
}

}  // namespace

// NT, W, H, frameBytes and name are read from the source before it moves into Impl. This relies on
// impl_ being declared after those fields.
DriverCursor::DriverCursor(std::unique_ptr<driver::Source> source, int lookAhead, int history)
    : NT(checked(source).NT()),
      W(source->W()),
      H(source->H()),
      frameBytes(source->frameBytes()),
      name(source->name()),
      impl_(std::make_unique<Impl>(std::move(source), lookAhead, history)) {}

DriverCursor::~DriverCursor() = default;

std::unique_ptr<DriverCursor> DriverCursor::over(std::unique_ptr<driver::Source> source, int lookAhead, int history) {
  return std::make_unique<DriverCursor>(std::move(source), lookAhead, history);
}

namespace {

constexpr bool kNext = false, kExact = true;

// One public take under the API lock: the frame after the last one delivered,
// or exactly frame i. A copy is made before the lock is released, while no
// other consumer can move the ring on.
uint8_t* takeFrame(DriverCursor::Impl& impl, bool exact, int i, int* frame, bool mut, uint8_t* copyTo) {
  std::lock_guard<std::mutex> api(impl.apiMutex);
  // A plain pull seeks to the current position. This is normally a no-op, since position is the
  // frame after the last one delivered, and it also carries out any public seek made since then.
  impl.seek(exact ? i : impl.positionNow());
  int got = -1;
  uint8_t* p = impl.take(&got, mut);
  if (exact && got != i)
    throw std::runtime_error("le_driver: cursor yielded frame " + std::to_string(got) + " for si=" + std::to_string(i));
  if (copyTo) std::memcpy(copyTo, p, impl.frameBytes);
  if (frame) *frame = got;
  return p;
}

}  // namespace

int DriverCursor::pull(uint8_t* out) {
  int f = -1;
  takeFrame(*impl_, kNext, 0, &f, false, out);
  return f;
}

const uint8_t* DriverCursor::pull(int* frame) { return takeFrame(*impl_, kNext, 0, frame, false, nullptr); }

uint8_t* DriverCursor::pullMut(int* frame) { return takeFrame(*impl_, kNext, 0, frame, true, nullptr); }

int DriverCursor::pullAt(int i, uint8_t* out) {
  takeFrame(*impl_, kExact, i, nullptr, false, out);
  return i;
}

const uint8_t* DriverCursor::pullAt(int i, int* frame) { return takeFrame(*impl_, kExact, i, frame, false, nullptr); }

uint8_t* DriverCursor::pullMutAt(int i, int* frame) { return takeFrame(*impl_, kExact, i, frame, true, nullptr); }

void DriverCursor::seek(int i) {
  std::lock_guard<std::mutex> api(impl_->apiMutex);
  impl_->seek(i);
}

int DriverCursor::position() const { return impl_->positionNow(); }

long DriverCursor::seeks() const {
  std::lock_guard<std::mutex> lk(impl_->stateMutex);
  return static_cast<long>(impl_->seekCount);
}

bool DriverCursor::failed() const {
  std::lock_guard<std::mutex> lk(impl_->stateMutex);
  return !impl_->error.empty();
}

size_t DriverCursor::residentBytes() const {
  return impl_->slots * frameBytes + impl_->src->residentBytes();
}

}  // namespace le
