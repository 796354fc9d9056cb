// ONNX's own test models (Debian libonnx-testdata): about a thousand real files
// for the wire reader and the rebuild, read side by side with the protobuf
// reference parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "le/graph/gridsample_fast.h"
#include "le/graph/onnx_wire.h"
#include "tests/graph/graph_testing.h"
#include "tests/support/support.h"

namespace le {
namespace {

// Root of ONNX's test models. The reference script walks it, and each path it prints is read from
// disk as is.
const char* kTestData = "/usr/share/libonnx-testdata/data";

// Splits on every sep and keeps empty fields: "a,,b" gives {"a","","b"} and "" gives {""}.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Separator only between elements, so one element gives itself and none gives "".
std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

// Sets have no order, so names are sorted before being joined with 0x1e, matching the reference's
// sorted lists.
std::string sortedJoin(const std::unordered_set<std::string>& names) {
  const std::set<std::string> s(names.begin(), names.end());
  return join(std::vector<std::string>(s.begin(), s.end()), "\x1e");
}

// Runs onnx_summary.py under python3 and returns its stdout split into lines. The result is empty
// when popen fails, and a failing script gives too few lines for the size check in the test.
std::vector<std::string> referenceSummary() {
  const std::string cmd =
      "/usr/bin/python3 " + test::sourceDir() + "/tests/graph/onnx_summary.py " + std::string(kTestData);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OnnxTestData, EveryModelReadsLikeProtobufAndRebuildsByteForByte) {
  const auto lines = referenceSummary();
  ASSERT_GT(lines.size(), 1000u) << "libonnx-testdata (scripts/deps.sh) and python3-onnx are needed";
  for (const auto& line : lines) {
    // Six fields separated by 0x1f: the path; per-node op@domain, inputs and outputs, each joined
    // by 0x1e; then the sorted initializer and input names.
    const auto f = split(line, '\x1f');
    ASSERT_EQ(f.size(), 6u) << line;
    const std::string& path = f[0];
    SCOPED_TRACE(path);
    const std::string s = test::slurp(path);
    const test::Bytes bytes(s.begin(), s.end());
    const GsSlice model(bytes);

    test::Bytes out;
    // An empty edit must reproduce the file byte for byte.
    gsRebuild(model, GsGraphEdit{}, out);
    EXPECT_TRUE(out == bytes);

    std::vector<GsNodeInfo> nodes;
    std::unordered_set<std::string> inits, inputs;
    gsReadGraph(gsGraphOf(model), nodes, inits, inputs);
    std::vector<std::string> ops, ins, outs;
    for (const auto& n : nodes) {
      ops.push_back(n.opType + "@" + n.domain);
      ins.push_back(join(n.inputs, ","));
      outs.push_back(join(n.outputs, ","));
      // Attributes and constant values are only parsed, which runs the readers over real data;
      // their results are not compared.
      hcReadAttrs(n.body);
      std::vector<float> values;
      hcTensorFloats(hcConstValue(n.body), values);
    }
    EXPECT_EQ(join(ops, "\x1e"), f[1]);
    EXPECT_EQ(join(ins, "\x1e"), f[2]);
    EXPECT_EQ(join(outs, "\x1e"), f[3]);
    EXPECT_EQ(sortedJoin(inits), f[4]);
    EXPECT_EQ(sortedJoin(inputs), f[5]);

    // No stock ONNX model carries the baked GridSampleFast form.
    EXPECT_FALSE(graphHasBakedGridSampleFast(model));
  }
}

// None of ONNX's GridSample node tests is the explicit bilinear / border /
// align_corners 0 case: every one must be refused and left as it was.
TEST(OnnxTestData, GridSampleNodeTestsAreNotRewritten) {
  const char* names[] = {"test_gridsample",
                         "test_gridsample_aligncorners_true",
                         "test_gridsample_bicubic",
                         "test_gridsample_bilinear",
                         "test_gridsample_border_padding",
                         "test_gridsample_nearest",
                         "test_gridsample_reflection_padding",
                         "test_gridsample_zeros_padding"};
  for (const char* name : names) {
    const std::string s = test::slurp(std::string(kTestData) + "/node/" + name + "/model.onnx");
    test::Bytes m(s.begin(), s.end());
    const test::Bytes before = m;
    // Each model must give a count of zero and keep its bytes unchanged.
    EXPECT_EQ(rewriteGridSampleToFast(m), 0u) << name;
    EXPECT_TRUE(m == before) << name;
  }
}

}  // namespace
}  // namespace le
