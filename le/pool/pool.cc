#include "le/pool/pool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "le/pool/pool_detail.h"

namespace le::pool {
namespace detail {

namespace {

// Set while this thread runs part 0 of one of its own jobs: a parallelRange
// from inside that part must not dispatch to the same team again.
thread_local bool busy = false;

int parseRequest(const char* text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (v <= 0) return 1;
  // A huge request is still "more than the machine has"; keep it in int range.
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

int budgetFrom(const char* rove, const char* paste, unsigned hw) {
  int request = 4;
  if (rove && *rove) {
    request = parseRequest(rove);
  } else if (paste && *paste) {
    request = parseRequest(paste);
  }
  if (hw > 0 && static_cast<unsigned>(request) > hw) return static_cast<int>(std::min<unsigned>(hw, INT_MAX));
  return request;
}

int partsFor(size_t n, size_t grain, int budget) {
  if (budget < 2) return 1;
  size_t q = n / std::max<size_t>(grain, 1);
  if (q <= 1) return 1;
  return static_cast<int>(std::min<size_t>(q, static_cast<size_t>(budget)));
}

Span partSpan(size_t n, int parts, int k) {
  const size_t p = static_cast<size_t>(parts);
  // ceil(n / p) without the overflow of n + p - 1.
  const size_t chunk = n / p + (n % p != 0);
  const size_t kk = static_cast<size_t>(k);
  if (chunk != 0 && kk > (n - 1) / chunk) return {n, n};
  const size_t begin = kk * chunk;
  return {begin, begin + std::min(chunk, n - begin)};
}

Pool::Pool(int nthreads) : nthreads_(std::max(nthreads, 1)) {
  workers_.reserve(static_cast<size_t>(nthreads_ - 1));
  try {
    for (int i = 1; i < nthreads_; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
  } catch (...) {
    // Stop the workers that did start before reporting the failure.
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      ++generation_;
    }
    start_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    ++generation_;
  }
  start_.notify_all();
  for (auto& t : workers_) t.join();
}

void Pool::record(std::exception_ptr e) {
  if (!error_) error_ = std::move(e);
}

void Pool::run(const RangeFn& fn, size_t n, int parts) {
  parts = std::clamp(parts, 1, nthreads_);
  const bool wasBusy = busy;
  busy = true;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn_ = &fn;
    n_ = n;
    parts_ = parts;
    remaining_ = static_cast<int>(workers_.size());
    error_ = nullptr;
    ++generation_;
  }
  start_.notify_all();

  std::exception_ptr mine;
  try {
    const Span s = partSpan(n, parts, 0);
    if (s.begin < s.end) fn(s.begin, s.end);
  } catch (...) {
    mine = std::current_exception();
  }

  // Even when part 0 failed, the workers still hold a pointer to fn: wait for
  // every one of them before letting the caller's frame unwind.
  std::exception_ptr first;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (mine) record(std::move(mine));
    done_.wait(lk, [this] { return remaining_ == 0; });
    fn_ = nullptr;
    first = std::move(error_);
    error_ = nullptr;
  }
  busy = wasBusy;
  if (first) std::rethrow_exception(first);
}

void Pool::workerLoop(int index) {
  uint64_t seen = 0;
  for (;;) {
    const RangeFn* fn;
    size_t n;
    int parts;
    {
      std::unique_lock<std::mutex> lk(mu_);
      start_.wait(lk, [&] { return generation_ != seen; });
      seen = generation_;
      if (stop_) return;
      fn = fn_;
      n = n_;
      parts = parts_;
    }
    std::exception_ptr err;
    if (index < parts) {
      const Span s = partSpan(n, parts, index);
      if (s.begin < s.end) {
        try {
          (*fn)(s.begin, s.end);
        } catch (...) {
          err = std::current_exception();
        }
      }
    }
    bool last;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (err) record(std::move(err));
      last = --remaining_ == 0;
    }
    if (last) done_.notify_all();
  }
}

}  // namespace detail

int threads() {
  static const int budget =
      detail::budgetFrom(std::getenv("VO_ROVE_THREADS"), std::getenv("LE_PASTE_THREADS"),
                         std::thread::hardware_concurrency());
  return budget;
}

int parts(size_t n, size_t grain) { return detail::partsFor(n, grain, threads()); }

void parallelRange(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  if (detail::busy) {
    fn(0, n);
    return;
  }
  const int p = parts(n, grain);
  if (p < 2) {
    fn(0, n);
    return;
  }
  // Built on this thread's first parallel job, destroyed (workers joined) at
  // this thread's exit.
  thread_local std::unique_ptr<detail::Pool> pool;
  if (!pool) pool = std::make_unique<detail::Pool>(threads());
  pool->run(fn, n, p);
}

bool available() { return true; }

}  // namespace le::pool
