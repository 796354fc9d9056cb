/*
 * Reads a blend head's weights from a PyTorch checkpoint without the PyTorch runtime, refusing
 * anything it does not model with a "teeth: ..." runtime_error. loadHeadPt first lists the stored
 * ZIP members through zipEntries, then runs the data.pkl member through Machine, a pickle
 * interpreter that turns each SETITEM of a string key and a rebuilt tensor into an Entry.
 * takeTensor then finds each expected name among those entries, checks its shape and layout, and
 * copies its floats from the storage member the tensor's key names. Every offset read from the
 * file is checked against the file's or member's size before it is used.
 */
#include "le/tessera/head_weights.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace le::tessera {

namespace {

// Every refusal in this file goes through here, so each error reaches the caller as a
// std::runtime_error.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// ZIP and pickle integers are little-endian; these read them byte by byte, so the result does not
// depend on host byte order or alignment.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ---- ZIP -------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  uint64_t start = 0;  // data offset in the file
  uint64_t size = 0;
};

// The end-of-central-directory record is at least 22 bytes, so the scan starts 22 bytes from the
// end and walks back over any trailing archive comment until it meets the record's signature.
std::vector<ZipEntry> zipEntries(const uint8_t* d, uint64_t size) {
  if (size < 22) fail("teeth: head .pt is not a zip");
  uint64_t eocd = size - 22;
  for (;;) {
    if (rd32(d + eocd) == 0x06054b50u) break;
    if (eocd == 0) fail("teeth: head .pt has no zip EOCD");
    --eocd;
  }
  // Offsets 10 and 16 of the end record hold the total entry count and the central directory's
  // offset.
  const unsigned count = rd16(d + eocd + 10);
  uint64_t at = rd32(d + eocd + 16);
  std::vector<ZipEntry> entries;
  entries.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // Testing at > size first keeps size - at from wrapping below zero; 46 bytes is the fixed part
    // of a central directory header.
    if (at > size || size - at < 46 || rd32(d + at) != 0x02014b50u)
      fail("teeth: head .pt central directory is malformed");
    const uint8_t* h = d + at;
    // Offset 10 is the compression method; only 0, stored, is accepted, so member bytes can be
    // read in place.
    if (rd16(h + 10) != 0)
      fail("teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member");
    const uint64_t nameLen = rd16(h + 28);
    if (size - at - 46 < nameLen) fail("teeth: head .pt central directory is malformed");
    ZipEntry e;
    e.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    // Offset 24 is the uncompressed size and 20 the compressed size; for a stored member the two
    // agree, and a zero at 24 falls back to 20.
    e.size = rd32(h + 24);
    if (e.size == 0) e.size = rd32(h + 20);
    const uint64_t local = rd32(h + 42);
    if (local > size || size - local < 30) fail("teeth: head .pt local header out of range");
    // The data begins after the 30-byte local header plus the local header's own name and extra
    // lengths, which need not match those in the central directory.
    e.start = local + 30 + rd16(d + local + 26) + rd16(d + local + 28);
    if (e.start > size || size - e.start < e.size) fail("teeth: head .pt entry out of range");
    entries.push_back(std::move(e));
    // Steps past this header's name, extra field (offset 30) and comment (offset 32); the next
    // pass rechecks at against size before reading.
    at += 46 + nameLen + rd16(h + 30) + rd16(h + 32);
  }
  return entries;
}

// ---- pickle ----------------------------------------------------------------

enum class PKind : int { None = 0, Int = 1, Bool = 2, Str = 3, Tuple = 4, Global = 5, Storage = 6, Tensor = 7, Dict = 8 };

// Payloads are shared and never changed after construction, so a memo fetch
// copies a handle, not a subtree: a program that fetches one large value over
// and over costs time linear in its length, not in what it would expand to.
struct PVal {
  // Depth 0 marks any non-tuple; a tuple of ints has depth 1, a tuple holding that tuple depth 2.
  PKind kind = PKind::None;
  int64_t i = 0;  // Int, Bool; a Tensor's storage offset
  int depth = 0;  // tuple nesting below this value
  std::shared_ptr<const std::string> text;  // Str, Global, Storage key, Tensor storage key
  std::shared_ptr<const std::vector<PVal>> items;  // Tuple
  std::shared_ptr<const std::vector<int64_t>> sizes;  // Tensor
  std::shared_ptr<const std::vector<int64_t>> strides;  // Tensor
};

// Real state_dicts nest tuples three deep; a program that nests far deeper is
// not one, and refusing it keeps every walk over a value shallow.
constexpr int kMaxNesting = 64;
// A state_dict of ten tensors keeps a few dozen values on the stack and in
// the memo at once. These bounds are far above that and keep a hostile
// program's footprint to a few MB whatever it repeats.
constexpr size_t kMaxStack = size_t{1} << 16;  // values and marks
constexpr size_t kMaxMemo = size_t{1} << 16;   // distinct memo entries

PVal strVal(PKind kind, std::string s) {
  PVal v;
  v.kind = kind;
  v.text = std::make_shared<const std::string>(std::move(s));
  return v;
}

PVal tupleVal(std::vector<PVal> items) {
  PVal v;
  v.kind = PKind::Tuple;
  // A tuple's depth is one more than its deepest item, so it is computed once here rather than by
  // walking the items later.
  for (const PVal& it : items) v.depth = std::max(v.depth, it.depth + 1);
  if (v.depth > kMaxNesting) fail("teeth: head .pt pickle nests tuples too deeply");
  v.items = std::make_shared<const std::vector<PVal>>(std::move(items));
  return v;
}

struct Entry {
  std::shared_ptr<const std::string> name;
  PVal tensor;
};

// Interprets the pickle opcodes a state_dict of float tensors uses; entries_ collects the tensors,
// stack_ and marks_ mirror the unpickler's stack, and memo_ its memo.
class Machine {
 public:
  Machine(const uint8_t* p, uint64_t n) : p_(p), n_(n) {}

  // Returns at the STOP opcode, or with what was collected if the bytes end first.
  std::vector<Entry> run() {
    while (at_ < n_) {
      // Marks count against the bound as well as values, because a run of MARK opcodes alone grows
      // marks_.
      if (stack_.size() + marks_.size() >= kMaxStack)
        fail("teeth: head .pt pickle holds more than " + std::to_string(kMaxStack) +
             " values at once — no state_dict does; refusing it");
      const uint8_t op = p_[at_++];
      switch (op) {
        case '(': marks_.push_back(stack_.size()); break;
        case ')': stack_.push_back(tupleVal({})); break;
        case '.': return std::move(entries_);
        // BININT is a signed 32-bit value, so the cast sign-extends it; BININT1 and BININT2 are
        // unsigned.
        case 'J': pushInt(static_cast<int32_t>(rd32(take(4)))); break;
        case 'K': pushInt(*take(1)); break;
        case 'M': pushInt(rd16(take(2))); break;
        case 'N': stack_.push_back(PVal{}); break;
        // BINPERSID: the persistent id tuple on top becomes a Storage value.
        case 'Q': stack_.push_back(storage(pop())); break;
        case 'R': {
          PVal args = pop();
          PVal callable = pop();
          stack_.push_back(reduce(callable, args));
          break;
        }
        case 'X': {
          const uint32_t len = rd32(take(4));
          const uint8_t* s = take(len);
          stack_.push_back(strVal(PKind::Str, std::string(reinterpret_cast<const char*>(s), len)));
          break;
        }
        case 'b': break;  // the state stays on the stack; nothing here reads it
        // GLOBAL reads module and name as two newline-ended lines and joins them with a space,
        // giving for example "torch._utils _rebuild_tensor_v2", the form reduce and storage
        // compare against.
        case 'c': {
          std::string g = line();
          g += ' ';
          g += line();
          stack_.push_back(strVal(PKind::Global, std::move(g)));
          break;
        }
        // An index below memoSize_ that was never put reads as None rather than failing.
        case 'h': get(*take(1), "teeth: pickle BINGET out of range"); break;
        case 'j': get(rd32(take(4)), "teeth: pickle LONG_BINGET out of range"); break;
        case 'q': put(*take(1)); break;
        case 'r': put(rd32(take(4))); break;
        case 's': {
          PVal value = pop();
          PVal key = pop();
          collect(key, value);
          break;
        }
        // TUPLE gathers every value pushed since the innermost mark into one tuple, replacing the
        // mark and those values.
        case 't': {
          const size_t m = popMark("TUPLE");
          std::vector<PVal> items(std::make_move_iterator(stack_.begin() + m), std::make_move_iterator(stack_.end()));
          stack_.resize(m);
          stack_.push_back(tupleVal(std::move(items)));
          break;
        }
        case 'u': {
          const size_t m = popMark("SETITEMS");
          if ((stack_.size() - m) % 2) fail("teeth: pickle SETITEMS with an odd item count in head .pt");
          // Pairs are collected whatever dict they are set on; Dict values hold no items, so only
          // entries_ keeps what was set.
          for (size_t k = m; k < stack_.size(); k += 2) collect(stack_[k], stack_[k + 1]);
          stack_.resize(m);
          break;
        }
        case '}': {
          PVal v;
          v.kind = PKind::Dict;
          stack_.push_back(v);
          break;
        }
        case 0x80: take(1); break;
        case 0x85:
        case 0x86:
        case 0x87: {
          // TUPLE1 to TUPLE3 are 0x85 to 0x87, so for example 0x86 gives k = 2 values taken from
          // the top.
          const size_t k = op - 0x84u;
          if (above() < k) popBelowMark();
          std::vector<PVal> items(std::make_move_iterator(stack_.end() - k), std::make_move_iterator(stack_.end()));
          stack_.resize(stack_.size() - k);
          stack_.push_back(tupleVal(std::move(items)));
          break;
        }
        case 0x88:
        case 0x89: {
          PVal v;
          v.kind = PKind::Bool;
          v.i = op == 0x88;
          stack_.push_back(v);
          break;
        }
        default: {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", op);
          fail(std::string("teeth: unsupported pickle opcode 0x") + hex + " in head .pt");
        }
      }
    }
    return std::move(entries_);
  }

 private:
  // at_ never exceeds n_, so n_ - at_ cannot wrap and the length check covers any k.
  const uint8_t* take(uint64_t k) {
    if (n_ - at_ < k) fail("teeth: pickle truncated");
    const uint8_t* s = p_ + at_;
    at_ += k;
    return s;
  }

  // Consumes the text up to the newline and the newline itself; a line without one is refused as
  // truncated.
  std::string line() {
    const void* nl = std::memchr(p_ + at_, '\n', n_ - at_);
    if (!nl) fail("teeth: pickle truncated");
    const uint64_t len = static_cast<const uint8_t*>(nl) - (p_ + at_);
    std::string s(reinterpret_cast<const char*>(p_ + at_), len);
    at_ += len + 1;
    return s;
  }

  // Values above the innermost open mark: what may be popped. Python's
  // unpickler keeps each mark's values on a stack of their own, so reaching
  // below a mark is an empty-stack error there too.
  size_t above() const { return stack_.size() - (marks_.empty() ? 0 : marks_.back()); }

  [[noreturn]] void popBelowMark() const {
    if (marks_.empty()) fail("teeth: pickle pops an empty stack in head .pt");
    fail("teeth: pickle pops across a MARK in head .pt");
  }

  PVal pop() {
    if (above() == 0) popBelowMark();
    PVal v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }

  // Returns the stack size recorded by the mark, the index of the first value of its group.
  size_t popMark(const char* op) {
    if (marks_.empty()) fail(std::string("teeth: pickle ") + op + " without a MARK in head .pt");
    const size_t m = marks_.back();
    marks_.pop_back();
    return m;
  }

  void pushInt(int64_t v) {
    PVal p;
    p.kind = PKind::Int;
    p.i = v;
    stack_.push_back(p);
  }

  void get(uint64_t idx, const char* err) {
    if (idx >= memoSize_) fail(err);
    const auto it = memo_.find(idx);
    stack_.push_back(it == memo_.end() ? PVal{} : it->second);
  }

  // The memo behaves as a vector grown to the highest index put (unset slots
  // read as none) but only holds what was put, so one put at index 2^32 - 1
  // costs one entry, not four billion.
  void put(uint64_t idx) {
    // A put with nothing on the stack stores nothing and leaves memoSize_ unchanged.
    if (stack_.empty()) return;
    // Overwriting an existing index is always allowed; only a new index counts against kMaxMemo.
    if (memo_.size() >= kMaxMemo && memo_.find(idx) == memo_.end())
      fail("teeth: head .pt pickle memoises more than " + std::to_string(kMaxMemo) +
           " values — no state_dict does; refusing it");
    memo_[idx] = stack_.back();
    memoSize_ = std::max(memoSize_, idx + 1);
  }

  // Only a string key with a tensor value is kept; any other pair is dropped.
  void collect(const PVal& key, const PVal& value) {
    if (key.kind == PKind::Str && value.kind == PKind::Tensor) entries_.push_back({key.text, value});
  }

  // The persistent id is ("storage", type global, key, ...); only items 0 to 2 are read, and the
  // storage type must be FloatStorage because the floats are later read as 32-bit values.
  static PVal storage(const PVal& pid) {
    if (pid.kind != PKind::Tuple || pid.items->size() < 5 || (*pid.items)[0].kind != PKind::Str ||
        *(*pid.items)[0].text != "storage")
      fail("teeth: unexpected persistent id in head .pt");
    const PVal& type = (*pid.items)[1];
    const PVal& key = (*pid.items)[2];
    if (type.kind != PKind::Global) fail("teeth: unexpected persistent id in head .pt");
    if (*type.text != "torch FloatStorage")
      fail("teeth: head .pt storage is " + *type.text + ", not torch FloatStorage — refusing to reinterpret it");
    if (key.kind != PKind::Str) fail("teeth: unexpected persistent id in head .pt");
    PVal v;
    v.kind = PKind::Storage;
    v.text = key.text;
    return v;
  }

  static PVal reduce(const PVal& callable, const PVal& args) {
    const std::string name = callable.kind == PKind::Global ? *callable.text : std::string("a non-global");
    // _rebuild_tensor_v2's arguments start with storage, storage offset in elements, size tuple
    // and stride tuple; any further arguments are not read.
    if (name == "torch._utils _rebuild_tensor_v2") {
      const char* bad = "teeth: malformed _rebuild_tensor_v2";
      if (args.kind != PKind::Tuple || args.items->size() < 4) fail(bad);
      const std::vector<PVal>& a = *args.items;
      if (a[0].kind != PKind::Storage || a[1].kind != PKind::Int || a[1].i < 0 || a[2].kind != PKind::Tuple ||
          a[3].kind != PKind::Tuple)
        fail(bad);
      auto ints = [&](const PVal& tuple) {
        auto v = std::make_shared<std::vector<int64_t>>();
        v->reserve(tuple.items->size());
        for (const PVal& s : *tuple.items) {
          if (s.kind != PKind::Int) fail(bad);
          v->push_back(s.i);
        }
        return v;
      };
      PVal t;
      t.kind = PKind::Tensor;
      t.text = a[0].text;
      t.i = a[1].i;
      t.sizes = ints(a[2]);
      t.strides = ints(a[3]);
      return t;
    }
    // Calling OrderedDict yields an empty Dict whatever its arguments; its items arrive later
    // through SETITEM or SETITEMS.
    if (name == "collections OrderedDict") {
      PVal d;
      d.kind = PKind::Dict;
      return d;
    }
    fail("teeth: head .pt calls " + name + " — this reader refuses code it does not model");
  }

  const uint8_t* p_;
  uint64_t n_;
  uint64_t at_ = 0;
  std::vector<PVal> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, PVal> memo_;
  uint64_t memoSize_ = 0;
  std::vector<Entry> entries_;
};

// ---- tensors ---------------------------------------------------------------

std::string joinSizes(const std::vector<int64_t>& s) {
  std::string out;
  for (size_t k = 0; k < s.size(); ++k) out += (k ? "," : "") + std::to_string(s[k]);
  return out;
}

// The name must appear exactly once among the entries, with exactly the given shape, or the load
// is refused.
void takeTensor(const char* name, std::vector<int64_t> shape, const std::vector<Entry>& entries,
                const std::vector<ZipEntry>& zip, const uint8_t* file, std::vector<float>& out) {
  const Entry* hit = nullptr;
  size_t count = 0;
  for (const Entry& e : entries)
    if (*e.name == name) {
      if (!hit) hit = &e;
      ++count;
    }
  if (count > 1)
    fail(std::string("teeth: head .pt names '") + name + "' " + std::to_string(count) + " times — ambiguous");
  if (!hit) fail(std::string("teeth: head .pt lacks '") + name + "'");
  if (hit->tensor.kind != PKind::Tensor) fail(std::string("teeth: '") + name + "' is not a tensor");
  const PVal& t = hit->tensor;
  if (*t.sizes != shape)
    fail(std::string("teeth: head '") + name + "' has shape [" + joinSizes(*t.sizes) +
         "] — not the BlendHead(16) arch");
  // The floats are copied in storage order, which is the tensor's order only
  // when it is laid out contiguously (a dimension of one may carry any stride).
  bool contiguous = t.strides->size() == shape.size();
  // Walks dimensions from last to first with step the product of the later sizes; for shape {16,
  // 7, 3, 3} the strides must be {63, 9, 3, 1}.
  for (size_t k = shape.size(), step = 1; contiguous && k-- > 0;) {
    if (shape[k] != 1 && (*t.strides)[k] != static_cast<int64_t>(step)) contiguous = false;
    step *= static_cast<size_t>(shape[k]);
  }
  if (!contiguous)
    fail(std::string("teeth: head '") + name + "' has strides [" + joinSizes(*t.strides) +
         "] — not laid out contiguously; refusing to read it as if it were");
  uint64_t elems = 1;
  // For example {16, 7, 3, 3} gives 16 * 7 * 9 = 1008 floats.
  for (int64_t d : shape) elems *= static_cast<uint64_t>(d);
  const std::string& key = *t.text;
  const ZipEntry* member = nullptr;
  // Storage members are matched by the suffix "/data/" plus the key, so the archive's leading
  // folder name is not checked; the first match is used.
  const std::string tail = "/data/" + key;
  for (const ZipEntry& z : zip)
    if (endsWith(z.name, tail)) {
      member = &z;
      break;
    }
  if (!member) fail("teeth: head storage " + key + " missing");
  const uint64_t offset = static_cast<uint64_t>(t.i);
  // Comparing offset with the float count first keeps the subtraction from wrapping; a 4032-byte
  // member holds 1008 floats, enough at offset 0 for a 1008-float tensor.
  if (offset > member->size / 4 || member->size / 4 - offset < elems) fail("teeth: head storage " + key + " too small");
  out.resize(elems);
  const uint8_t* src = file + member->start + offset * 4;
  for (uint64_t k = 0; k < elems; ++k) {
    // Each float is assembled little-endian and copied by memcpy, which needs no alignment of the
    // source bytes.
    const uint32_t bits = rd32(src + 4 * k);
    std::memcpy(&out[k], &bits, 4);
  }
}

}  // namespace

size_t HeadWeights::params() const {
  return cand0_w.size() + cand0_b.size() + cand2_w.size() + cand2_b.size() + cand4_w.size() + cand4_b.size() +
         syn0_w.size() + syn0_b.size() + syn2_w.size() + syn2_b.size();
}

// Builds the size refusal message, naming the member, its size and kHeadPtMaxBytes.
std::string headPtTooLarge(const std::string& what, uint64_t bytes) {
  return "teeth: " + what + " is " + std::to_string(bytes) + " bytes — a blend head is tens of KB; refusing one over " +
         std::to_string(kHeadPtMaxBytes) + " bytes";
}

HeadWeights loadHeadPt(const uint8_t* data, size_t size) {
  // A null pointer is read as an empty file, which zipEntries then refuses as not a zip.
  if (!data) size = 0;
  if (size > kHeadPtMaxBytes) fail(headPtTooLarge("head .pt", size));
  const std::vector<ZipEntry> zip = zipEntries(data, size);
  const ZipEntry* pkl = nullptr;
  for (const ZipEntry& z : zip)
    if (endsWith(z.name, "/data.pkl")) pkl = &z;
  if (!pkl) fail("teeth: head .pt has no data.pkl");

  const std::vector<Entry> entries = Machine(data + pkl->start, pkl->size).run();
  if (entries.empty()) fail("teeth: head .pt state_dict is empty");

  HeadWeights w;
  takeTensor("cand.0.weight", {16, 7, 3, 3}, entries, zip, data, w.cand0_w);
  takeTensor("cand.0.bias", {16}, entries, zip, data, w.cand0_b);
  takeTensor("cand.2.weight", {16, 16, 3, 3}, entries, zip, data, w.cand2_w);
  takeTensor("cand.2.bias", {16}, entries, zip, data, w.cand2_b);
  takeTensor("cand.4.weight", {1, 16, 3, 3}, entries, zip, data, w.cand4_w);
  takeTensor("cand.4.bias", {1}, entries, zip, data, w.cand4_b);
  // Any one syn name present demands all four, so a partial syn set is refused by takeTensor.
  bool syn = false;
  for (const Entry& e : entries)
    syn = syn || *e.name == "syn.0.weight" || *e.name == "syn.0.bias" || *e.name == "syn.2.weight" ||
          *e.name == "syn.2.bias";
  if (syn) {
    takeTensor("syn.0.weight", {16, 3, 3, 3}, entries, zip, data, w.syn0_w);
    takeTensor("syn.0.bias", {16}, entries, zip, data, w.syn0_b);
    takeTensor("syn.2.weight", {1, 16, 3, 3}, entries, zip, data, w.syn2_w);
    takeTensor("syn.2.bias", {1}, entries, zip, data, w.syn2_b);
  }
  const size_t params = w.params();
  // The cand tensors add to 1008 + 16 + 2304 + 16 + 144 + 1 = 3489 floats; the syn tensors add 432
  // + 16 + 144 + 1 = 593, giving 4082.
  if (params != 4082 && params != 3489)
    fail("teeth: head has " + std::to_string(params) +
         " params, not the 4,082 of BlendHead(16) nor the 3,489 of BlendHead8(16)");
  w.envelope = 12.0f / 255.0f;
  return w;
}

// Reads the whole buffer as one checkpoint; an empty vector is refused as not a zip.
HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes) { return loadHeadPt(bytes.data(), bytes.size()); }

}  // namespace le::tessera
