// The forged bundle with teeth members (tools/forge/tessera.py): its members
// load as a whole, from the directory and from an IMX container, and its head
// weights read back as the forge wrote them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "le/bundle/manifest.h"
#include "le/tessera/head_weights.h"
#include "le/tessera/members.h"
#include "tests/support/support.h"

namespace {

using le::test::forged;
using le::test::slurp;
using le::test::spit;

TEST(ForgedTessera, MembersAndHeadLoad) {
  // Members load from the parsed manifest; the geometry stamp's canvas width must equal the
  // manifest's crop.
  const le::Manifest man = le::loadManifest(forged("tiny_tessera"));
  const le::TesseraAttachInputs in = le::loadTesseraMembers(man);
  EXPECT_EQ(in.n_donors, 6);
  EXPECT_EQ(in.track_order, (std::vector<int32_t>{3, 0, 5, 1, 4, 2}));
  EXPECT_EQ(in.stamp.canvas_w, man.crop);
  EXPECT_NO_THROW(in.stamp.validate());
  EXPECT_EQ(in.band_w, 20);
  EXPECT_EQ(in.band_h, 12);
  EXPECT_EQ(in.bank_codec, "h264");
  EXPECT_EQ(in.bank_pix_fmt, "gbrp");
  // The bands decoded from the track occupy exactly as many bytes as the forge's raw band file.
  EXPECT_EQ(in.bandBytes(), slurp(forged("tiny_tessera_bands.rgb")).size());

  const le::tessera::HeadWeights w = le::tessera::loadHeadPt(in.head_pt);
  // 4082 parameters of 4 bytes each, matching the forge's raw f32 dump.
  ASSERT_EQ(w.params(), 4082u);
  const std::string f32 = slurp(forged("tiny_tessera_head.f32"));
  ASSERT_EQ(f32.size(), 4082u * 4);
  std::vector<float> all;
  // Tensors are concatenated in this order, which must match the forge's dump order for the byte
  // comparison to hold.
  for (const auto* t : {&w.cand0_w, &w.cand0_b, &w.cand2_w, &w.cand2_b, &w.cand4_w, &w.cand4_b, &w.syn0_w, &w.syn0_b,
                        &w.syn2_w, &w.syn2_b})
    all.insert(all.end(), t->begin(), t->end());
  EXPECT_EQ(std::memcmp(all.data(), f32.data(), f32.size()), 0);
}

// Little-endian encoders for the IMX header fields.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
std::string le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

TEST(ForgedTessera, MembersLoadFromAContainer) {
  const char* names[] = {"manifest.json", "tessera_bank.v1.mp4", "tessera_bank.v1.json", "tessera_head.v1.pt",
                         "tessera_head.v1.json"};
  std::vector<std::string> data;
  // The 8-byte header is the 4-byte magic plus two 16-bit fields; each entry then adds a 2-byte
  // name length, the name and two 64-bit fields, so after the loop offset is where the payload
  // starts.
  uint64_t offset = 8;
  for (const char* n : names) {
    data.push_back(slurp(forged("tiny_tessera") + "/" + n));
    offset += 2 + std::strlen(n) + 16;
  }
  // After the magic "IMX\0" come two 16-bit fields, the second the entry count 5.
  std::string imx = std::string("IMX\0", 4) + le16(2) + le16(5), payload;
  for (size_t i = 0; i < data.size(); ++i) {
    // Each entry is name length, name, absolute byte offset of its data in the file, and data
    // size.
    imx += le16(static_cast<unsigned>(std::strlen(names[i]))) + names[i] + le64(offset + payload.size()) +
           le64(data[i].size());
    payload += data[i];
  }
  const std::string path = le::test::scratchDir("tessera-imx") + "/ada.imx";
  spit(path, imx + payload);

  const le::TesseraAttachInputs in = le::loadTesseraMembers(path);
  EXPECT_EQ(in.n_donors, 6);
  EXPECT_EQ(in.head_pt.size(), data[3].size());
  // From a container, the bank track is reached by a path ending in
  // ".lebundle/tessera_bank.v1.mp4".
  EXPECT_NE(in.bank_track_path.find(".lebundle/tessera_bank.v1.mp4"), std::string::npos) << in.bank_track_path;
}

}  // namespace
