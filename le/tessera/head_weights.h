// The blend head's weights, read from the PyTorch checkpoint the bank
// builder writes ("tessera_head.v1.pt", a state_dict saved by torch.save)
// without the PyTorch runtime.
//
//   std::vector<uint8_t> pt = ...;                        // the whole member
//   le::tessera::HeadWeights w = le::tessera::loadHeadPt(pt);
//   bool withSyn = w.params() == 4082;                     // else 3489: cand only
//
// The file is walked as a stored (uncompressed) ZIP archive, its data.pkl run
// through a small pickle machine that knows only what a state_dict of float
// tensors uses (OrderedDict, _rebuild_tensor_v2, FloatStorage), and the named
// tensors copied from their storage members. Anything else is refused with a
// "teeth: ..." std::runtime_error; nothing is guessed, and no offset in the
// file is used before it is checked against the file's size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace le::tessera {

// Convolution weights as stored: output channel, input channel, kernel row,
// kernel column, row-major.
struct HeadWeights {
  std::vector<float> cand0_w;  // "cand.0.weight" 16 x 7 x 3 x 3
  std::vector<float> cand0_b;  // "cand.0.bias"   16
  std::vector<float> cand2_w;  // "cand.2.weight" 16 x 16 x 3 x 3
  std::vector<float> cand2_b;  // "cand.2.bias"   16
  std::vector<float> cand4_w;  // "cand.4.weight" 1 x 16 x 3 x 3
  std::vector<float> cand4_b;  // "cand.4.bias"   1
  // Empty for the cand-only head, BlendHead8(16).
  std::vector<float> syn0_w;  // "syn.0.weight" 16 x 3 x 3 x 3
  std::vector<float> syn0_b;  // "syn.0.bias"   16
  std::vector<float> syn2_w;  // "syn.2.weight" 1 x 16 x 3 x 3
  std::vector<float> syn2_b;  // "syn.2.bias"   1
  float envelope = 12.0f / 255.0f;

  // Total of the ten vector lengths: 4082 for BlendHead(16), 3489 for
  // BlendHead8(16).
  size_t params() const;
};

// Reads the whole checkpoint file. Throws std::runtime_error on any refusal.
HeadWeights loadHeadPt(const uint8_t* data, size_t size);
HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes);

// A blend head's checkpoint is tens of KB (4,082 floats plus the archive);
// anything far larger is not one, and is refused before it is read.
inline constexpr uint64_t kHeadPtMaxBytes = uint64_t{1} << 20;
// The refusal of a head-weights member of `bytes` bytes named `what`.
std::string headPtTooLarge(const std::string& what, uint64_t bytes);

}  // namespace le::tessera
