// The one JSON reader of the teeth borrow: the bank sidecar, the head
// configuration, the manifest's tessera and unified blocks and the lip
// template are all small documents read through it.
//
//   le::tessera::json::JParser p(text);
//   const le::tessera::json::JVal doc = p.val();
//   double canvas = doc.req("pi").req("canvas").num;   // throws naming the key
//
// It is deliberately small: no Unicode decoding ("\uXXXX" reads as one '?'),
// numbers read by strtod in the C locale (so "inf", "nan" and hex floats pass),
// objects kept as ordered member lists with duplicate keys preserved (lookups
// take the first). Failures are std::runtime_error with fixed "teeth: ..."
// texts; a partly built tree is freed on the way out.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace le::tessera::json {

enum class Kind : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// One value; only the field matching `kind` is meaningful, the others stay
// empty, false or 0. Owns its subtree by value.
struct JVal {
  Kind kind = Kind::Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<JVal> arr;
  std::vector<std::pair<std::string, JVal>> obj;

  // Declared here, defined below the class: the member list holds pairs of
  // this type, which only become complete there.
  JVal();
  JVal(const JVal&);
  JVal(JVal&&) noexcept;
  JVal& operator=(const JVal&);
  JVal& operator=(JVal&&) noexcept;
  ~JVal();

  // The first member named `key` (byte for byte). Throws "teeth: member JSON
  // lacks key '<key>'" when there is none or this is not an object.
  const JVal& req(std::string_view key) const;
  // The first member named `key`, or null (also when this is not an object).
  const JVal* find(std::string_view key) const;

  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isNumber() const { return kind == Kind::Number; }
  bool isString() const { return kind == Kind::String; }
};

inline JVal::JVal() = default;
inline JVal::JVal(const JVal&) = default;
inline JVal::JVal(JVal&&) noexcept = default;
inline JVal& JVal::operator=(const JVal&) = default;
inline JVal& JVal::operator=(JVal&&) noexcept = default;
inline JVal::~JVal() = default;

// Objects and arrays nested deeper than this are refused ("teeth: JSON nested
// too deeply"): the reader recurses, and a hostile document of brackets alone
// would otherwise run the stack out.
inline constexpr int kMaxDepth = 200;

// A read position over bytes the caller keeps alive for the parse. The bytes
// need not be NUL-terminated; nothing past `end` is ever read.
class JParser {
 public:
  JParser(const char* begin, const char* end) : p_(begin), e_(end) {}
  explicit JParser(std::string_view text) : p_(text.data()), e_(text.data() + text.size()) {}

  // Skips whitespace (tab, LF, CR, space only) and parses one value; the read
  // position ends just after it.
  JVal val();
  // An object / array whose opening bracket is at the read position.
  JVal objv();
  JVal arrv();
  // A string whose opening quote is at the read position, escapes decoded.
  std::string strv();

  const char* pos() const { return p_; }

 private:
  void ws();
  const char* p_;
  const char* e_;
  int depth_ = 0;
};

// Skips leading whitespace and parses one value; text after it is not looked
// at. Any parse error is rethrown as "teeth: <what> is not readable JSON: " +
// the error's text.
JVal parseJson(std::string_view text, const std::string& what);

// The number of the first member `key` of `obj`; throws "teeth: <what> lacks
// numeric '<key>'" when that member is absent or not a number.
double reqNum(const JVal& obj, std::string_view key, const std::string& what);

// The string of the first member `key` of `obj` when it is a string, else
// `fallback`. Never throws.
std::string optStr(const JVal& obj, std::string_view key, const std::string& fallback);

}  // namespace le::tessera::json
