/*
 * Tests loadHeadPt, which reads a torch .pt zip checkpoint into HeadWeights. It is fed real files
 * torch wrote, checkpoints built by the pt builder, and copies of those checkpoints altered so
 * that each one must be refused with one exact message. Accepted loads are checked by parameter
 * count and by the value pattern in each tensor. The refusals cover the zip layout, the pickle
 * program, storage type, shape, strides and the caps on size, stack and memo. Every input reaches
 * loadHeadPt as a byte vector, and thrown turns each refusal into the message string that the
 * tests compare.
 */
#include "le/tessera/head_weights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bundle/thrown.h"
#include "tests/support/support.h"
#include "tests/tessera/pt_builder.h"

namespace {

using le::tessera::HeadWeights;
using le::tessera::loadHeadPt;
using le::test::thrown;
namespace pt = le::test::pt;
using namespace std::string_literals;

// Copies the string's chars into a byte vector, so builder output and file contents reach
// loadHeadPt in the same form.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Files torch.save wrote (tests/tessera/data/make_head_pt.py).
std::vector<uint8_t> fixture(const std::string& name) {
  // Fixtures are found relative to the source tree, so the tests do not depend on the working
  // directory.
  return bytes(le::test::slurp(le::test::sourceDir() + "/tests/tessera/data/" + name));
}

// The order here must match pt::headShapes(), because expectPattern indexes both lists by the same
// k.
std::vector<const std::vector<float>*> tensors(const HeadWeights& w) {
  return {&w.cand0_w, &w.cand0_b, &w.cand2_w, &w.cand2_b, &w.cand4_w,
          &w.cand4_b, &w.syn0_w,  &w.syn0_b,  &w.syn2_w,  &w.syn2_b};
}

// Element i of tensor k as the fixture script wrote it: 4k + (i - 1152) / 1024.
void expectPattern(const HeadWeights& w, size_t count) {
  // For example, element 0 of tensor 1 must be 4 * 1 + (0 - 1152) / 1024 = 2.875.
  const auto t = tensors(w);
  for (size_t k = 0; k < t.size(); ++k) {
    // Tensors at or past count must stay empty; a six-tensor checkpoint leaves the syn tensors
    // unfilled.
    if (k >= count) {
      EXPECT_TRUE(t[k]->empty()) << pt::headShapes()[k].name;
      continue;
    }
    // The length must equal the product of the expected shape, checked before any element so that
    // a short tensor cannot be indexed past its end.
    ASSERT_EQ(static_cast<int64_t>(t[k]->size()), pt::numel(pt::headShapes()[k].sizes)) << pt::headShapes()[k].name;
    for (size_t i = 0; i < t[k]->size(); ++i)
      ASSERT_EQ((*t[k])[i], 4.0f * k + (static_cast<float>(i) - 1152.0f) / 1024.0f)
          << pt::headShapes()[k].name << "[" << i << "]";
  }
}

TEST(HeadWeights, ReadsCheckpointsTorchWrote) {
  // A module's state_dict (with its _metadata dict of dicts applied by BUILD).
  const HeadWeights full = loadHeadPt(fixture("head_full.pt"));
  EXPECT_EQ(full.params(), 4082u);
  EXPECT_FLOAT_EQ(full.envelope, 12.0f / 255.0f);
  // All ten tensors are present and follow the pattern.
  expectPattern(full, 10);

  // BlendHead8(16): cand only.
  const HeadWeights cand = loadHeadPt(fixture("head_cand.pt"));
  EXPECT_EQ(cand.params(), 3489u);
  expectPattern(cand, 6);

  // Ten views of one storage: every tensor but the first at an offset.
  expectPattern(loadHeadPt(fixture("head_shared.pt")), 10);
}

TEST(HeadWeights, RefusesCheckpointsTorchWroteOutsideTheModel) {
  struct {
    const char* file;
    const char* msg;
  } cases[] = {
      {"head_deflated.pt",
       "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member"},
      {"head_half.pt", "teeth: head .pt storage is torch HalfStorage, not torch FloatStorage — refusing to reinterpret it"},
      {"head_wide.pt", "teeth: head 'cand.0.weight' has shape [16,8,3,3] — not the BlendHead(16) arch"},
      {"head_syn_bias_only.pt", "teeth: head .pt lacks 'syn.0.weight'"},
      {"head_nested.pt", "teeth: head .pt names 'cand.0.weight' 2 times — ambiguous"},
      {"head_params.pt", "teeth: head .pt calls torch._utils _rebuild_parameter — this reader refuses code it does not model"},
      {"head_legacy.pt", "teeth: head .pt has no zip EOCD"},
  };
  // Each file must be refused with exactly its own message, not merely fail.
  for (const auto& c : cases) EXPECT_EQ(thrown([&] { loadHeadPt(fixture(c.file)); }), c.msg) << c.file;
}

TEST(HeadWeights, HandBuiltCheckpointReads) {
  // The builder's layout is the baseline of the refusals below.
  const HeadWeights w = loadHeadPt(bytes(pt::headCheckpoint()));
  // The expected values agree with 1000 * k + i for element i of tensor k in tensors(): 2007 for
  // cand2_w[7] and 9000 for syn2_b[0].
  EXPECT_EQ(w.params(), 4082u);
  EXPECT_EQ(w.cand2_w[7], 2007.0f);
  EXPECT_EQ(w.syn2_b[0], 9000.0f);
  // Six tensors give the same count as the head_cand.pt fixture.
  EXPECT_EQ(loadHeadPt(bytes(pt::headCheckpoint(6))).params(), 3489u);
}

// The default storage is 4000 zero floats (16000 bytes), enough for the shapes used below, so that
// each case fails only on what its pickle changes.
std::string withPickle(const std::string& pickle, const std::string& data = std::string(4000 * 4, '\0')) {
  return pt::zip({{"ck/data.pkl", pickle}, {"ck/data/0", data}});
}

TEST(HeadWeights, RefusesMalformedArchivesAndPrograms) {
  using pt::global;
  using pt::integer;
  using pt::str;
  const std::string good = pt::headCheckpoint();
  // A tensor over storage "0" at offset 0 with 16 * 7 * 3 * 3 = 1008 floats; "storage small" gives
  // it 1008 * 4 - 1 bytes, one byte short.
  const std::string t0 = pt::tensor("0", 0, {16, 7, 3, 3});
  // Wraps one tensor body as the only entry, cand.0.weight, of a state_dict.
  auto dict = [](const std::string& body) { return pt::stateDict({{"cand.0.weight", body}}); };
  // Central directory offset of `good`, to point it elsewhere.
  std::string badCd = good;
  // In a zip with no archive comment, the last 22 bytes are the EOCD, and its central directory
  // offset field sits 6 bytes from the end; zeroing it points at the wrong place.
  badCd.replace(badCd.size() - 6, 4, pt::le32(0));
  std::string badLocal = good;  // first central entry's local-header offset past the end
  // The last central directory header signature before the EOCD locates the entry whose fields are
  // altered below.
  const size_t cd = good.rfind(std::string("PK\x01\x02", 4), good.size() - 22);
  // Offset 42 of a central header holds the local header offset; 0xfffffff0 lies far beyond any
  // test archive.
  badLocal.replace(cd + 42, 4, pt::le32(0xfffffff0u));
  std::string badSize = good;  // first entry's size past the end
  // Offset 24 of a central header holds the uncompressed size, set here larger than the archive.
  badSize.replace(cd + 24, 4, pt::le32(0x7ffffff0u));

  struct {
    const char* what;
    std::string file;
    std::string msg;
  } cases[] = {
      {"short", "PK\x05\x06", "teeth: head .pt is not a zip"},
      {"no eocd", std::string(64, 'x'), "teeth: head .pt has no zip EOCD"},
      {"cd offset", badCd, "teeth: head .pt central directory is malformed"},
      {"local header", badLocal, "teeth: head .pt local header out of range"},
      {"entry size", badSize, "teeth: head .pt entry out of range"},
      {"deflated", pt::zip({{"ck/data.pkl", "}.", 8}}),
       "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member"},
      {"no pickle", pt::zip({{"ck/data/0", "abcd"}, {"data.pkl", "}."}}), "teeth: head .pt has no data.pkl"},
      {"empty archive", pt::zip({}), "teeth: head .pt has no data.pkl"},
      {"empty dict", withPickle("\x80\x02}."), "teeth: head .pt state_dict is empty"},
      {"empty pickle", withPickle(""), "teeth: head .pt state_dict is empty"},
      {"truncated string", withPickle(std::string("X\x10\0\0\0ab", 7)), "teeth: pickle truncated"},
      {"truncated global", withPickle("ctorch\nFloat"), "teeth: pickle truncated"},
      {"truncated int", withPickle("J\x01"), "teeth: pickle truncated"},
      {"binget", withPickle("}q\x00h\x01"s), "teeth: pickle BINGET out of range"},
      {"long binget", withPickle(std::string("}r\0\0\0\0j\1\0\0\0", 11)), "teeth: pickle LONG_BINGET out of range"},
      {"opcode", withPickle("G"), "teeth: unsupported pickle opcode 0x47 in head .pt"},
      {"opcode high", withPickle("\x8c"), "teeth: unsupported pickle opcode 0x8c in head .pt"},
      {"persid", withPickle(dict(global("torch._utils", "_rebuild_tensor_v2") + "((" + str("storage") + "tQ")),
       "teeth: unexpected persistent id in head .pt"},
      {"persid kind", withPickle("(" + str("file") + "NNNNtQ"), "teeth: unexpected persistent id in head .pt"},
      {"double", withPickle(dict(pt::tensor("0", 0, {16, 7, 3, 3}, "DoubleStorage"))),
       "teeth: head .pt storage is torch DoubleStorage, not torch FloatStorage — refusing to reinterpret it"},
      {"rebuild args", withPickle(dict(global("torch._utils", "_rebuild_tensor_v2") + "(NNNtR")),
       "teeth: malformed _rebuild_tensor_v2"},
      {"rebuild types", withPickle(dict(global("torch._utils", "_rebuild_tensor_v2") + "(NNNNtR")),
       "teeth: malformed _rebuild_tensor_v2"},
      {"negative offset", withPickle(dict(pt::tensor("0", -1, {16, 7, 3, 3}))), "teeth: malformed _rebuild_tensor_v2"},
      {"callable", withPickle(global("os", "system") + "(" + str("true") + "tR."),
       "teeth: head .pt calls os system — this reader refuses code it does not model"},
      {"storage missing", withPickle(dict(pt::tensor("7", 0, {16, 7, 3, 3}))), "teeth: head storage 7 missing"},
      {"storage small", withPickle(dict(t0), std::string(1008 * 4 - 1, '\0')), "teeth: head storage 0 too small"},
      {"offset past", withPickle(dict(pt::tensor("0", 3000, {16, 7, 3, 3}))), "teeth: head storage 0 too small"},
      {"rank", withPickle(dict(pt::tensor("0", 0, {16, 63}))),
       "teeth: head 'cand.0.weight' has shape [16,63] — not the BlendHead(16) arch"},
      // Left open by the format, refused here.
      {"tuple no mark", withPickle("Nt"), "teeth: pickle TUPLE without a MARK in head .pt"},
      {"setitems no mark", withPickle("}u"), "teeth: pickle SETITEMS without a MARK in head .pt"},
      {"setitems odd", withPickle("}(Nu"), "teeth: pickle SETITEMS with an odd item count in head .pt"},
      {"empty pop", withPickle("R"), "teeth: pickle pops an empty stack in head .pt"},
      {"tuple2 short", withPickle("N\x86"), "teeth: pickle pops an empty stack in head .pt"},
      {"pop past mark", withPickle("N(s"), "teeth: pickle pops across a MARK in head .pt"},
      {"tuple1 past mark", withPickle("N(\x85t"), "teeth: pickle pops across a MARK in head .pt"},
      // A put far out costs one memo entry; the slots below it read as none.
      {"memo far", withPickle("Nr\xff\xff\xff\xff"s + "j\x05\0\0\0"s + "(NNu."),
       "teeth: head .pt state_dict is empty"},
      {"memo past far", withPickle("Nr\xff\xff\xff\x7f"s + "j\0\0\0\x80"s), "teeth: pickle LONG_BINGET out of range"},
  };
  // Every malformed input must produce its own message and not a crash or a partial read.
  for (const auto& c : cases) EXPECT_EQ(thrown([&] { loadHeadPt(bytes(c.file)); }), c.msg) << c.what;
}

TEST(HeadWeights, SurvivesEveryTruncationAndDeepNesting) {
  // Every prefix of a real checkpoint is refused with a message, never read
  // past its end (ASan builds see any overread).
  const std::vector<uint8_t> full = fixture("head_cand.pt");
  // The cut length n takes the values 0, 13, 26 and so on up to the file size, covering the start
  // of every structure at a stride of 13.
  for (size_t n = 0; n < full.size(); n += 13) {
    const std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    // Each prefix must be refused with a non-empty message.
    EXPECT_NE(thrown([&] { loadHeadPt(cut); }), "") << n;
  }
  // A program that nests one tuple in the next thousands of times, or fetches
  // one value from the memo over and over, stays cheap and is refused or read.
  std::string nest = "N";
  // 5000 of these opcodes, per the comment above, wrap the single None in one tuple after another.
  for (int i = 0; i < 5000; ++i) nest += "\x85";
  EXPECT_EQ(thrown([&] { loadHeadPt(bytes(withPickle(nest))); }), "teeth: head .pt pickle nests tuples too deeply");
  // One 100000-byte string is stored in the memo and fetched 20000 times. Produced separately each
  // time, those fetches would total 2,000,000,000 bytes.
  std::string fan = "(" + pt::str(std::string(100000, 'k')) + "q\x00"s;
  for (int i = 0; i < 20000; ++i) fan += "h\x00"s;
  fan += "t.";
  // The fan-out completes and is rejected at the state_dict check, not by a resource limit.
  EXPECT_EQ(thrown([&] { loadHeadPt(bytes(withPickle(fan))); }), "teeth: head .pt state_dict is empty");
}

}  // namespace

// What a hostile member may cost: its size is capped before anything is read,
// and the program's stack and memo are bounded whatever it repeats.
TEST(HeadWeights, BoundsWhatAMemberMayHold) {
  // The cap as text, to build the expected message for a file one byte over it.
  const std::string cap = std::to_string(le::tessera::kHeadPtMaxBytes);
  std::string puts = "N";
  // 70000 distinct memo indices 0..69999 exceed the 65536-value memo bound named in the message.
  for (uint32_t i = 0; i < 70000; ++i) puts += "r" + pt::le32(i);
  struct {
    const char* what;
    std::string file;
    std::string msg;
  } cases[] = {
      {"one byte over", std::string(le::tessera::kHeadPtMaxBytes + 1, 'N'),
       "teeth: head .pt is " + std::to_string(le::tessera::kHeadPtMaxBytes + 1) +
           " bytes — a blend head is tens of KB; refusing one over " + cap + " bytes"},
      {"at the cap", std::string(le::tessera::kHeadPtMaxBytes, 'N'), "teeth: head .pt has no zip EOCD"},
      {"stack", withPickle(std::string(70000, 'N')),
       "teeth: head .pt pickle holds more than 65536 values at once — no state_dict does; refusing it"},
      {"marks", withPickle(std::string(70000, '(')),
       "teeth: head .pt pickle holds more than 65536 values at once — no state_dict does; refusing it"},
      {"memo", withPickle(puts), "teeth: head .pt pickle memoises more than 65536 values — no state_dict does; refusing it"},
  };
  // The size check comes first: a file at the cap passes it and fails later on the missing EOCD.
  for (const auto& c : cases) EXPECT_EQ(thrown([&] { loadHeadPt(bytes(c.file)); }), c.msg) << c.what;
  // The real checkpoints are far below the cap.
  EXPECT_LT(fixture("head_full.pt").size() * 8, le::tessera::kHeadPtMaxBytes);
}

// Floats are copied in storage order, so only a contiguous layout is read; a
// dimension of one may carry any stride, as torch itself allows.
TEST(HeadWeights, RefusesTensorsThatAreNotContiguous) {
  // The builder's layout stores each stride list right after its size list, which is what the
  // edits below search for.
  const std::string good = pt::headCheckpoint();
  // The strides that follow `sizes` in the pickle, replaced.
  auto swapped = [&](const std::vector<int64_t>& sizes, const std::vector<int64_t>& from,
                     const std::vector<int64_t>& to) {
    std::string f = good;
    const std::string a = pt::ints(sizes) + pt::ints(from), b = pt::ints(sizes) + pt::ints(to);
    EXPECT_EQ(a.size(), b.size());
    // The edit replaces every match, because two tensors can share one shape. Old and new have
    // equal length, so the search resumes just past each edit and offsets elsewhere in the archive
    // stay valid.
    for (size_t at = f.find(a); at != std::string::npos; at = f.find(a, at + b.size())) f.replace(at, a.size(), b);
    return bytes(f);
  };
  // For [16, 7, 3, 3] the contiguous strides are [7 * 9, 3 * 3, 3, 1] = [63, 9, 3, 1]; the
  // reversed, column-major order must be refused.
  EXPECT_EQ(thrown([&] { loadHeadPt(swapped({16, 7, 3, 3}, {63, 9, 3, 1}, {1, 16, 112, 336})); }),
            "teeth: head 'cand.0.weight' has strides [1,16,112,336] — not laid out contiguously; refusing to read it "
            "as if it were");
  // Swapping only the last two strides is refused as well.
  EXPECT_EQ(thrown([&] { loadHeadPt(swapped({16, 7, 3, 3}, {63, 9, 3, 1}, {63, 9, 1, 3})); }),
            "teeth: head 'cand.0.weight' has strides [63,9,1,3] — not laid out contiguously; refusing to read it as "
            "if it were");
  // cand.4 and syn.2: [1, 16, 3, 3]
  const HeadWeights w = loadHeadPt(swapped({1, 16, 3, 3}, {144, 9, 3, 1}, {7, 9, 3, 1}));
  EXPECT_EQ(w.params(), 4082u);
  // Under the 1000 * k + i pattern, tensor 4 element 5 gives 4005: values unchanged by the stride
  // edit.
  EXPECT_EQ(w.cand4_w[5], 4005.0f);
}
