/*
 * Reads and writes ONNX protobuf bytes directly, with no generated message classes. GsReader::next
 * walks one message field by field and hands back each field's key, varint or payload, plus the
 * raw bytes. Every reader here is a linear scan built on it that returns slices into the caller's
 * buffer, so the buffer must outlive them. The writers append length-delimited fields to byte
 * vectors: inner messages are built in temporaries and then wrapped by putMsg. The rebuild
 * functions copy every field they do not change byte for byte, keeping its order.
 */
#include "le/graph/onnx_wire.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace le {
namespace {

// Protobuf wire types. Groups (3 and 4) and any other value are rejected by GsReader::next.
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5;

// Base-128, low group first; ten bytes at most (the tenth carries bit 63).
uint64_t readVarint(const uint8_t*& p, const uint8_t* end) {
  // Of the tenth byte only bit 0 lands in the result, since the shift is 63; an eleventh byte
  // makes shift reach 70 and throws.
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 70 || p >= end) throw std::runtime_error(kOnnxBadVarint);
    const uint8_t b = *p++;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

float loadFloatLE(const uint8_t* p) {
  // Assembled byte by byte, so the float reads as little-endian whatever the host order and needs
  // no alignment.
  const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return std::bit_cast<float>(u);
}

void putKey(std::vector<uint8_t>& buf, uint32_t field, uint32_t wire) {
  // A key is the field number shifted left three bits and ORed with the wire type: field 7, wire 2
  // gives 58 (0x3a).
  gsPutVarint(buf, uint64_t(field) << 3 | wire);
}

void putMsg(std::vector<uint8_t>& buf, uint32_t field, const std::vector<uint8_t>& msg) {
  gsPutBytes(buf, field, msg.data(), msg.size());
}

// Appends every varint of field `field`, unpacked (wire type 0) or packed (2).
void readRepeatedVarints(GsSlice msg, uint32_t field, std::vector<int64_t>& out) {
  GsReader r(msg);
  GsField f;
  while (r.next(f)) {
    if (f.number != field) continue;
    if (f.wire == kVarint) {
      out.push_back(int64_t(f.varint));
    } else if (f.wire == kLen) {
      // Packed form: the payload is a run of varints with no keys between them, so it is read
      // until its end.
      const uint8_t* p = f.payload.data;
      const uint8_t* end = p + f.payload.size;
      while (p < end) out.push_back(int64_t(readVarint(p, end)));
    }
  }
}

}  // namespace

bool GsReader::next(GsField& f) {
  if (pos >= end) return false;
  // start is kept so f.raw can span key, length prefix and payload, which lets callers copy a
  // field unchanged.
  const uint8_t* start = pos;
  const uint64_t key = readVarint(pos, end);
  f.number = uint32_t(key >> 3);
  f.wire = uint32_t(key & 7);
  // Cleared on each call so a field's varint or payload never carries over from the previous
  // field.
  f.varint = 0;
  f.payload = GsSlice();
  size_t len = 0;
  switch (f.wire) {
    case kVarint:
      f.varint = readVarint(pos, end);
      break;
    case kFixed64:
      len = 8;
      break;
    case kFixed32:
      len = 4;
      break;
    case kLen: {
      const uint64_t n = readVarint(pos, end);
      // Checked before the size_t cast so a huge declared length cannot wrap and pass the later
      // bounds test.
      if (n > uint64_t(end - pos)) throw std::runtime_error(kOnnxTruncated);
      len = size_t(n);
      break;
    }
    default:
      throw std::runtime_error(kOnnxBadWireType);
  }
  if (f.wire != kVarint) {
    // Fixed64 and fixed32 fields reach here with len 8 or 4; this also catches a fixed field cut
    // off at the end of the buffer.
    if (len > size_t(end - pos)) throw std::runtime_error(kOnnxTruncated);
    f.payload = GsSlice(pos, len);
    pos += len;
  }
  f.raw = GsSlice(start, size_t(pos - start));
  return true;
}

// ---- readers ------------------------------------------------------------------

GsSlice gsFirstMsg(GsSlice msg, uint32_t field) {
  GsReader r(msg);
  GsField f;
  while (r.next(f))
    if (f.number == field && f.wire == kLen) return f.payload;
  return GsSlice();
}

// ModelProto.graph is field 7; with several graph fields this sees only the first (see
// gsMergedGraphs).
GsSlice gsGraphOf(GsSlice model) { return gsFirstMsg(model, 7); }

// Protobuf merges repeated occurrences of a message field, so concatenating the graph payloads
// gives the merged GraphProto. The result is written once, where the first graph field stood. With
// fewer than two graph fields the model slice comes back as it is and merged is not touched;
// otherwise the returned slice views merged.
GsSlice gsMergedGraphs(GsSlice model, std::vector<uint8_t>& merged) {
  size_t graphs = 0, bytes = 0;
  GsReader r(model);
  GsField f;
  while (r.next(f))
    if (f.number == 7 && f.wire == kLen) ++graphs, bytes += f.payload.size;
  if (graphs < 2) return model;
  std::vector<uint8_t> graph;
  graph.reserve(bytes);
  for (r = GsReader(model); r.next(f);)
    if (f.number == 7 && f.wire == kLen) graph.insert(graph.end(), f.payload.data, f.payload.data + f.payload.size);
  std::vector<uint8_t> out;
  out.reserve(model.size + 16);
  bool written = false;
  r = GsReader(model);
  while (r.next(f)) {
    if (f.number != 7 || f.wire != kLen) {
      gsPutRaw(out, f.raw);
    } else if (!written) {
      gsPutBytes(out, 7, graph.data(), graph.size());
      written = true;
    }
  }
  merged.swap(out);
  return GsSlice(merged);
}

std::string gsFirstStr(GsSlice msg, uint32_t field) { return gsFirstMsg(msg, field).str(); }

void gsAllStr(GsSlice msg, uint32_t field, std::vector<std::string>& out) {
  GsReader r(msg);
  GsField f;
  while (r.next(f))
    if (f.number == field && f.wire == kLen) out.push_back(f.payload.str());
}

void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes, std::unordered_set<std::string>& initializerNames,
                 std::unordered_set<std::string>& inputNames) {
  nodes.clear();
  initializerNames.clear();
  inputNames.clear();
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    // NodeProto (1), initializer TensorProto (5) and input ValueInfoProto (11) are all
    // length-delimited, so other wire types cannot be any of them.
    if (f.wire != kLen) continue;
    if (f.number == 1) {
      GsNodeInfo n;
      n.body = f.payload;
      n.raw = f.raw;
      bool haveOp = false, haveDomain = false, haveName = false;
      GsReader nr(f.payload);
      GsField nf;
      while (nr.next(nf)) {
        if (nf.wire != kLen) continue;
        switch (nf.number) {
          case 1: n.inputs.push_back(nf.payload.str()); break;
          case 2: n.outputs.push_back(nf.payload.str()); break;
          // For singular string fields the first occurrence wins here; protobuf parsers take the
          // last, so the two disagree only when a field is repeated.
          case 3: if (!haveName) n.name = nf.payload.str(), haveName = true; break;
          case 4: if (!haveOp) n.opType = nf.payload.str(), haveOp = true; break;
          case 7: if (!haveDomain) n.domain = nf.payload.str(), haveDomain = true; break;
          default: break;
        }
      }
      nodes.push_back(std::move(n));
    } else if (f.number == 5) {
      // TensorProto.name is field 8; the ValueInfoProto name of an input is field 1.
      initializerNames.insert(gsFirstStr(f.payload, 8));
    } else if (f.number == 11) {
      inputNames.insert(gsFirstStr(f.payload, 1));
    }
  }
}

void gsForEachNode(GsSlice model, const std::function<bool(GsSlice node)>& fn) {
  GsReader top(model);
  GsField g;
  while (top.next(g)) {
    if (g.number != 7 || g.wire != kLen) continue;
    GsReader r(g.payload);
    GsField f;
    while (r.next(f))
      if (f.number == 1 && f.wire == kLen && !fn(f.payload)) return;
  }
}

GsSlice gsAttr(GsSlice node, const char* name) {
  const size_t len = std::strlen(name);
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.number != 5 || f.wire != kLen) continue;
    const GsSlice n = gsFirstMsg(f.payload, 1);
    // The len == 0 test keeps memcmp away from a possibly null pointer when looking for an empty
    // name.
    if (n.size == len && (len == 0 || std::memcmp(n.data, name, len) == 0)) return f.payload;
  }
  return GsSlice();
}

bool gsAttrInt(GsSlice attr, int64_t& v) {
  GsReader r(attr);
  GsField f;
  while (r.next(f))
    if (f.number == 3 && f.wire == kVarint) return v = int64_t(f.varint), true;
  return false;
}

bool gsAttrStr(GsSlice attr, std::string& s) {
  GsReader r(attr);
  GsField f;
  while (r.next(f))
    if (f.number == 4 && f.wire == kLen) return s = f.payload.str(), true;
  return false;
}

bool gsHasOpsetImport(GsSlice model, const char* domain) {
  GsReader r(model);
  GsField f;
  while (r.next(f))
    if (f.number == 8 && f.wire == kLen && gsFirstStr(f.payload, 1) == domain) return true;
  return false;
}

GsSlice hcPayload(GsSlice msg) {
  GsReader r(msg);
  GsField f;
  // Looks only at the first field of msg; when it is not length-delimited the slice is empty.
  if (r.next(f) && f.wire == kLen) return f.payload;
  return GsSlice();
}

GsSlice hcConstValue(GsSlice node) {
  // Only nodes whose op_type is "Constant" qualify. The first attribute carrying a tensor
  // (AttributeProto.t, field 5) is returned, whatever its name.
  if (gsFirstStr(node, 4) != "Constant") return GsSlice();
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.number != 5 || f.wire != kLen) continue;
    const GsSlice t = gsFirstMsg(f.payload, 5);
    if (!t.empty()) return t;
  }
  return GsSlice();
}

bool hcTensorFloats(GsSlice tensor, std::vector<float>& out) {
  out.clear();
  uint64_t dataType = 0;
  bool haveRaw = false;
  GsSlice raw;
  GsReader r(tensor);
  GsField f;
  while (r.next(f)) {
    if (f.number == 2 && f.wire == kVarint) dataType = f.varint;
    if (f.number == 9 && f.wire == kLen && !haveRaw) raw = f.payload, haveRaw = true;
  }
  // Only TensorProto data type 1 (FLOAT) is decoded; any other type, or none stated, returns
  // false.
  if (dataType != 1) return false;
  // raw_data takes precedence over float_data. Trailing bytes beyond a multiple of four are
  // ignored, so 10 raw bytes give two floats.
  if (haveRaw) {
    if (raw.size < 4) return false;
    out.reserve(raw.size / 4);
    for (size_t i = 0; i + 4 <= raw.size; i += 4) out.push_back(loadFloatLE(raw.data + i));
    return true;
  }
  r = GsReader(tensor);
  while (r.next(f)) {
    if (f.number != 4) continue;
    if (f.wire == kFixed32) {
      // For a fixed32 field GsReader::next has already set a 4-byte payload.
      out.push_back(loadFloatLE(f.payload.data));
    } else if (f.wire == kLen) {
      for (size_t i = 0; i + 4 <= f.payload.size; i += 4) out.push_back(loadFloatLE(f.payload.data + i));
    }
  }
  // With no raw_data, at least one float_data value must be present.
  return !out.empty();
}

void hcTensorDims(GsSlice tensor, std::vector<int64_t>& out) {
  out.clear();
  readRepeatedVarints(tensor, 1, out);
}

HcAttrs hcReadAttrs(GsSlice node) {
  HcAttrs a;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.number != 5 || f.wire != kLen) continue;
    const GsSlice attr = f.payload;
    const std::string name = gsFirstStr(attr, 1);
    if (name == "mode") {
      gsAttrStr(attr, a.mode);
    } else if (name == "coordinate_transformation_mode") {
      gsAttrStr(attr, a.coordinateTransformationMode);
    } else if (name == "keep_aspect_ratio_policy") {
      gsAttrStr(attr, a.keepAspectRatioPolicy);
    } else if (name == "exclude_outside") {
      gsAttrInt(attr, a.excludeOutside);
    } else if (name == "antialias") {
      gsAttrInt(attr, a.antialias);
    } else if (name == "axes") {
      // Cleared first, so a repeated "axes" attribute leaves only its own values.
      a.axes.clear();
      readRepeatedVarints(attr, 8, a.axes);
    } else if (name == "cubic_coeff_a") {
      GsReader ar(attr);
      GsField af;
      while (ar.next(af))
        if (af.number == 2 && af.wire == kFixed32) {
          a.cubicCoeffA = loadFloatLE(af.payload.data);
          break;
        }
    }
  }
  return a;
}

// ---- writers ------------------------------------------------------------------

void gsPutVarint(std::vector<uint8_t>& buf, uint64_t v) {
  // Seven bits at a time, low group first, with the high bit marking that more follow: 300 becomes
  // 0xac 0x02.
  while (v >= 0x80) {
    buf.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  buf.push_back(uint8_t(v));
}

void gsPutBytes(std::vector<uint8_t>& buf, uint32_t field, const void* data, size_t len) {
  putKey(buf, field, kLen);
  gsPutVarint(buf, len);
  const auto* p = static_cast<const uint8_t*>(data);
  buf.insert(buf.end(), p, p + len);
}

void gsPutStr(std::vector<uint8_t>& buf, uint32_t field, const std::string& s) {
  gsPutBytes(buf, field, s.data(), s.size());
}

void gsPutVarintField(std::vector<uint8_t>& buf, uint32_t field, uint64_t v) {
  putKey(buf, field, kVarint);
  gsPutVarint(buf, v);
}

void gsPutRaw(std::vector<uint8_t>& buf, GsSlice s) {
  // Skips the insert for an empty slice, whose data pointer may be null.
  if (s.size) buf.insert(buf.end(), s.data, s.data + s.size);
}

void gsPutTensorValueInfo(std::vector<uint8_t>& graphBuf, uint32_t field, const std::string& name, const int64_t* dims,
                          size_t n) {
  std::vector<uint8_t> shape, dim;
  for (size_t i = 0; i < n; ++i) {
    dim.clear();
    // A dimension of 0 or below is written as a symbolic dim_param named after its position, so
    // dimension 0 reads "le_hoist_d0".
    if (dims[i] > 0)
      gsPutVarintField(dim, 1, uint64_t(dims[i]));
    else
      gsPutStr(dim, 2, "le_hoist_d" + std::to_string(unsigned(i)));
    putMsg(shape, 1, dim);
  }
  std::vector<uint8_t> tensorType;
  gsPutVarintField(tensorType, 1, 1);  // FLOAT
  putMsg(tensorType, 2, shape);
  std::vector<uint8_t> type;
  putMsg(type, 1, tensorType);
  std::vector<uint8_t> vi;
  gsPutStr(vi, 1, name);
  putMsg(vi, 2, type);
  putMsg(graphBuf, field, vi);
}

void gsPutOpsetImport(std::vector<uint8_t>& modelBuf, const char* domain, int64_t version) {
  std::vector<uint8_t> opset;
  gsPutStr(opset, 1, domain);
  gsPutVarintField(opset, 2, uint64_t(version));
  putMsg(modelBuf, 8, opset);
}

void gsPutRetypedNode(std::vector<uint8_t>& graphBuf, GsSlice node, const char* opType, const char* domain,
                      bool keepAttributes) {
  std::vector<uint8_t> body;
  body.reserve(node.size + 64);
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    // Every existing op_type (4) and domain (7) is dropped, and attributes (5) too unless kept,
    // before the new ones are written at the end.
    if (f.number == 4 || f.number == 7 || (f.number == 5 && !keepAttributes)) continue;
    gsPutRaw(body, f.raw);
  }
  gsPutStr(body, 4, opType);
  // A null or empty domain writes no domain field, which leaves the node in the default ONNX
  // domain.
  if (domain && *domain) gsPutStr(body, 7, domain);
  putMsg(graphBuf, 1, body);
}

void hcAttrI(std::vector<uint8_t>& buf, const std::string& name, int64_t v) {
  std::vector<uint8_t> a;
  gsPutStr(a, 1, name);
  gsPutVarintField(a, 3, uint64_t(v));
  gsPutVarintField(a, 20, 2);  // INT
  putMsg(buf, 5, a);
}

void hcAttrIs(std::vector<uint8_t>& buf, const std::string& name, const int64_t* values, size_t n) {
  std::vector<uint8_t> a;
  gsPutStr(a, 1, name);
  for (size_t i = 0; i < n; ++i) gsPutVarintField(a, 8, uint64_t(values[i]));
  gsPutVarintField(a, 20, 7);  // INTS
  putMsg(buf, 5, a);
}

void hcAttrS(std::vector<uint8_t>& buf, const std::string& value) {
  std::vector<uint8_t> a;
  // The attribute is always named "mode"; only its string value varies.
  gsPutStr(a, 1, "mode");
  gsPutStr(a, 4, value);
  gsPutVarintField(a, 20, 3);  // STRING
  putMsg(buf, 5, a);
}

void hcNode(std::vector<uint8_t>& graphBuf, const std::string& opType, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attrBytes) {
  std::vector<uint8_t> n;
  for (const auto& in : inputs) gsPutStr(n, 1, in);
  gsPutStr(n, 2, output);
  gsPutStr(n, 3, name);
  gsPutStr(n, 4, opType);
  n.insert(n.end(), attrBytes.begin(), attrBytes.end());
  putMsg(graphBuf, 1, n);
}

void hcInit(std::vector<uint8_t>& graphBuf, const std::string& name, int32_t dataType, const std::vector<int64_t>& dims,
            const void* raw, size_t rawLen) {
  std::vector<uint8_t> t;
  t.reserve(rawLen + name.size() + 16 + 11 * dims.size());
  for (int64_t d : dims) gsPutVarintField(t, 1, uint64_t(d));
  // Dims go first, then data type, name and raw_data, each as its TensorProto field.
  gsPutVarintField(t, 2, uint64_t(int64_t(dataType)));
  gsPutStr(t, 8, name);
  gsPutBytes(t, 9, raw, rawLen);
  putMsg(graphBuf, 5, t);
}

// ---- rebuilds -------------------------------------------------------------------

void gsEditGraphs(GsSlice model, std::vector<uint8_t>& out,
                  const std::function<void(GsSlice graph, std::vector<uint8_t>& graphOut)>& rebuildGraph) {
  // Built aside and swapped in: model may be a view of out, and a throw must leave out whole.
  std::vector<uint8_t> result;
  result.reserve(model.size + 256);
  std::vector<uint8_t> graph;
  GsReader r(model);
  GsField f;
  while (r.next(f)) {
    if (f.number == 7 && f.wire == kLen) {
      graph.clear();
      graph.reserve(f.payload.size + 256);
      rebuildGraph(f.payload, graph);
      putMsg(result, 7, graph);
    } else {
      // Every top-level field other than a graph is copied unchanged and in place.
      gsPutRaw(result, f.raw);
    }
  }
  out.swap(result);
}

void gsRebuild(GsSlice model, const GsGraphEdit& edit, std::vector<uint8_t>& out) {
  // A new value is appended only when it has both a name and a target graph field.
  const bool appendValue = !edit.newValueName.empty() && edit.newValueField != 0;
  gsEditGraphs(model, out, [&](GsSlice graph, std::vector<uint8_t>& g) {
    // Declared inside the callback, so the node index starts at 0 again in each graph field and
    // edit.drop is indexed per graph.
    size_t node = 0;
    GsReader r(graph);
    GsField f;
    while (r.next(f)) {
      if (f.wire == kLen) {
        if (f.number == 1) {
          const size_t k = node++;
          if (k < edit.drop.size() && edit.drop[k]) continue;
        } else if (f.number == 11 && (edit.keepOnlyPrgbInput || edit.dropPrgbInput)) {
          const bool prgb = gsFirstStr(f.payload, 1) == "P_rgb";
          // keepOnlyPrgbInput keeps just the P_rgb inputs, or none when dropPrgbInput is also set;
          // dropPrgbInput alone removes only P_rgb.
          if (edit.keepOnlyPrgbInput ? (!prgb || edit.dropPrgbInput) : prgb) continue;
        } else if (f.number == 12 && edit.dropOutputs) {
          continue;
        } else if (f.number == 13 && appendValue && gsFirstStr(f.payload, 1) == edit.newValueName) {
          continue;
        }
      }
      gsPutRaw(g, f.raw);
    }
    if (appendValue)
      gsPutTensorValueInfo(g, edit.newValueField, edit.newValueName, edit.newValueDims.data(),
                           edit.newValueDims.size());
  });
}

}  // namespace le
