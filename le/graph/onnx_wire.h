// Reading and rewriting ONNX model bytes without a protobuf library.
//
// The load-time rewrites never build an object model of the graph: they walk the
// Protocol Buffers wire format of the ModelProto with a forward-only field
// reader, and rebuild the bytes by copying every untouched field as its raw span
// while dropping, replacing and appending whole fields. Nothing that is not
// edited is ever re-encoded, so opset imports, metadata and the (large)
// initializers come out byte for byte as they went in.
//
// Every reader takes GsSlice views into a buffer that must outlive them.
// Malformed bytes throw std::runtime_error ("onnx: bad varint", "onnx:
// truncated", "onnx: bad wire type"); lookups that find nothing return empty
// values and never throw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace le {

// The wire errors, verbatim.
inline constexpr const char* kOnnxBadVarint = "onnx: bad varint";
inline constexpr const char* kOnnxTruncated = "onnx: truncated";
inline constexpr const char* kOnnxBadWireType = "onnx: bad wire type";

// A non-owning view of bytes. Empty means "absent".
struct GsSlice {
  const uint8_t* data = nullptr;
  size_t size = 0;

  GsSlice() = default;
  GsSlice(const uint8_t* d, size_t n) : data(d), size(n) {}
  GsSlice(const std::vector<uint8_t>& v) : data(v.data()), size(v.size()) {}  // NOLINT: views convert
  bool empty() const { return size == 0; }
  std::string str() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

// One decoded field. payload holds the bytes of a length-delimited field (wire
// type 2), and also the fixed bytes of wire types 1 and 5; raw spans the whole
// field from its key to its end and is what a rebuild copies.
struct GsField {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;
  GsSlice payload;
  GsSlice raw;
};

// Forward-only field reader over one message's bytes.
struct GsReader {
  const uint8_t* pos = nullptr;
  const uint8_t* end = nullptr;

  GsReader() = default;
  explicit GsReader(GsSlice s) : pos(s.data), end(s.data + s.size) {}
  // Decodes the next field and advances; false at the end. Throws on malformed bytes.
  bool next(GsField& f);
};

// One NodeProto of a graph, in graph order.
struct GsNodeInfo {
  std::string opType;
  std::string domain;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  GsSlice body;  // the NodeProto bytes
  GsSlice raw;   // the whole GraphProto field (key, length, body)
};

// What gsRebuild changes; a default-constructed edit changes nothing.
struct GsGraphEdit {
  std::vector<uint8_t> drop;       // per node position: non-zero drops it; positions past the end are kept
  bool dropPrgbInput = false;      // drop the graph input "P_rgb"
  bool keepOnlyPrgbInput = false;  // drop every other graph input
  bool dropOutputs = false;        // drop every graph output
  std::string newValueName;        // a float tensor value info to append ...
  std::vector<int64_t> newValueDims;
  uint32_t newValueField = 0;      // ... as graph input (11) or output (12); 0 = none
};

// The attributes of a Resize node that the cubic rewrite looks at.
struct HcAttrs {
  std::string mode;
  std::string coordinateTransformationMode;
  std::string keepAspectRatioPolicy;
  float cubicCoeffA = -0.75f;
  int64_t excludeOutside = 0;
  int64_t antialias = 0;
  std::vector<int64_t> axes;
};

// ---- readers ------------------------------------------------------------------

// The payload of the first ModelProto field 7 (graph); empty when none.
GsSlice gsGraphOf(GsSlice model);
// The model with one graph field. A file may carry its graph in several field-7
// entries, which the runtime merges (their fields concatenate: nodes, inputs,
// initializers in order); a rewrite that indexes nodes must see that one list.
// Returns model itself when it has at most one graph field, otherwise `merged`,
// rebuilt with the concatenated graph in the first one's place.
GsSlice gsMergedGraphs(GsSlice model, std::vector<uint8_t>& merged);
// The first length-delimited field `field` of msg as a string; empty when none.
std::string gsFirstStr(GsSlice msg, uint32_t field);
// Appends every length-delimited field `field` of msg, in order.
void gsAllStr(GsSlice msg, uint32_t field, std::vector<std::string>& out);
// The payload of the first length-delimited field `field`; empty when none.
GsSlice gsFirstMsg(GsSlice msg, uint32_t field);
// Nodes in order, the initializer names and the graph-input names of a GraphProto.
void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes, std::unordered_set<std::string>& initializerNames,
                 std::unordered_set<std::string>& inputNames);
// Calls fn with every NodeProto of every graph field of the model (the runtime
// merges repeated graph fields), in order, until fn returns false.
void gsForEachNode(GsSlice model, const std::function<bool(GsSlice node)>& fn);
// The first AttributeProto of a NodeProto whose name is `name`; empty when none.
GsSlice gsAttr(GsSlice node, const char* name);
// Integer (field i) and string (field s) values of an AttributeProto; false when absent.
bool gsAttrInt(GsSlice attr, int64_t& v);
bool gsAttrStr(GsSlice attr, std::string& s);
// True when any ModelProto opset import (field 8) names `domain`.
bool gsHasOpsetImport(GsSlice model, const char* domain);

// The payload of the message's first field when it is length-delimited.
GsSlice hcPayload(GsSlice msg);
// A Constant node's TensorProto: the payload of its attribute carrying t; empty when none.
GsSlice hcConstValue(GsSlice node);
// FLOAT tensors only: raw_data (little-endian) wins over float_data (packed or not).
// True when at least one value was read.
bool hcTensorFloats(GsSlice tensor, std::vector<float>& out);
// The dims, packed or unpacked.
void hcTensorDims(GsSlice tensor, std::vector<int64_t>& out);
HcAttrs hcReadAttrs(GsSlice node);

// ---- writers (append to buf) ------------------------------------------------------

void gsPutVarint(std::vector<uint8_t>& buf, uint64_t v);
void gsPutBytes(std::vector<uint8_t>& buf, uint32_t field, const void* data, size_t len);
void gsPutStr(std::vector<uint8_t>& buf, uint32_t field, const std::string& s);
void gsPutVarintField(std::vector<uint8_t>& buf, uint32_t field, uint64_t v);
void gsPutRaw(std::vector<uint8_t>& buf, GsSlice s);
// ValueInfoProto of a float tensor, appended as GraphProto field `field`. A dimension
// that is not positive becomes the symbolic "le_hoist_d" + its index.
void gsPutTensorValueInfo(std::vector<uint8_t>& graphBuf, uint32_t field, const std::string& name, const int64_t* dims,
                          size_t n);
// ModelProto opset import {domain, version}, appended as field 8.
void gsPutOpsetImport(std::vector<uint8_t>& modelBuf, const char* domain, int64_t version);
// Re-encodes a NodeProto as GraphProto field 1 with a new op type and domain
// (empty domain: none); every other field is copied verbatim in its order, the
// attributes only when keepAttributes.
void gsPutRetypedNode(std::vector<uint8_t>& graphBuf, GsSlice node, const char* opType, const char* domain,
                      bool keepAttributes);

// AttributeProtos appended as NodeProto field 5.
void hcAttrI(std::vector<uint8_t>& buf, const std::string& name, int64_t v);
void hcAttrIs(std::vector<uint8_t>& buf, const std::string& name, const int64_t* values, size_t n);
void hcAttrS(std::vector<uint8_t>& buf, const std::string& value);  // the attribute "mode"
// A standard-domain NodeProto appended as GraphProto field 1.
void hcNode(std::vector<uint8_t>& graphBuf, const std::string& opType, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attrBytes);
// A TensorProto with raw_data appended as GraphProto field 5.
void hcInit(std::vector<uint8_t>& graphBuf, const std::string& name, int32_t dataType, const std::vector<int64_t>& dims,
            const void* raw, size_t rawLen);

// ---- rebuilds ---------------------------------------------------------------------

// Copies the model's top-level fields raw, in order, except that every graph
// (field 7) is handed to rebuildGraph and written back in place with its new
// length. out is replaced.
void gsEditGraphs(GsSlice model, std::vector<uint8_t>& out,
                  const std::function<void(GsSlice graph, std::vector<uint8_t>& graphOut)>& rebuildGraph);
// The rebuild of GsGraphEdit; an empty edit reproduces the model byte for byte.
void gsRebuild(GsSlice model, const GsGraphEdit& edit, std::vector<uint8_t>& out);

}  // namespace le
