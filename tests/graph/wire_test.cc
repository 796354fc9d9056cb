/*
 * Tests the protobuf wire layer that the graph code stands on. It covers GsReader's field decoding
 * and its errors, and the varint and field writers. It also covers tensor float and dims reading
 * across ONNX encodings, node and attribute readers, hand-written models loading in ORT, gsRebuild
 * edits, and lookups on missing fields. Bytes are built by hand with ONNX field numbers, so each
 * test pins down the exact encoding the readers accept and the writers produce.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "le/graph/onnx_wire.h"
#include "tests/graph/graph_testing.h"

namespace le {
namespace {

using test::Bytes;

// Reads every field of b and returns the first std::runtime_error message, or an empty string when
// the whole buffer decodes.
std::string errorOf(const Bytes& b) {
  try {
    GsReader r{GsSlice(b)};
    GsField f;
    while (r.next(f)) {
    }
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(OnnxWire, MalformedFieldsThrowTheWireErrors) {
  // A varint has at most 10 bytes; 11 bytes, each with the continuation bit set, overrun that
  // limit.
  const Bytes elevenContinuations(11, 0x80);
  // Key 0x0A is field 1 with wire type 2; the length is a 10-byte varint with every value bit set,
  // far beyond the single byte that follows.
  Bytes hugeLength = {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'x'};
  const struct {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {elevenContinuations, "onnx: bad varint"},
      {{0x80}, "onnx: bad varint"},                       // key runs into the end
      {{0x08, 0x80}, "onnx: bad varint"},                 // value runs into the end
      {{0x0A, 0x03, 'a', 'b'}, "onnx: truncated"},        // length 1 byte past the end
      {hugeLength, "onnx: truncated"},                    // a length no buffer can hold
      {{0x0D, 1, 2, 3}, "onnx: truncated"},               // fixed32
      {{0x09, 1, 2, 3, 4, 5, 6, 7}, "onnx: truncated"},   // fixed64
      {{0x0B}, "onnx: bad wire type"},                    // group start
      {{0x0C}, "onnx: bad wire type"},
      {{0x0E}, "onnx: bad wire type"},
      {{0x0F}, "onnx: bad wire type"},
  };
  // Keys 0x0D and 0x09 are field 1 with wire types 5 and 1, needing 4 and 8 bytes but given 3 and
  // 7; keys 0x0B to 0x0F carry wire types 3, 4, 6 and 7, none of them accepted.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.bytes), c.error) << testing::PrintToString(c.bytes);
  // The same bytes inside a model surface from every reader.
  EXPECT_THROW(gsGraphOf(GsSlice(elevenContinuations)), std::runtime_error);
}

TEST(OnnxWire, FieldsDecodeWithValuesPayloadsAndRawSpans) {
  // These sit on the 7-bit group boundaries: 127 fits one byte, 128 and 300 need two, and any
  // value with bit 63 set, including -1 cast to unsigned, needs ten.
  const uint64_t values[] = {0, 1, 127, 128, 300, uint64_t(1) << 63, std::numeric_limits<uint64_t>::max(),
                             uint64_t(int64_t(-1))};
  const size_t lengths[] = {1, 1, 1, 2, 2, 10, 10, 10};
  Bytes b;
  for (size_t i = 0; i < std::size(values); ++i) {
    Bytes v;
    gsPutVarint(v, values[i]);
    EXPECT_EQ(v.size(), lengths[i]) << values[i];
    gsPutVarintField(b, 1, values[i]);
  }
  b.insert(b.end(), {0x11, 1, 2, 3, 4, 5, 6, 7, 8});  // field 2, fixed64
  gsPutStr(b, 3, "abc");
  b.insert(b.end(), {0x25, 9, 8, 7, 6});  // field 4, fixed32
  gsPutStr(b, 20000, "");                 // a multi-byte key and an empty payload

  GsReader r{GsSlice(b)};
  GsField f;
  std::vector<GsField> fields;
  Bytes joined;
  while (r.next(f)) {
    fields.push_back(f);
    joined.insert(joined.end(), f.raw.data, f.raw.data + f.raw.size);
  }
  EXPECT_EQ(joined, b);  // raw spans tile the message
  ASSERT_EQ(fields.size(), std::size(values) + 4);
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(fields[i].number, 1u);
    EXPECT_EQ(fields[i].wire, 0u);
    EXPECT_EQ(fields[i].varint, values[i]);
  }
  const GsField* rest = &fields[std::size(values)];
  EXPECT_EQ(rest[0].wire, 1u);
  EXPECT_EQ(rest[0].payload.size, 8u);
  EXPECT_EQ(rest[1].payload.str(), "abc");
  // The string's raw span is key, length byte and three characters: 5 bytes.
  EXPECT_EQ(rest[1].raw.size, 5u);
  EXPECT_EQ(rest[2].wire, 5u);
  EXPECT_EQ(rest[2].payload.data[0], 9);
  // The key 20000 * 8 + 2 = 160002 spans three varint bytes and still decodes to field 20000.
  EXPECT_EQ(rest[3].number, 20000u);
  EXPECT_TRUE(rest[3].payload.empty());
}

Bytes floatBytes(std::initializer_list<float> v) {
  // Copies the floats in host byte order, four bytes each.
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

TEST(OnnxWire, TensorFloatsAndDimsInEveryEncoding) {
  const Bytes vals = floatBytes({1.5f, -2.0f, 3.25f});
  Bytes unpacked, packed, rawWins, raw3, ints, noData;
  // TensorProto field 2 is data_type; 1 marks FLOAT for every variant except ints.
  for (auto* t : {&unpacked, &packed, &rawWins, &raw3, &noData}) gsPutVarintField(*t, 2, 1);
  for (int i = 0; i < 3; ++i) {
    unpacked.push_back(0x25);  // field 4, fixed32
    unpacked.insert(unpacked.end(), vals.begin() + 4 * i, vals.begin() + 4 * i + 4);
    gsPutVarintField(unpacked, 1, uint64_t(i + 2));  // dims, unpacked
  }
  // Packed form: all floats in one length-delimited float_data field, and the dims (field 1) as
  // one run of varints.
  gsPutBytes(packed, 4, vals.data(), vals.size());
  Bytes packedDims;
  for (int i = 0; i < 3; ++i) gsPutVarint(packedDims, uint64_t(i + 2));
  gsPutBytes(packed, 1, packedDims.data(), packedDims.size());
  const Bytes other = floatBytes({7.0f});
  // rawWins holds float_data {7} and raw_data (field 9) with the three values, and the reader must
  // return the raw_data.
  gsPutBytes(rawWins, 4, other.data(), other.size());
  gsPutBytes(rawWins, 9, vals.data(), vals.size());
  // Three raw bytes are not a whole float, so this tensor must be rejected.
  gsPutBytes(raw3, 9, vals.data(), 3);
  // data_type 7 is INT64, rejected even with well-formed raw bytes; noData declares FLOAT but
  // holds no values.
  gsPutVarintField(ints, 2, 7);  // INT64
  gsPutBytes(ints, 9, vals.data(), vals.size());

  const std::vector<float> want = {1.5f, -2.0f, 3.25f};
  std::vector<float> got;
  for (const Bytes* t : {&unpacked, &packed, &rawWins}) {
    EXPECT_TRUE(hcTensorFloats(GsSlice(*t), got));
    EXPECT_EQ(got, want);
  }
  EXPECT_FALSE(hcTensorFloats(GsSlice(raw3), got));
  EXPECT_FALSE(hcTensorFloats(GsSlice(ints), got));
  EXPECT_FALSE(hcTensorFloats(GsSlice(noData), got));

  std::vector<int64_t> d1, d2;
  // Unpacked and packed dims must both decode to 2, 3, 4.
  hcTensorDims(GsSlice(unpacked), d1);
  hcTensorDims(GsSlice(packed), d2);
  EXPECT_EQ(d1, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(d2, d1);
}

TEST(OnnxWire, NodeAttributesAndConstants) {
  Bytes attrs;
  // Written with no attribute name; a.mode below reads it back as mode.
  hcAttrS(attrs, "cubic");
  attrs = test::cat({attrs, test::attrS("coordinate_transformation_mode", "half_pixel"),
                     test::attrS("keep_aspect_ratio_policy", "stretch")});
  {  // cubic_coeff_a as a FLOAT attribute
    Bytes a;
    gsPutStr(a, 1, "cubic_coeff_a");
    const Bytes f = floatBytes({-0.5f});
    a.push_back(0x15);  // field 2, fixed32
    a.insert(a.end(), f.begin(), f.end());
    // Type field 20 set to 1 marks a FLOAT attribute.
    gsPutVarintField(a, 20, 1);
    gsPutBytes(attrs, 5, a.data(), a.size());
  }
  hcAttrI(attrs, "exclude_outside", 1);
  hcAttrI(attrs, "antialias", 0);
  const int64_t axes[] = {2, 3};
  hcAttrIs(attrs, "axes", axes, 2);
  Bytes graph;
  // The empty second input keeps its place, since Resize inputs are positional.
  hcNode(graph, "Resize", {"x", "", "scales"}, "y", "/Resize", attrs);

  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  gsReadGraph(GsSlice(graph), nodes, inits, inputs);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].opType, "Resize");
  EXPECT_EQ(nodes[0].name, "/Resize");
  EXPECT_EQ(nodes[0].domain, "");  // standard nodes carry none
  EXPECT_EQ(nodes[0].inputs, (std::vector<std::string>{"x", "", "scales"}));
  EXPECT_EQ(nodes[0].outputs, (std::vector<std::string>{"y"}));
  // The node is the only field in graph, so its raw span covers the whole buffer.
  EXPECT_EQ(nodes[0].raw.size, graph.size());

  const HcAttrs a = hcReadAttrs(nodes[0].body);
  EXPECT_EQ(a.mode, "cubic");
  EXPECT_EQ(a.coordinateTransformationMode, "half_pixel");
  EXPECT_EQ(a.keepAspectRatioPolicy, "stretch");
  EXPECT_EQ(a.cubicCoeffA, -0.5f);
  EXPECT_EQ(a.excludeOutside, 1);
  EXPECT_EQ(a.antialias, 0);
  EXPECT_EQ(a.axes, (std::vector<int64_t>{2, 3}));
  int64_t v = 0;
  std::string s;
  EXPECT_TRUE(gsAttrInt(gsAttr(nodes[0].body, "exclude_outside"), v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(gsAttrStr(gsAttr(nodes[0].body, "mode"), s));
  EXPECT_EQ(s, "cubic");
  EXPECT_TRUE(gsAttr(nodes[0].body, "absent").empty());

  // With no attributes, the reader gives the ONNX Resize defaults: cubic_coeff_a -0.75,
  // exclude_outside 0, no axes.
  const HcAttrs defaults = hcReadAttrs(GsSlice());
  EXPECT_EQ(defaults.cubicCoeffA, -0.75f);
  EXPECT_EQ(defaults.excludeOutside, 0);
  EXPECT_TRUE(defaults.axes.empty());

  // Constant: the attribute carrying t; other ops have no constant value.
  Bytes tensor, value, constant;
  // A FLOAT tensor with one value in raw_data, held as t (field 5) by the attribute "value" of a
  // Constant whose output (field 2) is c.
  gsPutVarintField(tensor, 2, 1);
  const Bytes one = floatBytes({1.0f});
  gsPutBytes(tensor, 9, one.data(), one.size());
  gsPutStr(value, 1, "value");
  gsPutBytes(value, 5, tensor.data(), tensor.size());
  gsPutStr(constant, 2, "c");
  gsPutStr(constant, 4, "Constant");
  gsPutBytes(constant, 5, value.data(), value.size());
  std::vector<float> f;
  EXPECT_TRUE(hcTensorFloats(hcConstValue(GsSlice(constant)), f));
  EXPECT_EQ(f, std::vector<float>{1.0f});
  // A node without a value attribute gives an empty slice.
  EXPECT_TRUE(hcConstValue(nodes[0].body).empty());
  // hcPayload returns a message's first field payload when that field is length-delimited, here
  // the attribute's name.
  EXPECT_EQ(hcPayload(GsSlice(value)).str(), "value");
  EXPECT_TRUE(hcPayload(GsSlice(tensor)).empty());  // first field is a varint
}

// The writers' output as ONNX Runtime (a real protobuf parser) reads it:
// Pad(edge, pads initializer) -> Transpose(perm) -> Concat(axis) with a
// symbolic output shape.
TEST(OnnxWire, WrittenModelLoadsAndRunsInOrt) {
  test::GraphSpec g;
  Bytes padAttrs, perm, axis;
  hcAttrS(padAttrs, "edge");
  const int64_t p[] = {0, 1, 3, 2};
  hcAttrIs(perm, "perm", p, 4);
  hcAttrI(axis, "axis", 1);
  hcNode(g.nodes, "Pad", {"X", "pads"}, "padded", "pad", padAttrs);
  hcNode(g.nodes, "Transpose", {"padded"}, "t", "tr", perm);
  hcNode(g.nodes, "Concat", {"t", "t"}, "Y", "cat", axis);
  // The pads list gives the begins for all four axes, then the ends, so only the last axis grows:
  // 1x1x2x3 becomes 1x1x2x5.
  const int64_t pads[] = {0, 0, 0, 1, 0, 0, 0, 1};  // one column of edge padding each side
  hcInit(g.extra, "pads", 7, {8}, pads, sizeof pads);
  g.inputs = {{"X", {1, 1, 2, 3}}};
  // Sizes 0 and -1 are written symbolic; the runtime resolves them to 1 and 2.
  g.outputs = {{"Y", {0, -1, 5, 2}}};
  const Bytes m = test::model(g);

  std::vector<int64_t> shape;
  const auto y = test::runModel(m, {{"X", {1, 1, 2, 3}, {1, 2, 3, 4, 5, 6}}}, false, &shape);
  EXPECT_EQ(shape, (std::vector<int64_t>{1, 2, 5, 2}));
  // Edge padding gives rows 1 1 2 3 3 and 4 4 5 6 6, the transpose reads them column by column,
  // and Concat on axis 1 repeats the block.
  const std::vector<float> half = {1, 4, 1, 4, 2, 5, 3, 6, 3, 6};
  std::vector<float> want = half;
  want.insert(want.end(), half.begin(), half.end());
  EXPECT_EQ(y, want);
}

struct Names {
  std::vector<std::string> nodes, inputs, outputs, valueInfos;
};

Names namesOf(const Bytes& m) {
  Names n;
  const GsSlice g = gsGraphOf(GsSlice(m));
  GsReader r(g);
  GsField f;
  while (r.next(f)) {
    // Keeps length-delimited graph fields 1 (node) and 11 to 13 (input, output, value_info); other
    // numbers of 11 and above pass the filter but are not collected.
    if (f.wire != 2 || (f.number != 1 && f.number < 11)) continue;
    // NodeProto holds its name in field 3, and ValueInfoProto holds it in field 1.
    const std::string name = gsFirstStr(f.payload, f.number == 1 ? 3 : 1);
    if (f.number == 1) n.nodes.push_back(name);
    if (f.number == 11) n.inputs.push_back(name);
    if (f.number == 12) n.outputs.push_back(name);
    if (f.number == 13) n.valueInfos.push_back(name);
  }
  return n;
}

// Top-level fields other than the graph, and graph fields other than nodes, inputs,
// outputs and value infos: what every rebuild must keep byte for byte.
Bytes untouchedOf(const Bytes& m) {
  Bytes out;
  GsReader r{GsSlice(m)};
  GsField f;
  while (r.next(f)) {
    // Field 7 is ModelProto.graph; every other top-level field is copied raw, in order.
    if (f.number != 7) {
      gsPutRaw(out, f.raw);
      continue;
    }
    GsReader gr(f.payload);
    GsField gf;
    while (gr.next(gf))
      if (gf.number != 1 && gf.number != 11 && gf.number != 12 && gf.number != 13) gsPutRaw(out, gf.raw);
  }
  return out;
}

// Takes a captureless lambda, so each case can build its edit inside a const aggregate
// initializer.
GsGraphEdit edit(void (*set)(GsGraphEdit&)) {
  GsGraphEdit e;
  set(e);
  return e;
}

TEST(OnnxWire, RebuildAppliesEachEditAndKeepsTheRest) {
  test::GraphSpec g;
  for (const char* n : {"n0", "n1", "n2"}) hcNode(g.nodes, "Relu", {"a"}, std::string(n) + "_out", n, {});
  const float w[] = {1, 2};
  hcInit(g.extra, "w", 1, {2}, w, sizeof w);
  const int64_t d[] = {1, 3};
  gsPutTensorValueInfo(g.extra, 13, "bnd", d, 2);
  gsPutTensorValueInfo(g.extra, 13, "other", d, 2);
  g.inputs = {{"pooled64", {1}}, {"P_rgb", {1}}, {"kp", {1}}};
  g.outputs = {{"rgb", {1}}, {"aux", {1}}};
  Bytes m = test::model(g);
  // A top-level field after the graph checks that rebuilding keeps trailing fields in place.
  gsPutStr(m, 14, "metadata after the graph");

  using V = std::vector<std::string>;
  const V all = {"pooled64", "P_rgb", "kp"};
  // drop works per node index: {0, 1} keeps n0, drops n1, and keeps n2, which lies beyond the
  // list. Both P_rgb flags together leave no inputs. Appending bnd as an output (field 12) removes
  // its value_info entry, and a name with no field changes nothing.
  const struct {
    const char* what;
    GsGraphEdit edit;
    V nodes, inputs, outputs, valueInfos;
  } cases[] = {
      {"drop shorter than the node list", edit([](GsGraphEdit& e) { e.drop = {0, 1}; }), {"n0", "n2"}, all,
       {"rgb", "aux"}, {"bnd", "other"}},
      {"drop P_rgb", edit([](GsGraphEdit& e) { e.dropPrgbInput = true; }), {"n0", "n1", "n2"}, {"pooled64", "kp"},
       {"rgb", "aux"}, {"bnd", "other"}},
      {"keep only P_rgb", edit([](GsGraphEdit& e) { e.keepOnlyPrgbInput = true; }), {"n0", "n1", "n2"}, {"P_rgb"},
       {"rgb", "aux"}, {"bnd", "other"}},
      {"keep only and drop P_rgb", edit([](GsGraphEdit& e) { e.keepOnlyPrgbInput = e.dropPrgbInput = true; }),
       {"n0", "n1", "n2"}, {}, {"rgb", "aux"}, {"bnd", "other"}},
      {"drop outputs", edit([](GsGraphEdit& e) { e.dropOutputs = true; }), {"n0", "n1", "n2"}, all, {}, {"bnd", "other"}},
      {"append an output", edit([](GsGraphEdit& e) { e.newValueName = "bnd", e.newValueDims = {1, 12, -1, 0}, e.newValueField = 12; }),
       {"n0", "n1", "n2"}, all, {"rgb", "aux", "bnd"}, {"other"}},
      {"a name without a field appends nothing", edit([](GsGraphEdit& e) { e.newValueName = "bnd"; }), {"n0", "n1", "n2"},
       all, {"rgb", "aux"}, {"bnd", "other"}},
  };
  for (const auto& c : cases) {
    Bytes out;
    gsRebuild(GsSlice(m), c.edit, out);
    const Names n = namesOf(out);
    EXPECT_EQ(n.nodes, c.nodes) << c.what;
    EXPECT_EQ(n.inputs, c.inputs) << c.what;
    EXPECT_EQ(n.outputs, c.outputs) << c.what;
    EXPECT_EQ(n.valueInfos, c.valueInfos) << c.what;
    // The rest of the model must match byte for byte whatever the edit.
    EXPECT_EQ(untouchedOf(out), untouchedOf(m)) << c.what;
  }

  // The appended value comes last, with non-positive sizes made symbolic by index.
  Bytes out;
  // cases[5] is the edit that appends bnd as an output.
  gsRebuild(GsSlice(m), cases[5].edit, out);
  GsReader r(gsGraphOf(GsSlice(out)));
  GsField f, last;
  while (r.next(f)) last = f;
  const int64_t dims[] = {1, 12, -1, 0};
  Bytes want;
  gsPutTensorValueInfo(want, 12, "bnd", dims, 4);
  // The appended value equals a fresh value info with these dims, in which the -1 and 0 at indices
  // 2 and 3 become le_hoist_d2 and le_hoist_d3.
  EXPECT_EQ(Bytes(last.raw.data, last.raw.data + last.raw.size), want);
  const std::string text(want.begin(), want.end());
  EXPECT_NE(text.find("le_hoist_d2"), std::string::npos);
  EXPECT_NE(text.find("le_hoist_d3"), std::string::npos);

  // An empty edit reproduces the model, also when rebuilding a buffer into itself.
  Bytes same = m;
  // Source and destination are the same buffer here, and the result must still equal the original.
  gsRebuild(GsSlice(same), GsGraphEdit{}, same);
  EXPECT_EQ(same, m);
}

TEST(OnnxWire, LookupsOnMissingFieldsAreEmpty) {
  Bytes m;
  // A model holding only a varint field 1, with no graph field.
  gsPutVarintField(m, 1, 8);
  EXPECT_TRUE(gsGraphOf(GsSlice(m)).empty());
  EXPECT_EQ(gsFirstStr(GsSlice(m), 3), "");
  std::vector<std::string> all;
  gsAllStr(GsSlice(m), 3, all);
  EXPECT_TRUE(all.empty());
  EXPECT_FALSE(gsHasOpsetImport(GsSlice(m), "com.vantoral"));
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> a, b;
  // An empty graph slice yields no nodes.
  gsReadGraph(GsSlice(), nodes, a, b);
  EXPECT_TRUE(nodes.empty());
}

}  // namespace
}  // namespace le
