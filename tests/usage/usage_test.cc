// The usage document: read back by Python's JSON parser (not by anything of
// ours), its buffer contract, and the counters' reset.
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/avutil.h>
}
#include <hwy/highway.h>
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "le/pool/pool.h"
#include "le/simd/simd.h"
#include "le/usage/counters.h"
#include "le/usage/document.h"
#include "tests/support/support.h"

namespace {

using le::usage::Counter;
using le::usage::kCounters;

// The members a host reads, in the order it reads them: the document's contract.
const char* const kCounterMembers[] = {
    "contexts_created",        "contexts_destroyed",         "frames_rendered_plain",
    "frames_rendered_hoisted", "frames_rendered_batch",      "frames_pasted",
    "utterance_sessions_created", "stream_sessions_created", "frames_delivered_speech",
    "frames_delivered_idle",   "frames_delivered_ramp",      "interrupts",
    "engine_failures",         "render_failures",            "teeth_frames_applied",
    "teeth_frames_skipped",    "imx_unwraps_done",           "imx_unwraps_reused",
};

// Wraps s in double quotes, as the checker prints string values.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Writes the document and the strings to a file and returns what
// json_check.py prints about them, line by line.
std::vector<std::string> pythonReads(const std::string& doc, const std::string& stringsArray) {
  // The document and the strings array are written on separate lines for the checker to read.
  const std::string file = le::test::scratchDir("usage") + "/doc.txt";
  le::test::spit(file, doc + "\n" + stringsArray + "\n");
  // Runs the checker with the system python3; a nonzero exit status means Python refused the file.
  const std::string cmd = "/usr/bin/python3 " + le::test::sourceDir() + "/tests/usage/json_check.py " + file;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "json_check.py refused the file:\n" << doc << "\n" << stringsArray;
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UsageDocument, PythonReadsEveryMemberAsWritten) {
  // Reset first so each counter holds exactly the value added below.
  le::usage::reset();
  // Counter i gets 1000 + i, so any misplaced or misnamed member shows up with the wrong number.
  for (size_t i = 0; i < le::usage::kCounterCount; ++i) le::usage::add(kCounters[i].id, 1000 + i);
  const std::string doc = le::usage::document();
  const std::vector<std::string> got = pythonReads(doc, "[]");

  const std::string hwy = std::to_string(HWY_MAJOR) + "." + std::to_string(HWY_MINOR) + "." + std::to_string(HWY_PATCH);
  std::vector<std::string> want = {
      "canonical",
      "schema=1",
      "library.version=" + quoted(le_version()),
      "library.onnxruntime=" + quoted(OrtGetApiBase()->GetVersionString()),
      "library.ffmpeg=" + quoted(av_version_info()),
      "library.libavcodec=" + quoted(std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                                     std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
                                     std::to_string(LIBAVCODEC_VERSION_MICRO)),
      "library.libavformat=" + quoted(std::to_string(LIBAVFORMAT_VERSION_MAJOR) + "." +
                                      std::to_string(LIBAVFORMAT_VERSION_MINOR) + "." +
                                      std::to_string(LIBAVFORMAT_VERSION_MICRO)),
      "library.highway=" + quoted(hwy),
      "device.cores=" + std::to_string(std::thread::hardware_concurrency()),
      "device.simd_best=" + quoted(le::simd::target()),
      "device.simd_in_use=" + quoted(le::simd::dispatchTarget()),
      "device.pool_threads=" + std::to_string(le::pool::threads()),
  };
  // The expected counters follow kCounterMembers in order with values 1000 + i, which holds only
  // if kCounters lists its ids in that same order.
  for (size_t i = 0; i < std::size(kCounterMembers); ++i)
    want.push_back(std::string("counters.") + kCounterMembers[i] + "=" + std::to_string(1000 + i));
  EXPECT_EQ(got, want);
  // Reset again so later tests in the process start from zero.
  le::usage::reset();
}

TEST(UsageDocument, StringsAreEscapedAndAlwaysValidUtf8) {
  struct Case {
    std::string in;
    const char* written;  // our bytes
    const char* read;     // the value Python reads, as Python writes it in ASCII
  };
  const std::vector<Case> cases = {
      {"1.26.0", "\"1.26.0\"", "\"1.26.0\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\"", "\"a\\\"b\\\\c/\""},
      {std::string("\n\t\b\f\r\x01\x1f\x7f", 8), "\"\\n\\t\\b\\f\\r\\u0001\\u001f\x7f\"",
       "\"\\n\\t\\b\\f\\r\\u0001\\u001f\\u007f\""},
      {std::string("nul\0!", 5), "\"nul\\u0000!\"", "\"nul\\u0000!\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\"\\u00e9\\u20ac\\ud83d\\ude00\""},
      // Not UTF-8: a stray byte, an overlong '/', a surrogate, a value past
      // U+10FFFF, sequences cut short by the end and by an ASCII byte.
      {"\xff", "\"\\ufffd\"", "\"\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"x\xe2\x82", "\"x\\ufffd\\ufffd\"", "\"x\\ufffd\\ufffd\""},
      {"\xf0\x9f\x98" "A", "\"\\ufffd\\ufffd\\ufffdA\"", "\"\\ufffd\\ufffd\\ufffdA\""},
  };
  // Each written string is appended to one JSON array, with a comma before every string after the
  // first.
  std::string array = "[";
  std::vector<std::string> want = {"canonical", "schema=1"};
  for (const Case& c : cases) {
    std::string s;
    le::usage::appendJsonString(s, c.in);
    EXPECT_EQ(s, c.written);
    array += (array.size() > 1 ? "," : "") + s;
    want.push_back(std::string("string=") + c.read);
  }
  array += "]";
  // A minimal document is used here because only the strings array is under test.
  std::vector<std::string> got = pythonReads("{\"schema\":1}", array);
  EXPECT_EQ(got, want);
}

TEST(UsageDocument, NamesNeitherTheUserNorTheMachine) {
  const std::string doc = le::usage::document();
  EXPECT_EQ(doc.find('/'), std::string::npos) << "no paths: " << doc;
  char host[256] = {0};
  // Host and user names shorter than four characters are skipped, since such short names could
  // appear in the document by chance.
  if (gethostname(host, sizeof host - 1) == 0 && std::strlen(host) >= 4) {
    EXPECT_EQ(doc.find(host), std::string::npos) << doc;
  }
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v && std::strlen(v) >= 4) {
      EXPECT_EQ(doc.find(v), std::string::npos) << var << " in " << doc;
    }
  }
}

TEST(UsageJson, AnswersTheSizeAndNeverWritesPartOfTheDocument) {
  le_usage_reset();  // nothing else counts in this process: the document holds still
  // A null buffer with zero capacity asks only for the size, which counts the terminating NUL.
  const int need = le_usage_json(nullptr, 0);
  const std::string doc = le::usage::document();
  ASSERT_EQ(need, static_cast<int>(doc.size()) + 1);
  EXPECT_STREQ(le_usage_last_error(), "");

  // For each capacity too small for the document, only the first byte is set, to NUL, and no part
  // of the document is written.
  for (int cap : {1, need / 2, need - 1}) {
    SCOPED_TRACE(cap);
    std::string buf(static_cast<size_t>(need) + 8, '#');
    EXPECT_EQ(le_usage_json(buf.data(), static_cast<size_t>(cap)), need);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf.find_first_not_of('#', 1), std::string::npos) << "bytes past the first were written";
  }
  // For each capacity large enough, the whole document and its NUL are written, and nothing past
  // need bytes is touched.
  for (int cap : {need, need + 8}) {
    SCOPED_TRACE(cap);
    std::string buf(static_cast<size_t>(need) + 8, '#');
    EXPECT_EQ(le_usage_json(buf.data(), static_cast<size_t>(cap)), need);
    EXPECT_EQ(std::string(buf.c_str()), doc);
    EXPECT_EQ(buf.find_first_not_of('#', static_cast<size_t>(need)), std::string::npos);
  }

  char small[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(le_usage_json(nullptr, sizeof small), -1);
  EXPECT_STREQ(le_usage_last_error(), "le_usage_json: NULL buf with cap > 0");
  // A zero capacity with a real buffer also just reports the size, and it clears the previous
  // error.
  EXPECT_EQ(le_usage_json(small, 0), need);  // asks the size, touches nothing
  EXPECT_EQ(small[0], '#');
  EXPECT_STREQ(le_usage_last_error(), "");
}

TEST(UsageCounters, ResetZeroesEveryCounterAndKeepsTheFacts) {
  le::usage::reset();
  const std::string zero = le::usage::document();
  for (const auto& c : kCounters) le::usage::add(c.id, 3);
  EXPECT_EQ(le::usage::value(Counter::framesPasted), 3u);
  EXPECT_NE(le::usage::document(), zero);
  le_usage_reset();
  for (const auto& c : kCounters) EXPECT_EQ(le::usage::value(c.id), 0u) << c.json;
  // After reset the document equals the zero document again: the library and device facts are
  // unchanged and only the counters were cleared.
  EXPECT_EQ(le::usage::document(), zero);
}

}  // namespace
