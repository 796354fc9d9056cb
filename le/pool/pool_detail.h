// Pieces of the pool that the public calls are built from, kept apart so the
// rules can be checked with budgets other than this machine's.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace le::pool::detail {

using RangeFn = std::function<void(size_t, size_t)>;

// The budget rule: `rove` (VO_ROVE_THREADS) if non-empty, else `paste`
// (LE_PASTE_THREADS) if non-empty, else 4; <= 0 or unparsable becomes 1;
// capped by hw when hw > 0. Null strings count as unset.
int budgetFrom(const char* rove, const char* paste, unsigned hw);

// parts() for a given budget.
int partsFor(size_t n, size_t grain, int budget);

// Part k of P over [0, n): [k * chunk, min((k + 1) * chunk, n)) with
// chunk = ceil(n / P); begin >= end when the part is empty.
struct Span {
  size_t begin, end;
};
Span partSpan(size_t n, int parts, int k);

// One calling thread's fork-join team: nthreads - 1 persistent workers, worker
// i always runs part i. Not shareable between calling threads.
class Pool {
 public:
  explicit Pool(int nthreads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn over [0, n) in `parts` parts (clamped to the team size), part 0
  // on the calling thread. Returns once every part has finished; if any part
  // threw, the first exception recorded is rethrown then.
  void run(const RangeFn& fn, size_t n, int parts);

  int size() const { return nthreads_; }

 private:
  void workerLoop(int index);
  void record(std::exception_ptr e);  // caller holds mu_

  const int nthreads_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable start_;
  std::condition_variable done_;
  const RangeFn* fn_ = nullptr;
  size_t n_ = 0;
  int parts_ = 1;
  int remaining_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace le::pool::detail
