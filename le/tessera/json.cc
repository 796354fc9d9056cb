#include "le/tessera/json.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdexcept>

namespace le::tessera::json {

namespace {

[[noreturn]] void fail(const char* msg) { throw std::runtime_error(msg); }

locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool isWs(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Bytes strtod may take as part of a number: digits, sign, point, exponent
// and hex letters, "inf"/"nan" and the "nan(chars)" payload. Copying just this
// run gives a terminated string on which strtod stops exactly where it would
// on the original; leading whitespace is not in the set, so "\f1" reads no
// number (strtod alone would skip the form feed).
bool numberByte(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.' || c == '(' || c == ')' || c == '_';
}

bool literal(const char* p, const char* e, const char* word) {
  const size_t n = std::strlen(word);
  return static_cast<size_t>(e - p) >= n && std::memcmp(p, word, n) == 0;
}

// Keeps the nesting count honest on every way out of objv/arrv.
class DepthGuard {
 public:
  explicit DepthGuard(int& d) : d_(d) {
    if (++d_ > kMaxDepth) {
      --d_;
      fail("teeth: JSON nested too deeply");
    }
  }
  ~DepthGuard() { --d_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& d_;
};

}  // namespace

const JVal* JVal::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [k, v] : obj)
    if (k == key) return &v;
  return nullptr;
}

const JVal& JVal::req(std::string_view key) const {
  if (const JVal* v = find(key)) return *v;
  throw std::runtime_error("teeth: member JSON lacks key '" + std::string(key) + "'");
}

void JParser::ws() {
  while (p_ < e_ && isWs(*p_)) ++p_;
}

JVal JParser::val() {
  ws();
  if (p_ >= e_) fail("teeth: JSON truncated");
  JVal v;
  switch (*p_) {
    case '{':
      return objv();
    case '[':
      return arrv();
    case '"':
      v.kind = Kind::String;
      v.str = strv();
      return v;
    default:
      break;
  }
  if (literal(p_, e_, "true")) {
    v.kind = Kind::Bool;
    v.b = true;
    p_ += 4;
    return v;
  }
  if (literal(p_, e_, "false")) {
    v.kind = Kind::Bool;
    p_ += 5;
    return v;
  }
  if (literal(p_, e_, "null")) {
    p_ += 4;
    return v;
  }
  const char* run = p_;
  while (run < e_ && numberByte(*run)) ++run;
  const std::string text(p_, run);
  char* stop = nullptr;
  const locale_t loc = cLocale();
  const double d = loc ? strtod_l(text.c_str(), &stop, loc) : std::strtod(text.c_str(), &stop);
  if (stop == text.c_str()) fail("teeth: bad JSON number");
  p_ += stop - text.c_str();
  v.kind = Kind::Number;
  v.num = d;
  return v;
}

JVal JParser::objv() {
  DepthGuard depth(depth_);
  JVal v;
  v.kind = Kind::Object;
  ++p_;
  ws();
  if (p_ < e_ && *p_ == '}') {
    ++p_;
    return v;
  }
  for (;;) {
    ws();
    // A key must be a string and be followed by a colon; anything looser is
    // refused rather than read as some other key.
    if (p_ >= e_ || *p_ != '"') fail("teeth: malformed JSON object");
    std::string key = strv();
    ws();
    if (p_ >= e_ || *p_ != ':') fail("teeth: malformed JSON object");
    ++p_;
    JVal member = val();
    v.obj.emplace_back(std::move(key), std::move(member));
    ws();
    if (p_ >= e_) fail("teeth: malformed JSON object");
    const char c = *p_++;
    if (c == '}') return v;
    if (c != ',') fail("teeth: malformed JSON object");
  }
}

JVal JParser::arrv() {
  DepthGuard depth(depth_);
  JVal v;
  v.kind = Kind::Array;
  ++p_;
  ws();
  if (p_ < e_ && *p_ == ']') {
    ++p_;
    return v;
  }
  for (;;) {
    v.arr.push_back(val());
    ws();
    if (p_ >= e_) fail("teeth: malformed JSON array");
    const char c = *p_++;
    if (c == ']') return v;
    if (c != ',') fail("teeth: malformed JSON array");
  }
}

std::string JParser::strv() {
  std::string out;
  ++p_;
  for (;;) {
    // An unterminated string is refused: its text would be everything up to
    // the end of the member, silently.
    if (p_ >= e_) fail("teeth: JSON truncated");
    const char c = *p_++;
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (p_ >= e_) fail("teeth: JSON truncated");
    const char esc = *p_++;
    switch (esc) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        out += '?';
        if (e_ - p_ >= 4) p_ += 4;
        break;
      default: out += esc; break;
    }
  }
}

JVal parseJson(std::string_view text, const std::string& what) {
  try {
    JParser p(text);
    return p.val();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("teeth: " + what + " is not readable JSON: " + e.what());
  }
}

double reqNum(const JVal& obj, std::string_view key, const std::string& what) {
  const JVal* v = obj.find(key);
  if (!v || !v->isNumber()) throw std::runtime_error("teeth: " + what + " lacks numeric '" + std::string(key) + "'");
  return v->num;
}

std::string optStr(const JVal& obj, std::string_view key, const std::string& fallback) {
  const JVal* v = obj.find(key);
  return v && v->isString() ? v->str : fallback;
}

}  // namespace le::tessera::json
