/*
 * Checks the C error channel. guard runs a body and returns its value. When the body throws, guard
 * returns the given fallback and records the error text for the named family: a runtime_error gets
 * the call name prefixed, while an ArgError's text is stored as it stands. Each thread keeps its
 * own texts.
 */
#include "le/base/capi.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "le/le.h"
#include "le/le_a2x.h"

extern "C" int le_c_headers_compile(void);

using le::capi::Family;

TEST(CApi, GuardRecordsPrefixedExceptionsAndFixedArgumentErrors) {
  int r = le::capi::guard(Family::ctx, "le_thing", -1, []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(r, -1);
  EXPECT_STREQ(le_last_error(), "le_thing: boom");

  r = le::capi::guard(Family::ctx, "le_thing", -1,
                      []() -> int { throw le::capi::ArgError("le_thing: bad args"); });
  EXPECT_EQ(r, -1);
  EXPECT_STREQ(le_last_error(), "le_thing: bad args");

  // A successful call clears the text of its own family only.
  le::capi::setError(Family::a2x, "a2x failed");
  r = le::capi::guard(Family::ctx, "le_thing", -1, [] { return 7; });
  EXPECT_EQ(r, 7);
  EXPECT_STREQ(le_last_error(), "");
  EXPECT_STREQ(le_a2x_last_error(), "a2x failed");
}

TEST(CApi, ErrorsArePerThread) {
  le::capi::setError(Family::utt, "main thread");
  std::thread([] { EXPECT_STREQ(le_utt_last_error(), ""); }).join();
  EXPECT_STREQ(le_utt_last_error(), "main thread");
}

TEST(CApi, HeadersCompileAsC) {
  EXPECT_EQ(le_host_kp_rows(), 21);
  // The C file returns kHostKpRows plus the number of getter pointers it lists, so 21 + 2 gives
  // 23.
  EXPECT_EQ(le_c_headers_compile(), 23);
}
