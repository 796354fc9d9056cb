#include "le/graph/warp_director.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "le/base/ort.h"
#include "le/graph/custom_domain.h"
#include "le/graph/custom_op.h"
#include "le/graph/graph_view.h"
#include "le/graph/gridsample_fast.h"
#include "le/graph/source_cone.h"

namespace le {
namespace {

// Value, second difference across, second difference down and the mixed
// fourth difference of the 3 x 3 patch p(r, c), r and c in -1 .. 1.
struct Terms {
  float c0, dxx, dyy, dxxyy;
};

template <class Patch>
inline Terms termsOf(const Patch& p) {
  const float dyyL = p(-1, -1) - 2.0f * p(0, -1) + p(1, -1);
  const float dyyC = p(-1, 0) - 2.0f * p(0, 0) + p(1, 0);
  const float dyyR = p(-1, 1) - 2.0f * p(0, 1) + p(1, 1);
  return {p(0, 0), p(0, -1) - 2.0f * p(0, 0) + p(0, 1), dyyC, dyyL - 2.0f * dyyC + dyyR};
}

// Bilinear taps of one axis from the unclamped position: left of 0 (or not a
// number) both taps are index 0 with fraction 0, from n - 1 on both are n - 1.
inline void axisTaps(float pos, int n, int& i0, int& i1, float& f) {
  if (!(pos >= 0.0f)) {
    i0 = i1 = 0;
    f = 0.0f;
    return;
  }
  const float q = std::min(pos, float(n - 1));
  const float fl = std::floor(q);
  i0 = int(fl);
  f = q - fl;
  i1 = std::min(i0 + 1, n - 1);
}

inline int clampi(int v, int n) { return v < 0 ? 0 : v >= n ? n - 1 : v; }

struct Band {
  const float* src;
  const float* grid;
  float* out;
  int W, H;
};

void runBand(void* user, size_t task) {
  const Band& b = *static_cast<const Band*>(user);
  const int y0 = int(task) * WarpKernel::kBandRows;
  warpDirectorBand(b.src, b.grid, b.out, b.W, b.H, y0, y0 + WarpKernel::kBandRows);
}

[[noreturn]] void refuseChannels(int64_t C) {
  throw std::runtime_error(
      "com.vantoral::WarpDirector: this node warps the director's 3-channel source and the graph handed it C=" +
      std::to_string(C) + ". REFUSING rather than writing a frame nobody asked for.");
}

}  // namespace

void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0, int y1) {
  const int r0 = std::max(y0, 0), r1 = std::min(y1, H);
  if (W <= 0 || r0 >= r1) return;
  const size_t plane = size_t(H) * size_t(W);
  const float fW = float(W), fH = float(H);
  for (int y = r0; y < r1; ++y) {
    const size_t row = size_t(y) * size_t(W);
    for (int x = 0; x < W; ++x) {
      const float gx = grid[2 * (row + x)], gy = grid[2 * (row + x) + 1];
      const float px = ((gx + 1.0f) * fW - 1.0f) * 0.5f;
      const float py = ((gy + 1.0f) * fH - 1.0f) * 0.5f;
      // The curvature weights follow the unclamped position, as the sampled
      // curvature maps of the block do.
      const float tx = px - std::floor(px), ty = py - std::floor(py);
      const float ax = (1.0f - tx) * tx * 0.5f, ay = (1.0f - ty) * ty * 0.5f;
      int x0, x1, ya, yb;
      float fx, fy;
      axisTaps(px, W, x0, x1, fx);
      axisTaps(py, H, ya, yb, fy);
      const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy, w11 = fx * fy;
      const bool inside = x0 >= 1 && x1 == x0 + 1 && x1 + 1 < W && ya >= 1 && yb == ya + 1 && yb + 1 < H;
      for (int c = 0; c < 3; ++c) {
        const float* P = src + size_t(c) * plane;
        Terms t00, t10, t01, t11;
        if (inside) {
          // The four 3 x 3 patches lie in one 4 x 4 window: load it once, and
          // let neighbouring taps share their column second differences (the
          // same operations as termsOf, so the same values).
          float win[4][4];
          for (int i = 0; i < 4; ++i) {
            const float* r = P + size_t(ya - 1 + i) * W + (x0 - 1);
            for (int j = 0; j < 4; ++j) win[i][j] = r[j];
          }
          Terms* t[2][2] = {{&t00, &t10}, {&t01, &t11}};
          for (int i = 1; i <= 2; ++i) {
            float dyy[4];
            for (int j = 0; j < 4; ++j) dyy[j] = win[i - 1][j] - 2.0f * win[i][j] + win[i + 1][j];
            for (int j = 1; j <= 2; ++j)
              *t[i - 1][j - 1] = {win[i][j], win[i][j - 1] - 2.0f * win[i][j] + win[i][j + 1], dyy[j],
                                  dyy[j - 1] - 2.0f * dyy[j] + dyy[j + 1]};
          }
        } else {
          auto at = [&](int cy, int cx) {
            return [=](int r, int q) { return P[size_t(clampi(cy + r, H)) * W + clampi(cx + q, W)]; };
          };
          t00 = termsOf(at(ya, x0));
          t10 = termsOf(at(ya, x1));
          t01 = termsOf(at(yb, x0));
          t11 = termsOf(at(yb, x1));
        }
        const float S = w00 * t00.c0 + w10 * t10.c0 + w01 * t01.c0 + w11 * t11.c0;
        const float Sxx = w00 * t00.dxx + w10 * t10.dxx + w01 * t01.dxx + w11 * t11.dxx;
        const float Syy = w00 * t00.dyy + w10 * t10.dyy + w01 * t01.dyy + w11 * t11.dyy;
        const float Sxxyy = w00 * t00.dxxyy + w10 * t10.dxxyy + w01 * t01.dxxyy + w11 * t11.dxxyy;
        out[size_t(c) * plane + row + x] = ax * ay * Sxxyy + (S - Sxx * ax - Syy * ay);
      }
    }
  }
}

void warpDirector(const float* src, const float* grid, float* out, int W, int H) {
  warpDirectorBand(src, grid, out, W, H, 0, H);
}

void WarpKernel::compute(OrtKernelContext* ctx) {
  const OrtValue* sv = kernelInput(ctx, 0);
  const OrtValue* gv = kernelInput(ctx, 1);
  const std::vector<int64_t> ss = ort::shapeOf(sv), gs = ort::shapeOf(gv);
  if (ss.size() == 4 && ss[1] != 3) refuseChannels(ss[1]);
  // The warp reads grid at src's own size; any other grid would be read out of bounds.
  if (ss.size() != 4 || gs.size() != 4 || gs[0] != ss[0] || gs[1] != ss[2] || gs[2] != ss[3] || gs[3] != 2)
    throw std::runtime_error("com.vantoral::WarpDirector: src is " + shapeText(ss) + " and grid is " + shapeText(gs) +
                             "; this kernel needs src [N,3,H,W] and grid [N,H,W,2] of the same N, H and W");
  if (ss[2] > INT_MAX / 2 || ss[3] > INT_MAX / 2)
    throw std::runtime_error("com.vantoral::WarpDirector: src " + shapeText(ss) + " is too large for this kernel");
  float* out = floatData(kernelOutput(ctx, 0, ss));
  const int64_t N = ss[0];
  const int H = int(ss[2]), W = int(ss[3]);
  lastW = W;
  lastH = H;
  if (N == 0 || H == 0 || W == 0) return;
  const float* src = floatData(sv);
  const float* grid = floatData(gv);
  const size_t sStride = size_t(3) * H * W, gStride = size_t(H) * W * 2;
  const size_t tasks = (size_t(H) + kBandRows - 1) / kBandRows;
  for (int64_t n = 0; n < N; ++n) {
    Band band{src + n * sStride, grid + n * gStride, out + n * sStride, W, H};
    ort::check(ort::api()->KernelContext_ParallelFor(ctx, runBand, tasks, 0, &band));
  }
}

void WarpKernel::inferShape(OrtShapeInferContext* ctx) { inferSameShape(ctx, 0, 0, 4); }

// ---- the rewrite --------------------------------------------------------------

namespace {

bool isSampler(const GsNodeInfo& n) { return n.opType == "GridSample" || n.opType == "GridSampleFast"; }

// Whether a value is computed from the grid's own sources alone: constants,
// the graph inputs the grid is computed from, and nodes reading only such
// values. The sampler's output, and whatever follows from it, never is.
class GridSide {
 public:
  GridSide(const GsGraphView& g, size_t sampler, const std::string& grid) : g_(g), sampler_(sampler) {
    std::vector<std::string> todo{grid};
    std::unordered_set<std::string> seen;
    while (!todo.empty()) {
      const std::string v = std::move(todo.back());
      todo.pop_back();
      if (v.empty() || !seen.insert(v).second || g.initializers.count(v)) continue;
      const size_t p = g.producerOf(v);
      if (p == GsGraphView::npos) {
        sources_.insert(v);
      } else if (p != sampler) {
        for (const auto& in : g.nodes[p].inputs) todo.push_back(in);
      }
    }
  }

  bool operator()(const std::string& value) {
    // Depth first without recursion: a long chain of nodes must not exhaust the stack.
    std::vector<std::pair<std::string, bool>> stack{{value, false}};
    while (!stack.empty()) {
      const std::string v = stack.back().first;
      const bool expanded = stack.back().second;
      const auto known = memo_.find(v);
      if (!expanded) {
        if (known != memo_.end()) {  // decided, or on the current path (a cycle: no)
          stack.pop_back();
          continue;
        }
        const size_t p = g_.producerOf(v);
        int8_t leaf = -1;
        if (v.empty() || g_.initializers.count(v)) leaf = 1;  // an omitted optional input, or a constant
        else if (p == GsGraphView::npos) leaf = sources_.count(v) ? 1 : 0;
        else if (p == sampler_) leaf = 0;
        else if (g_.nodes[p].opType == "Constant") leaf = 1;
        if (leaf >= 0) {
          memo_[v] = leaf;
          stack.pop_back();
          continue;
        }
        memo_[v] = -1;
        stack.back().second = true;
        for (const auto& in : g_.nodes[p].inputs) stack.push_back({in, false});
        continue;
      }
      bool side = true;
      for (const auto& in : g_.nodes[g_.producerOf(v)].inputs) side = side && memo_[in] == 1;
      memo_[v] = side ? 1 : 0;
      stack.pop_back();
    }
    return memo_[value] == 1;
  }

 private:
  const GsGraphView& g_;
  size_t sampler_;
  std::unordered_set<std::string> sources_;
  std::unordered_map<std::string, int8_t> memo_;  // 1 grid side, 0 not, -1 being decided
};

// The recombination exactly: the sampler and its four Slices (one sampled
// group each), then the Mul, Sub and Add nodes that fold the groups into one
// image. A Mul scales one group by a value of the grid side; a Sub or Add
// joins two folds of different groups. Arithmetic on the folded image (or on
// anything from outside) is not the block's, so it stays in the graph.
struct Recombination {
  std::vector<uint8_t> in;  // per node
  std::string reason;       // why the block is not the warp's; empty when it is
  std::string exit;
};

Recombination recombination(const GsGraphView& g, size_t sampler, const std::string& grid) {
  Recombination rec;
  rec.in.assign(g.nodes.size(), 0);
  rec.in[sampler] = 1;
  // Per block value: the groups it holds, and which of them were scaled.
  struct Fold {
    unsigned groups = 0, scaled = 0;
  };
  std::unordered_map<std::string, Fold> folds;
  unsigned group = 0;
  for (size_t r : g.readersOf(g.nodes[sampler].outputs[0])) {
    if (g.nodes[r].opType != "Slice") continue;
    rec.in[r] = 1;
    if (group < 4)
      for (const auto& o : g.nodes[r].outputs) folds[o] = {1u << group, 0};
    ++group;
  }
  if (group != 4) {
    rec.reason = "the sampler's output feeds " + std::to_string(group) + " Slices, not the 4 sampled groups";
    return rec;
  }
  GridSide gridSide(g, sampler, grid);
  auto fold = [&](const std::string& v) -> const Fold* {
    const auto it = folds.find(v);
    return it == folds.end() ? nullptr : &it->second;
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t k = 0; k < g.nodes.size(); ++k) {
      const GsNodeInfo& n = g.nodes[k];
      if (rec.in[k] || n.inputs.size() != 2 || n.outputs.size() != 1 || n.outputs[0].empty()) continue;
      const bool mul = n.opType == "Mul";
      if (!mul && n.opType != "Sub" && n.opType != "Add") continue;
      const Fold *a = fold(n.inputs[0]), *b = fold(n.inputs[1]);
      Fold made;
      if (mul) {
        if (!a == !b) continue;
        const Fold* f = a ? a : b;
        if (std::popcount(f->groups) != 1) continue;  // scales a folded image: after the warp
        const std::string& other = n.inputs[a ? 1 : 0];
        if (!gridSide(other)) {
          rec.reason = "the recombination's Mul '" + n.name + "' scales a sampled group by '" + other +
                       "', which is not computed from the grid";
          return rec;
        }
        made = {f->groups, f->groups};
      } else {
        if (!a || !b || (a->groups & b->groups)) continue;
        made = {a->groups | b->groups, a->scaled | b->scaled};
      }
      rec.in[k] = 1;
      folds[n.outputs[0]] = made;
      grew = true;
    }
  }
  std::vector<std::string> exits;
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    if (!rec.in[k]) continue;
    for (const auto& v : g.nodes[k].outputs) {
      if (v.empty() || std::find(exits.begin(), exits.end(), v) != exits.end()) continue;
      bool leaves = g.outputs.count(v) > 0;
      for (size_t r : g.readersOf(v)) leaves = leaves || !rec.in[r];
      if (leaves) exits.push_back(v);
    }
  }
  if (exits.size() != 1) {
    rec.reason = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
    return rec;
  }
  // The warp's image is its value term plus the three curvature terms, each
  // weighted: all four groups, all but one scaled.
  const Fold* f = fold(exits[0]);
  if (!f || f->groups != 0xFu || std::popcount(f->scaled) != 3) {
    rec.reason = "the recombination's exit '" + exits[0] + "' does not fold the 4 sampled groups into one image";
    return rec;
  }
  rec.exit = exits[0];
  return rec;
}

// Finds the block in a read graph; sampler receives the fused GridSample's position.
bool findBlock(const GsGraphView& g, GsSlice model, WarpBlock& b, size_t& sampler, std::string& reason) {
  if (findSourceConeBoundary(model, b.boundary) != 1) {
    reason = std::string("not one Concat consuming ") + kPrgb;
    return false;
  }
  sampler = GsGraphView::npos;
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    const GsNodeInfo& n = g.nodes[k];
    if (!isSampler(n) || n.inputs.empty() || n.inputs[0] != b.boundary) continue;
    if (sampler != GsGraphView::npos) {
      reason = "two GridSamples on the cone's tip";
      return false;
    }
    sampler = k;
  }
  if (sampler == GsGraphView::npos) {
    reason = "no GridSample consuming '" + b.boundary + "'";
    return false;
  }
  const GsNodeInfo& gs = g.nodes[sampler];
  const bool fused = gs.opType == "GridSample" ? gsIsRewritableGridSample(gs.body) : gs.domain == kVantoralDomain;
  if (!fused) {
    reason = "the fused GridSample is not bilinear/border/align_corners=0";
    return false;
  }
  if (gs.outputs.empty() || gs.outputs[0].empty()) {
    reason = "the fused GridSample has no output";
    return false;
  }
  const std::string grid = gs.inputs.size() > 1 ? gs.inputs[1] : std::string();
  const Recombination rec = recombination(g, sampler, grid);
  if (!rec.reason.empty()) {
    reason = rec.reason;
    return false;
  }
  b.grid = grid;
  if (g.producerOf(b.grid) == GsGraphView::npos) {
    reason = "the grid has no producer";
    return false;
  }
  b.exit = rec.exit;
  return true;
}

}  // namespace

bool findWarpBlock(GsSlice model, WarpBlock* block, std::string& reason) {
  if (!block) {
    reason = "no out param";
    return false;
  }
  std::vector<uint8_t> merged;
  const GsSlice m = gsMergedGraphs(model, merged);
  const GsSlice graph = gsGraphOf(m);
  if (graph.empty()) {
    reason = "no graph";
    return false;
  }
  const GsGraphView g(graph);
  size_t sampler;
  WarpBlock b;
  if (!findBlock(g, m, b, sampler, reason)) return false;
  *block = std::move(b);
  return true;
}

size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason) {
  std::vector<uint8_t> merged;
  const GsSlice m = gsMergedGraphs(GsSlice(model), merged);
  const GsSlice graph = gsGraphOf(m);
  if (graph.empty()) {
    reason = "no graph";
    return 0;
  }
  const GsGraphView g(graph);
  WarpBlock b;
  size_t sampler;
  if (!findBlock(g, m, b, sampler, reason)) return 0;
  std::vector<uint8_t> drop;
  if (!gsGraphCone(g, b.boundary, drop, reason)) return 0;
  size_t again = GsGraphView::npos;
  for (size_t k = 0; k < g.nodes.size() && again == GsGraphView::npos; ++k)
    if (isSampler(g.nodes[k]) && !g.nodes[k].inputs.empty() && g.nodes[k].inputs[0] == b.boundary) again = k;
  if (again != sampler) {
    reason = "the GridSample moved between passes";
    return 0;
  }
  const Recombination rec = recombination(g, sampler, b.grid);
  for (size_t k = 0; k < drop.size(); ++k) drop[k] = drop[k] || rec.in[k];

  // Nothing that stays may need a value the removed nodes made, the exit aside
  // (the new node makes it): the cone's tip read by another node, or a grid
  // computed from the prior, would be left without a producer.
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    if (!drop[k]) continue;
    for (const auto& v : g.nodes[k].outputs) {
      if (v.empty() || v == b.exit) continue;
      std::string reader = v == b.grid ? "the warp node's grid" : g.outputs.count(v) ? "the graph outputs" : "";
      for (size_t r : g.readersOf(v))
        if (!drop[r] && reader.empty()) reader = g.nodes[r].opType;
      if (!reader.empty()) {
        reason = "block value '" + v + "' is also read by " + reader;
        return 0;
      }
    }
  }

  size_t removed = 0;
  for (uint8_t d : drop) removed += d;
  std::vector<uint8_t> out;
  gsRewriteNodes(
      m, out,
      [&](size_t k, const GsField& f, std::vector<uint8_t>& gb) {
        if (k == sampler)
          gsPutDomainNode(gb, WarpKernel::kName, kVantoralDomain, {kPrgb, b.grid}, b.exit, "le_warp_director");
        else if (k >= drop.size() || !drop[k])
          gsPutRaw(gb, f.raw);
      },
      [&](const GsField& f) { return f.number == 13 && f.wire == 2 && gsFirstStr(f.payload, 1) == b.boundary; });
  if (!gsHasOpsetImport(m, kVantoralDomain)) gsPutOpsetImport(out, kVantoralDomain, 1);
  model.swap(out);
  return removed;
}

}  // namespace le
