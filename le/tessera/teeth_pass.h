// The teeth pass: replaces the mouth interior of rendered frames with real
// teeth from a bank of donor mouths of the same person.
//
// Per frame: how far the mouth moved from the bank's canonical position (the
// mask centroid, or a shift the caller states); which donors match the frame
// (every donor scored on quarter-resolution half windows, the best kshort
// again at full resolution); a small donor set kept steady over consecutive
// frames (hysteresis) and primed with the next frame's choice (look-ahead);
// the donors blended by the blend head at half resolution and composed into a
// fixed window of the frame through the frame's mouth mask.
//
//   TeethPass pass(bank, loadHeadPt(pt), ServeConfig::fromHeadMemberJson(cfg));
//   FrameResult r;
//   for (int i = 0; i < n; ++i)
//     if (pass.push(i, frame[i], mask[i], nullptr, r)) use(i - 1, r);   // one frame late
//   if (pass.flush(r)) use(n - 1, r);
//
// Frames are canvas_w x canvas_h packed RGB, masks canvas_w x canvas_h bytes.
// A result's pixels are the composed window_w x window_h RGB window, to be
// written back at (window_x0, window_y0). The pass owns no threads (its loops
// run on le::pool) and serves one thread at a time. Construction refuses with
// std::runtime_error; per-frame problems never throw, they come back as a
// skipped result with reason "empty-pi" or "shift-out-of-range".
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "le/tessera/head_weights.h"
#include "le/tessera/stamp.h"

namespace le::tessera {

// The serving configuration of the head-config member ("tessera_head.v1.json").
struct ServeConfig {
  int kshort = 0;             // coarse-best donors that get the exact score
  double aperture_tol = 0;    // relative aperture tolerance of the selection
  int cut = 0;                // exact-best donors the selection considers
  int K = 0;                  // donors per frame
  int hysteresis = 0;         // donors carried over to the next consecutive frame
  int lookahead = 0;          // next-frame donors that join the set
  double luma_min = 100.0;    // brightness of a teeth pixel (0..255)
  double red_diff_max = 25.0; // largest |G - R| of a teeth pixel
  int min_weight = 32;        // fewer teeth pixels fall back to the whole mask
  double weight_decay = 0.6;  // persistence of the previous frame's weights
  bool use_lookahead = true;

  // Reads the "retrieval" and "temporal" blocks; refuses a config without
  // them rather than serving defaults, and a decode envelope other than 12/255.
  static ServeConfig fromHeadMemberJson(std::string_view text);
};

// The decoded bank: bands in donor order (n_donors x stored_h x stored_w x 3).
struct BankData {
  std::vector<uint8_t> bands;
  std::vector<double> cent;           // 2 * n_donors, x then y
  std::array<double, 2> c_canon{};    // x, y
  std::vector<double> aperture;       // n_donors
  GeometryStamp stamp;
  int n_donors = 0;
};

// One output frame.
struct FrameResult {
  std::vector<uint8_t> pixels;  // window_h x window_w x 3 RGB; empty when skipped
  bool skipped = false;
  std::string reason;           // "empty-pi" or "shift-out-of-range" when skipped
  int donors = 0;               // donors blended
  float synth_mean = 0, synth_max = 0;
};

// Running synth-weight statistics over the emitted frames.
struct SynthStats {
  int64_t frames = 0;
  int64_t pixels = 0;
  double sumMeans = 0;
  float max = 0;
};

// What the pass decided for the latest retrieval and the latest emitted
// frame; kept for diagnostics and tests.
struct RetrievalTrace {
  int sy = 0, sx = 0;
  std::vector<float> coarse;   // n_donors
  std::vector<float> exact;    // n_donors; 0 outside the shortlist
  std::vector<int> selection;  // K donors
};
struct EmitTrace {
  int frameIndex = -1;
  std::vector<int> donors;     // the blended set S, in blend order
  std::vector<float> usage;    // per donor of S
  std::vector<int> sticky;     // the list carried to the next frame
};

class TeethPass {
 public:
  TeethPass(const BankData& bank, const HeadWeights& weights, const ServeConfig& config);
  ~TeethPass();
  TeethPass(const TeethPass&) = delete;
  TeethPass& operator=(const TeethPass&) = delete;

  // Pushes frame `frameIndex`; `shift` is null or a (dy, dx) pair that
  // replaces the mask centroid. True when `out` received the previous frame.
  bool push(int frameIndex, const uint8_t* frame, const uint8_t* mask, const int* shift, FrameResult& out);
  // Emits the frame still pending, with no look-ahead. False when there is none.
  bool flush(FrameResult& out);

  const GeometryStamp& stamp() const { return stamp_; }
  const ServeConfig& config() const { return cfg_; }
  int nDonors() const { return n_; }
  const SynthStats& synthStats() const { return synth_; }
  const RetrievalTrace& lastRetrieval() const { return lastRetrieval_; }
  const EmitTrace& lastEmit() const { return lastEmit_; }
  // The coarse index: n_donors x 3 x (H/4 * W/4) halves.
  const std::vector<uint16_t>& index() const { return index_; }

 private:
  struct Pending {
    int index = 0;
    std::vector<uint8_t> frame, mask;
    std::vector<int> selection;
    int sy = 0, sx = 0;
    bool ok = false;
    std::string reason;
  };

  void buildIndex();
  bool deriveShift(const uint8_t* mask, const int* shift, int& sy, int& sx, std::string& reason) const;
  std::vector<int> retrieve(const uint8_t* frame, const uint8_t* mask, int sy, int sx);
  std::vector<int> retrieveSelect(const std::vector<int>& order, const std::vector<float>& exact) const;
  float exactTermFromBand(int d, const uint8_t* frameWin, const float* weight, int r0, int r1) const;
  void gatherWindowsU8(const std::vector<int>& donors, int sy, int sx, uint8_t* out) const;
  void canonicalWindowF16(int d, uint16_t* out) const;
  // Stored-band row / column that window row r / column c of donor d reads
  // for a frame shift; outside [0, stored) means black.
  int64_t srcRow(int d, int sy, int r) const;
  int64_t srcCol(int d, int sx, int c) const;
  void headForward(const std::vector<float>& donors, int k, const float* frameWin, const std::vector<uint8_t>& M,
                   std::vector<float>& weights, std::vector<float>& blend) const;
  void emit(const Pending& p, const std::vector<int>* next, FrameResult& out);

  GeometryStamp stamp_;
  ServeConfig cfg_;
  HeadWeights w_;
  int n_ = 0;
  int H_ = 0, W_ = 0, H4_ = 0, W4_ = 0, H2_ = 0, W2_ = 0;
  int64_t storedH_ = 0, storedW_ = 0;
  std::vector<uint8_t> bands_;
  std::vector<int> dy_, dx_;
  std::vector<double> aperture_;
  std::array<double, 2> cCanon_{};
  std::vector<uint8_t> bandMask_;   // H x W
  std::vector<uint8_t> canon_;      // n x H x W x 3: each donor's canonical window
  std::vector<uint16_t> index_;     // n x 3 x H4*W4
  std::vector<float> prevWeight_;   // empty until the first retrieval
  std::vector<int> sticky_;
  int64_t prevEmitted_ = -2;
  std::unique_ptr<Pending> pending_;
  SynthStats synth_;
  RetrievalTrace lastRetrieval_;
  EmitTrace lastEmit_;
};

// Building blocks with closed-form results, shared with the stream borrow.
namespace pass_detail {
// T[a * 256 + b] = |half(half(b/255) - half(a/255))|, built once.
const float* dTable();
// Indices sorted by ascending value; equal values keep index order.
std::vector<int> stableArgsort(const std::vector<float>& v);
// Average pooling by f of a c x h x w planar image into c x (h/f) x (w/f).
void avgPool(const float* in, int c, int h, int w, int f, float* out);
// Bilinear x2 upsampling with half-pixel centres of an h x w plane.
void upsample2(const float* in, int h, int w, float* out);
// A composed value as a byte: 0 below 0, else rint(min(v, 1) * 255).
uint8_t composeByte(float v);
}  // namespace pass_detail

}  // namespace le::tessera
