#include "le/tessera/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bundle/thrown.h"
#include "tests/support/support.h"

namespace {

using le::tessera::json::JParser;
using le::tessera::json::JVal;
using le::tessera::json::Kind;
using le::tessera::json::optStr;
using le::tessera::json::parseJson;
using le::tessera::json::reqNum;
using le::test::thrown;

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// The tree as the oracle file writes it: one token per line, document order.
void tokens(const JVal& v, std::vector<std::string>& out) {
  switch (v.kind) {
    case Kind::Object:
      out.push_back("obj " + std::to_string(v.obj.size()));
      for (const auto& [k, x] : v.obj) {
        out.push_back("key " + hex(k));
        tokens(x, out);
      }
      break;
    case Kind::Array:
      out.push_back("arr " + std::to_string(v.arr.size()));
      for (const JVal& x : v.arr) tokens(x, out);
      break;
    case Kind::String: out.push_back("str " + hex(v.str)); break;
    case Kind::Bool: out.push_back(std::string("bool ") + (v.b ? "1" : "0")); break;
    case Kind::Null: out.push_back("null"); break;
    case Kind::Number: {
      uint64_t bits;
      std::memcpy(&bits, &v.num, 8);
      std::string be;
      for (int i = 7; i >= 0; --i) be += static_cast<char>((bits >> (8 * i)) & 0xff);
      out.push_back("num " + hex(be));
      break;
    }
  }
}

// Python's json module read the same documents (tests/tessera/data/make_json_oracle.py).
TEST(MemberJson, AgreesWithPythonJsonOnEveryOracleDocument) {
  std::ifstream f(le::test::sourceDir() + "/tests/tessera/data/json_oracle.txt");
  ASSERT_TRUE(f) << "json_oracle.txt";
  std::string line, doc;
  std::vector<std::string> want;
  int docs = 0;
  while (std::getline(f, line)) {
    if (line.rfind("doc ", 0) == 0) {
      doc = unhex(line.substr(4));
      want.clear();
    } else if (line == "end") {
      std::vector<std::string> got;
      tokens(parseJson(doc, "oracle"), got);
      EXPECT_EQ(got, want) << doc;
      ++docs;
    } else {
      want.push_back(line);
    }
  }
  EXPECT_GT(docs, 50);
}

TEST(MemberJson, ReadsWhatTheReaderPromises) {
  // Duplicates kept in order; lookups take the first.
  const JVal dup = parseJson(R"({"a": 1, "a": 2})", "dup");
  ASSERT_EQ(dup.obj.size(), 2u);
  EXPECT_EQ(dup.obj[1].second.num, 2);
  EXPECT_EQ(dup.req("a").num, 1);
  EXPECT_EQ(reqNum(dup, "a", "d"), 1);

  // \u with four digits is one '?'; escaped slash is a slash; the unknown
  // escape stands for its byte.
  EXPECT_EQ(parseJson(R"("\u00e9x\/y\q")", "s").str, "?x/yq");
  // Fewer than four bytes after \u: nothing skipped.
  EXPECT_EQ(parseJson(R"("\u1")", "s").str, "?1");

  // strtod's whole syntax, and numbers stop where strtod stops.
  struct {
    const char* text;
    double want;
  } nums[] = {{"1e3", 1000}, {"-0.5", -0.5}, {".5", 0.5}, {"0x10", 16}, {"+2", 2}, {"1.5]", 1.5}};
  for (const auto& n : nums) EXPECT_EQ(parseJson(n.text, "n").num, n.want) << n.text;
  EXPECT_TRUE(std::isinf(parseJson("inf", "n").num));
  EXPECT_TRUE(std::isnan(parseJson("nan", "n").num));

  // Literals compare their own bytes only; text after the top-level value is
  // not examined.
  EXPECT_TRUE(parseJson("truex", "l").b);
  EXPECT_EQ(parseJson("nullnull", "l").kind, Kind::Null);
  EXPECT_EQ(parseJson("{} trailing", "l").kind, Kind::Object);

  // The read position ends just after the value.
  const std::string text = " [1, 2] rest";
  JParser p(text);
  EXPECT_EQ(p.val().arr.size(), 2u);
  EXPECT_EQ(std::string(p.pos()), " rest");
}

TEST(MemberJson, RefusesWithItsMessages) {
  const std::string w = "teeth: doc is not readable JSON: ";
  struct {
    std::string text;
    std::string msg;
  } cases[] = {
      {"", w + "teeth: JSON truncated"},
      {" \t\r\n", w + "teeth: JSON truncated"},
      {"[1,", w + "teeth: JSON truncated"},
      {"[1,]", w + "teeth: bad JSON number"},
      {"[1 2]", w + "teeth: malformed JSON array"},
      {"[1", w + "teeth: malformed JSON array"},
      {R"({"a":1 "b":2})", w + "teeth: malformed JSON object"},
      {R"({"a":1)", w + "teeth: malformed JSON object"},
      {"\f1", w + "teeth: bad JSON number"},
      {"\v{}", w + "teeth: bad JSON number"},
      {"tru", w + "teeth: bad JSON number"},
      {"-", w + "teeth: bad JSON number"},
      // Looser shapes this reader refuses rather than reads as some other key.
      {R"({a":1})", w + "teeth: malformed JSON object"},
      {R"({"a" 1})", w + "teeth: malformed JSON object"},
      {R"({"a":1,})", w + "teeth: malformed JSON object"},
      {R"("open)", w + "teeth: JSON truncated"},
      {R"(["a\)", w + "teeth: JSON truncated"},
      // Nesting is bounded, so a document of brackets cannot exhaust the stack.
      {std::string(100000, '['), w + "teeth: JSON nested too deeply"},
      {std::string(le::tessera::json::kMaxDepth + 1, '['), w + "teeth: JSON nested too deeply"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown([&] { parseJson(c.text, "doc"); }), c.msg) << hex(c.text);

  // The deepest accepted document still reads.
  const int d = le::tessera::json::kMaxDepth;
  EXPECT_EQ(parseJson(std::string(d, '[') + std::string(d, ']'), "deep").kind, Kind::Array);
}

TEST(MemberJson, LookupsAndTheirMessages) {
  const JVal v = parseJson(R"({"a": "1", "n": 2.5, "o": {"k": null}})", "doc");
  EXPECT_EQ(thrown([&] { reqNum(v, "a", "side.json"); }), "teeth: side.json lacks numeric 'a'");
  EXPECT_EQ(thrown([&] { reqNum(v, "zz", "side.json"); }), "teeth: side.json lacks numeric 'zz'");
  EXPECT_EQ(reqNum(v, "n", "x"), 2.5);
  EXPECT_EQ(optStr(v, "a", "fb"), "1");
  EXPECT_EQ(optStr(v, "n", "fb"), "fb");
  EXPECT_EQ(optStr(v, "absent", "fb"), "fb");
  EXPECT_EQ(v.req("o").req("k").kind, Kind::Null);
  EXPECT_EQ(thrown([&] { v.req("o").req("missing"); }), "teeth: member JSON lacks key 'missing'");
  // req on a value that is not an object.
  EXPECT_EQ(thrown([&] { v.req("n").req("x"); }), "teeth: member JSON lacks key 'x'");
  EXPECT_EQ(optStr(v.req("n"), "x", "fb"), "fb");
}

TEST(MemberJson, NeverReadsPastTheGivenBytes) {
  // Each parse sees only a prefix; the bytes after it would change the answer
  // if they were read. (Heap copies of exact size let ASan see any overread.)
  const std::string doc = "[123456, \"abc\", true]";
  auto prefix = [&](size_t n) {
    std::vector<char> b(doc.begin(), doc.begin() + n);
    JParser p(b.data(), b.data() + b.size());
    return p.val();
  };
  EXPECT_EQ(thrown([&] { prefix(3); }), "teeth: malformed JSON array");
  EXPECT_EQ(thrown([&] { prefix(12); }), "teeth: JSON truncated");
  EXPECT_EQ(thrown([&] { prefix(18); }), "teeth: bad JSON number");
  std::vector<char> num(doc.begin() + 1, doc.begin() + 3);
  EXPECT_EQ(JParser(num.data(), num.data() + num.size()).val().num, 12);
}

}  // namespace
