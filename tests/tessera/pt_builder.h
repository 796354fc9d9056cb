// Hand-built PyTorch-style checkpoints for the head-weights tests: a stored
// ZIP writer and the pickle pieces a state_dict uses, laid out the way
// torch.save writes them, so one piece at a time can be broken.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace le::test::pt {

inline std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

struct ZipMember {
  std::string name;
  std::string bytes;
  unsigned method = 0;  // 0 stored; anything else is only written into the headers
};

// Local headers and data back to back, then the central directory and the
// end record.
inline std::string zip(const std::vector<ZipMember>& members) {
  std::string out, cd;
  for (const ZipMember& m : members) {
    const uint32_t off = static_cast<uint32_t>(out.size());
    const uint32_t n = static_cast<uint32_t>(m.bytes.size());
    out += le32(0x04034b50) + le16(20) + le16(0) + le16(m.method) + le16(0) + le16(0) + le32(0) + le32(n) + le32(n) +
           le16(static_cast<unsigned>(m.name.size())) + le16(0) + m.name + m.bytes;
    cd += le32(0x02014b50) + le16(20) + le16(20) + le16(0) + le16(m.method) + le16(0) + le16(0) + le32(0) + le32(n) +
          le32(n) + le16(static_cast<unsigned>(m.name.size())) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) +
          le32(off) + m.name;
  }
  const uint32_t cdOff = static_cast<uint32_t>(out.size());
  const unsigned count = static_cast<unsigned>(members.size());
  return out + cd + le32(0x06054b50) + le16(0) + le16(0) + le16(count) + le16(count) +
         le32(static_cast<uint32_t>(cd.size())) + le32(cdOff) + le16(0);
}

// ---- pickle pieces ------------------------------------------------------------

inline std::string str(const std::string& s) { return "X" + le32(static_cast<uint32_t>(s.size())) + s; }
inline std::string global(const std::string& mod, const std::string& name) { return "c" + mod + "\n" + name + "\n"; }
inline std::string integer(int32_t v) { return "J" + le32(static_cast<uint32_t>(v)); }

inline std::string ints(const std::vector<int64_t>& v) {
  std::string s = "(";
  for (int64_t x : v) s += integer(static_cast<int32_t>(x));
  return s + "t";
}

// _rebuild_tensor_v2((storage, type, key, "cpu", numel), offset, sizes,
// strides, False, OrderedDict()).
inline std::string tensor(const std::string& key, int64_t offset, const std::vector<int64_t>& sizes,
                          const std::string& storageType = "FloatStorage") {
  std::vector<int64_t> strides(sizes.size(), 1);
  for (size_t i = sizes.size(); i-- > 1;) strides[i - 1] = strides[i] * sizes[i];
  return global("torch._utils", "_rebuild_tensor_v2") + "((" + str("storage") + global("torch", storageType) +
         str(key) + str("cpu") + integer(1000) + "tQ" + integer(static_cast<int32_t>(offset)) + ints(sizes) +
         ints(strides) + "\x89" + global("collections", "OrderedDict") + ")Rt" + "R";
}

// An OrderedDict state_dict of named tensors (pickled values), SETITEMS style.
inline std::string stateDict(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string s = std::string("\x80\x02") + global("collections", "OrderedDict") + ")R(";
  for (const auto& [name, value] : items) s += str(name) + value;
  return s + "u.";
}

struct Shape {
  const char* name;
  std::vector<int64_t> sizes;
};

// The ten tensors of BlendHead(16), in the reader's order.
inline const std::vector<Shape>& headShapes() {
  static const std::vector<Shape> s = {
      {"cand.0.weight", {16, 7, 3, 3}}, {"cand.0.bias", {16}}, {"cand.2.weight", {16, 16, 3, 3}},
      {"cand.2.bias", {16}},            {"cand.4.weight", {1, 16, 3, 3}}, {"cand.4.bias", {1}},
      {"syn.0.weight", {16, 3, 3, 3}},  {"syn.0.bias", {16}}, {"syn.2.weight", {1, 16, 3, 3}},
      {"syn.2.bias", {1}}};
  return s;
}

inline int64_t numel(const std::vector<int64_t>& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// A whole checkpoint: the first `count` head tensors packed one after another
// in storage "0", float k*1000 + i everywhere, archive "ck".
inline std::string headCheckpoint(size_t count = 10) {
  std::vector<std::pair<std::string, std::string>> items;
  std::string data;
  int64_t off = 0;
  for (size_t k = 0; k < count; ++k) {
    const Shape& s = headShapes()[k];
    items.emplace_back(s.name, tensor("0", off, s.sizes));
    for (int64_t i = 0; i < numel(s.sizes); ++i) {
      const float f = static_cast<float>(k * 1000 + i);
      uint32_t bits;
      static_assert(sizeof bits == sizeof f);
      __builtin_memcpy(&bits, &f, 4);
      data += le32(bits);
    }
    off += numel(s.sizes);
  }
  return zip({{"ck/data.pkl", stateDict(items)}, {"ck/data/0", data}, {"ck/version", "3\n"}});
}

}  // namespace le::test::pt
