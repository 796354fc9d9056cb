/*
 * Checks the shared worker pool. `budgetFrom` turns the two thread-count variables and the
 * hardware count into a thread budget. `partsFor` and `partSpan` split a range into at most that
 * many contiguous parts. `Pool::run` and `parallelRange` run those parts across the caller and
 * worker threads. The tests pin down which thread runs each part, how nested calls behave, how
 * exceptions come back and when workers are joined, using a `Recorder` that logs every call from
 * any thread.
 */
#include "le/pool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "le/pool/pool_detail.h"
#include "tests/support/support.h"

namespace {

using le::pool::detail::budgetFrom;
using le::pool::detail::partSpan;
using le::pool::detail::partsFor;
using le::pool::detail::Pool;

// One call of a work function: its half-open range and the thread that ran it.
struct Call {
  size_t begin, end;
  std::thread::id who;
};

// Records every call of a work function, thread-safely.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;
  void add(size_t b, size_t e) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back({b, e, std::this_thread::get_id()});
  }
  // Sorted, so comparisons do not depend on the order parts finished; it reads `calls` without the
  // lock, so call it only after the run has returned.
  std::vector<std::pair<size_t, size_t>> ranges() {
    std::vector<std::pair<size_t, size_t>> r;
    for (auto& c : calls) r.emplace_back(c.begin, c.end);
    std::sort(r.begin(), r.end());
    return r;
  }
};

// Per the cases, a set non-empty VO_ROVE_THREADS wins over LE_PASTE_THREADS, and empty counts as
// unset; leading digits are parsed ("6abc" gives 6) and an invalid or non-positive value gives 1;
// the result is capped at `hw`, except that `hw` 0 means no cap; with neither variable set it is
// min(hw, 4), or 4 when `hw` is 0; overflow saturates at INT_MAX.
TEST(PoolBudget, Rule) {
  struct Case {
    const char* rove;
    const char* paste;
    unsigned hw;
    int want;
  } cases[] = {
      {"0", nullptr, 8, 1},       {"-3", nullptr, 8, 1},     {"many", nullptr, 8, 1},
      {"", "3", 8, 3},            {nullptr, "3", 8, 3},      {"2", "6", 8, 2},
      {nullptr, nullptr, 8, 4},   {nullptr, nullptr, 2, 2},  {nullptr, nullptr, 0, 4},
      {"64", nullptr, 8, 8},      {"64", nullptr, 0, 64},    {"", "", 8, 4},
      {nullptr, "x", 8, 1},       {"6abc", nullptr, 8, 6},   {"99999999999999", nullptr, 0, INT_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(budgetFrom(c.rove, c.paste, c.hw), c.want)
        << "rove=" << (c.rove ? c.rove : "(unset)") << " paste=" << (c.paste ? c.paste : "(unset)")
        << " hw=" << c.hw;
  }
}

TEST(PoolBudget, FixedAtFirstUse) {
  const int first = le::pool::threads();
  EXPECT_EQ(first, budgetFrom(std::getenv("VO_ROVE_THREADS"), std::getenv("LE_PASTE_THREADS"),
                              std::thread::hardware_concurrency()));
  // The new value is chosen to differ from the first budget, so an unchanged `threads()` shows the
  // budget is read once and kept.
  le::test::ScopedEnv env("VO_ROVE_THREADS", first == 1 ? "3" : "1");
  EXPECT_EQ(le::pool::threads(), first);
  EXPECT_TRUE(le::pool::available());
}

TEST(PoolParts, CountAndSplit) {
  struct Case {
    size_t n, grain;
    int budget, want;
  } cases[] = {
      {100, 0, 4, 4}, {100, 60, 4, 1}, {100, 10, 4, 4}, {100, 50, 4, 2}, {100, 10, 1, 1},
      {0, 1, 4, 1},   {1, 1, 4, 1},    {3, 1, 4, 3},    {9, 1, 4, 4},    {199, 100, 8, 1},
  };
  // Parts are n / grain rounded down, kept between 1 and the budget, and grain 0 means the full
  // budget: 100/60 gives 1, 199/100 gives 1, 100/10 is capped at 4, and n 0 still gives 1 part.
  for (const auto& c : cases)
    EXPECT_EQ(partsFor(c.n, c.grain, c.budget), c.want) << c.n << " / " << c.grain << " budget " << c.budget;
  EXPECT_EQ(le::pool::parts(100, 10), partsFor(100, 10, le::pool::threads()));

  // Parts are contiguous, ordered, and cover [0, n) exactly once.
  for (size_t n = 0; n <= 40; ++n) {
    for (int p = 1; p <= 8; ++p) {
      size_t next = 0;
      for (int k = 0; k < p; ++k) {
        auto s = partSpan(n, p, k);
        // A part can be empty (9 items in 4 parts leaves the last one empty), so empty spans are
        // skipped rather than checked.
        if (s.begin >= s.end) continue;
        EXPECT_EQ(s.begin, next) << "n=" << n << " P=" << p << " k=" << k;
        next = s.end;
      }
      EXPECT_EQ(next, n) << "n=" << n << " P=" << p;
    }
  }
}

TEST(PoolTeam, NineItemsInFourPartsSkipTheEmptyPart) {
  Pool team(4);
  std::map<int, std::thread::id> partThread;
  for (int round = 0; round < 2; ++round) {
    Recorder rec;
    // Spans are 3 long here: [0,3), [3,6), [6,9), and part 3 is [9,9), which gets no call at all.
    team.run([&](size_t b, size_t e) { rec.add(b, e); }, 9, 4);
    using R = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(rec.ranges(), (R{{0, 3}, {3, 6}, {6, 9}}));
    std::set<std::thread::id> threads;
    for (auto& c : rec.calls) {
      // With spans of 3, begin / 3 recovers the part index.
      const int k = static_cast<int>(c.begin / 3);
      if (k == 0) {
        EXPECT_EQ(c.who, std::this_thread::get_id());
      }
      // Round 0 records which thread ran each part; round 1 must reuse it, so a part stays on the
      // same worker across runs.
      if (round == 0) partThread[k] = c.who;
      EXPECT_EQ(partThread[k], c.who) << "part " << k << " moved to another thread";
      threads.insert(c.who);
    }
    // The caller plus two workers; the worker holding the empty part is never called.
    EXPECT_EQ(threads.size(), 3u);
  }
}

TEST(PoolRange, EmptyRangeCallsOnceOnCaller) {
  for (size_t grain : {0, 1, 64}) {
    Recorder rec;
    // Even an empty range calls the function once, with [0,0), on the calling thread.
    le::pool::parallelRange(0, grain, [&](size_t b, size_t e) { rec.add(b, e); });
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].begin, 0u);
    EXPECT_EQ(rec.calls[0].end, 0u);
    EXPECT_EQ(rec.calls[0].who, std::this_thread::get_id());
  }
}

TEST(PoolRange, SplitsAsPartsSays) {
  for (size_t n : {2, 9, 1000}) {
    Recorder rec;
    le::pool::parallelRange(n, 1, [&](size_t b, size_t e) { rec.add(b, e); });
    const int p = le::pool::parts(n, 1);
    std::vector<std::pair<size_t, size_t>> want;
    for (int k = 0; k < p; ++k) {
      auto s = partSpan(n, p, k);
      if (s.begin < s.end) want.emplace_back(s.begin, s.end);
    }
    EXPECT_EQ(rec.ranges(), want) << "n=" << n;
  }
}

TEST(PoolRange, NestedOnSameThreadRunsInline) {
  const auto caller = std::this_thread::get_id();
  Recorder inner;
  le::pool::parallelRange(8, 1, [&](size_t b, size_t) {
    // Part 0 runs on the caller, so this nested call is made from the caller's own thread and must
    // run as a single inline call over the whole range.
    if (b == 0) le::pool::parallelRange(100, 1, [&](size_t ib, size_t ie) { inner.add(ib, ie); });
  });
  ASSERT_EQ(inner.calls.size(), 1u);
  EXPECT_EQ(inner.calls[0].begin, 0u);
  EXPECT_EQ(inner.calls[0].end, 100u);
  EXPECT_EQ(inner.calls[0].who, caller);
}

TEST(PoolRange, NestedOnWorkerUsesThatWorkersOwnTeam) {
  Pool team(2);
  Recorder inner;
  std::thread::id worker;
  team.run(
      [&](size_t b, size_t) {
        // Only part 1 nests, and it runs on one of the team's worker threads.
        if (b != 1) return;
        worker = std::this_thread::get_id();
        le::pool::parallelRange(100, 1, [&](size_t ib, size_t ie) { inner.add(ib, ie); });
      },
      2, 2);
  EXPECT_EQ(inner.calls.size(), static_cast<size_t>(le::pool::parts(100, 1)));
  for (auto& c : inner.calls) EXPECT_NE(c.who, std::this_thread::get_id());
  const auto r = inner.ranges();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front().first, 0u);
  EXPECT_EQ(r.back().second, 100u);
}

// A throw from any part reaches the caller, but only after every other part
// has finished with the caller's function.
TEST(PoolErrors, FirstExceptionRethrownAfterAllPartsFinish) {
  Pool team(4);
  for (int thrower : {0, 2}) {
    std::atomic<bool> thrown{false};
    std::atomic<int> finished{0};
    auto fn = [&](size_t b, size_t) {
      if (static_cast<int>(b) == thrower) {
        thrown = true;
        throw std::runtime_error("part " + std::to_string(b));
      }
      // The others finish only after the throw has happened.
      while (!thrown) std::this_thread::yield();
      ++finished;
    };
    try {
      team.run(fn, 4, 4);
      ADD_FAILURE() << "no exception from part " << thrower;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "part " + std::to_string(thrower));
    }
    // All three non-throwing parts completed before the exception reached the caller, whether the
    // thrower was the caller's part 0 or a worker's part 2.
    EXPECT_EQ(finished.load(), 3) << "thrower " << thrower;
  }

  // Several throwers: exactly one exception comes back, and the team still works.
  EXPECT_THROW(team.run([](size_t b, size_t) { if (b % 2) throw std::logic_error("odd"); }, 4, 4),
               std::logic_error);
  // After runs that threw, the same team still dispatches all four parts.
  Recorder rec;
  team.run([&](size_t b, size_t e) { rec.add(b, e); }, 4, 4);
  EXPECT_EQ(rec.calls.size(), 4u);
}

TEST(PoolErrors, ParallelRangeStillDispatchesAfterAThrow) {
  // The same holds for the process-wide pool behind `parallelRange`.
  EXPECT_THROW(le::pool::parallelRange(8, 1, [](size_t b, size_t) { if (b == 0) throw std::runtime_error("x"); }),
               std::runtime_error);
  Recorder rec;
  le::pool::parallelRange(8, 1, [&](size_t b, size_t e) { rec.add(b, e); });
  EXPECT_EQ(rec.calls.size(), static_cast<size_t>(le::pool::parts(8, 1)));
}

TEST(PoolLifetime, WorkersJoinedWhenOwningThreadExits) {
  if (le::pool::threads() < 2) GTEST_SKIP() << "budget of 1: no workers are ever started";
  const int before = le::test::threadCount();
  int during = 0;
  std::thread owner([&] {
    // The first `parallelRange` on this new thread starts a team that belongs to that thread.
    le::pool::parallelRange(8, 1, [&](size_t b, size_t) {
      if (b == 0) during = le::test::threadCount();
    });
  });
  owner.join();
  // The owner thread plus `threads()` - 1 workers add `threads()` threads in all.
  EXPECT_EQ(during, before + le::pool::threads());  // the owner and its workers
  // Once the owner thread has exited, its workers are joined and the count returns to where it
  // started.
  EXPECT_EQ(le::test::threadCountAfterJoins(before), before);
}

}  // namespace
