/*
 * Runs a float convolution through 8-bit arithmetic as the Int8ConvVNNI custom operator. The
 * constructor reads and range-checks strides, pads, dilations and group. inferShape derives the
 * output dimensions, keeping symbolic names where a "same" convolution preserves them. compute
 * validates shapes and packs Wq once, repacking locally when Wq changes. It then quantises the
 * whole batch with one scale and zero point and builds a zero-point-padded image per sample. The
 * pool runs the int8 row kernel over output rows and dequantises with per-channel scale and bias.
 * registerInt8ConvVNNI adds one process-wide domain to a session options object at most once,
 * marking it with a config entry.
 */
#include "le/graph/int8_conv_vnni.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "le/base/ort.h"
#include "le/graph/custom_op.h"
#include "le/pool/pool.h"
#include "le/simd/int8_conv.h"

namespace le {

// Packed layout, outermost first: group, block of kBlock output channels, kernel row, kernel
// column, group of 4 input channels, then kBlock channels of 4 bytes each.
struct Int8Packed {
  std::vector<int64_t> dims;  // Wq's, [M, Cg, kH, kW]
  std::vector<int8_t> raw;    // Wq as it was packed, to notice weights fed anew
  std::vector<int8_t> w;      // the row kernel's layout (simd/int8_conv.h)
  std::vector<int32_t> wsum;  // per output channel, over every tap
  // mg is the output channels per group, cg4 is Cg rounded up to a multiple of 4 (3 becomes 4),
  // and blocks is the number of kBlock-channel blocks covering mg.
  int mg = 0, cg4 = 0, blocks = 0;

  bool holds(const std::vector<int64_t>& d, const int8_t* data) const {
    // The dimensions are compared first, so memcmp only runs when data has as many elements as
    // raw.
    return d == dims && (raw.empty() || std::memcmp(raw.data(), data, raw.size()) == 0);
  }
};

namespace {

constexpr const char* kWho = "com.vantoral.int8::Int8ConvVNNI: ";
constexpr int kBlock = simd::kInt8Block;

// Every error carries the operator's name, so the runtime's report says which kernel refused.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(kWho + what); }

// An absent attribute takes its default; so does one the runtime cannot read
// as integers.
std::vector<int64_t> intsAttr(const OrtKernelInfo* info, const char* name, std::vector<int64_t> fallback) {
  const OrtApi* a = ort::api();
  size_t n = 0;
  // A first call with a null buffer only asks for the count; any failure, whether the attribute is
  // absent or of another type, falls back to the default.
  if (OrtStatus* st = a->KernelInfoGetAttributeArray_int64(info, name, nullptr, &n)) {
    a->ReleaseStatus(st);
    return fallback;
  }
  std::vector<int64_t> v(n);
  // An empty list skips the second call, which would have nothing to fill.
  if (n) ort::check(a->KernelInfoGetAttributeArray_int64(info, name, v.data(), &n));
  return v;
}

void takeAttr(const OrtKernelInfo* info, const char* name, int64_t* dst, size_t count, int64_t least) {
  // The default is whatever dst holds on entry, so the members must already carry their defaults.
  const std::vector<int64_t> v = intsAttr(info, name, std::vector<int64_t>(dst, dst + count));
  bool ok = v.size() == count;
  // Values must be at most INT_MAX because compute later narrows them to int.
  for (int64_t x : v) ok = ok && x >= least && x <= INT_MAX;
  if (!ok)
    fail(std::string("\"") + name + "\" must be " + std::to_string(count) + " integers >= " + std::to_string(least) +
         ", found " + shapeText(v));
  std::copy(v.begin(), v.end(), dst);
}

std::unique_ptr<Int8Packed> pack(const std::vector<int64_t>& dims, const int8_t* src, int groups) {
  auto p = std::make_unique<Int8Packed>();
  // compute has already checked that these dimensions are at least 1, at most INT_MAX, and that M
  // is a multiple of groups.
  const int M = int(dims[0]), Cg = int(dims[1]), kH = int(dims[2]), kW = int(dims[3]);
  const size_t count = size_t(M) * Cg * kH * kW;
  p->dims = dims;
  p->raw.assign(src, src + count);
  p->mg = M / groups;
  p->cg4 = (Cg + 3) / 4 * 4;
  p->blocks = (p->mg + kBlock - 1) / kBlock;
  // Zero-filled because the loop skips padded slots (c >= Cg or mi >= mg), and those must
  // contribute nothing.
  p->w.assign(size_t(groups) * p->blocks * kH * kW * p->cg4 * kBlock, 0);
  p->wsum.assign(size_t(M), 0);
  int8_t* out = p->w.data();
  for (int g = 0; g < groups; ++g)
    for (int b = 0; b < p->blocks; ++b)
      for (int kh = 0; kh < kH; ++kh)
        for (int kw = 0; kw < kW; ++kw)
          for (int r = 0; r < p->cg4 / 4; ++r)
            for (int j = 0; j < kBlock; ++j)
              for (int k = 0; k < 4; ++k, ++out) {
                // A skipped slot still advances out through the loop increment, which keeps the
                // layout aligned.
                const int mi = b * kBlock + j, c = 4 * r + k;
                if (mi >= p->mg || c >= Cg) continue;
                const int m = g * p->mg + mi;
                *out = src[((size_t(m) * Cg + c) * kH + kh) * kW + kw];
                // The sum runs over every tap and channel of output channel m, padding taps
                // included, so the zero-point term can be removed later.
                p->wsum[size_t(m)] += *out;
              }
  return p;
}

size_t checkedMul(size_t a, size_t b) {
  size_t r;
  // A GCC/Clang builtin that reports overflow instead of wrapping.
  if (__builtin_mul_overflow(a, b, &r)) fail("the padded input does not fit in memory");
  return r;
}

OrtCustomOpDomain* int8Domain() {
  // Built under the static-initialisation guard: concurrent first uses wait for one.
  static const ort::CustomOpDomain domain = [] {
    const OrtApi* a = ort::api();
    OrtCustomOpDomain* raw = nullptr;
    ort::check(a->CreateCustomOpDomain(kInt8Domain, &raw));
    ort::CustomOpDomain d(raw);
    ort::check(a->CustomOpDomain_Add(raw, customOp<Int8ConvVNNIKernel>()));
    return d;
  }();
  // Every session options object gets this same domain pointer.
  return domain.get();
}

// The runtime refuses options that carry the same domain twice; the options'
// own config map (which travels with copies) remembers that it is on board.
constexpr const char* kRegisteredKey = "le.custom_op_domain.com.vantoral.int8";

}  // namespace

void registerInt8ConvVNNI(OrtSessionOptions* options) {
  const OrtApi* a = ort::api();
  int has = 0;
  // The marker is a config entry, so copies of the options see it too.
  ort::check(a->HasSessionConfigEntry(options, kRegisteredKey, &has));
  if (has) return;
  ort::check(a->AddCustomOpDomain(options, int8Domain()));
  // The marker is set only after the domain was added, so a failed add leaves the options
  // unmarked.
  ort::check(a->AddSessionConfigEntry(options, kRegisteredKey, "1"));
}

Int8ConvVNNIKernel::Int8ConvVNNIKernel(const OrtKernelInfo* info) {
  takeAttr(info, "strides", strides, 2, 1);
  takeAttr(info, "pads", pads, 4, 0);
  takeAttr(info, "dilations", dilations, 2, 1);
  int64_t g = 1;
  // An absent or non-integer group means a single group.
  if (OrtStatus* st = ort::api()->KernelInfoGetAttribute_int64(info, "group", &g)) {
    ort::api()->ReleaseStatus(st);
    g = 1;
  }
  if (g < 1 || g > INT_MAX) fail("\"group\" must be an integer >= 1, found " + std::to_string(g));
  group = g;
}

Int8ConvVNNIKernel::~Int8ConvVNNIKernel() = default;

namespace {

// An integer-list attribute of the node being inferred: its values, the
// default when it is absent, or empty when it cannot be read as `count` values.
std::vector<int64_t> inferInts(OrtShapeInferContext* ctx, const char* name, std::vector<int64_t> fallback) {
  const OrtApi* a = ort::api();
  const OrtOpAttr* attr = nullptr;
  if (OrtStatus* st = a->ShapeInferContext_GetAttribute(ctx, name, &attr)) {
    a->ReleaseStatus(st);
    return fallback;
  }
  if (!attr) return fallback;
  // At most 8 values are read; the result only counts when it has exactly as many values as the
  // default.
  std::vector<int64_t> v(8);
  size_t bytes = 0;
  if (OrtStatus* st = a->ReadOpAttr(attr, ORT_OP_ATTR_INTS, v.data(), v.size() * sizeof(int64_t), &bytes)) {
    a->ReleaseStatus(st);
    // An attribute that exists but is unreadable gives an empty result, and inferShape then
    // declares nothing.
    return {};
  }
  v.resize(bytes / sizeof(int64_t));
  return v.size() == fallback.size() ? v : std::vector<int64_t>{};
}

}  // namespace

void Int8ConvVNNIKernel::inferShape(OrtShapeInferContext* ctx) {
  const std::vector<InferDim> x = inferInputDims(ctx, 0), w = inferInputDims(ctx, 1);
  // Any rank but 4, including the rank 0 reported for an unknown rank, leaves the output shape
  // open.
  if (x.size() != 4 || w.size() != 4) return;
  const std::vector<int64_t> st = inferInts(ctx, "strides", {1, 1}), pd = inferInts(ctx, "pads", {0, 0, 0, 0}),
                             dl = inferInts(ctx, "dilations", {1, 1});
  if (st.empty() || pd.empty() || dl.empty()) return;  // the kernel refuses such a node when it is created
  // N comes from X and M from Wq; the spatial sizes start unknown and unnamed, so unresolved ones
  // get fresh names.
  std::vector<InferDim> y = {x[0], w[0], {}, {}};
  for (int i = 0; i < 2; ++i) {
    const InferDim& in = x[2 + i];
    const int64_t k = w[2 + i].size, pads = pd[i] + pd[2 + i];
    if (st[i] < 1 || dl[i] < 1 || k < 0) continue;  // an unknown size of a name of its own
    // Dilated kernel extent: k = 3 with dilation 2 spans 5 inputs.
    const int64_t span = (k - 1) * dl[i] + 1;
    if (in.size >= 0) {
      const int64_t padded = in.size + pads;
      if (padded < span) return;  // the kernel refuses it at run time
      // For example, a size of 64 with pads 1 + 1, span 3 and stride 2 gives (66 - 3) / 2 + 1 =
      // 32.
      y[2 + i].size = (padded - span) / st[i] + 1;
    } else if (st[i] == 1 && pads == span - 1) {
      y[2 + i].name = in.name;  // a "same" convolution keeps the input's size, whatever it is
    }
  }
  inferDeclareOutput(ctx, 0, y);
}

void Int8ConvVNNIKernel::compute(OrtKernelContext* ctx) {
  const OrtValue* xv = kernelInput(ctx, 0);
  const OrtValue* wv = kernelInput(ctx, 1);
  const OrtValue* sv = kernelInput(ctx, 2);
  const OrtValue* bv = kernelInput(ctx, 3);
  const std::vector<int64_t> xs = ort::shapeOf(xv), ws = ort::shapeOf(wv);
  const std::vector<int64_t> ss = ort::shapeOf(sv), bs = ort::shapeOf(bv);

  // X's channels must equal Wq's channels per group times group, and M must split evenly into
  // groups.
  if (xs.size() != 4 || ws.size() != 4 || ws[1] < 1 || ws[2] < 1 || ws[3] < 1 || xs[1] != ws[1] * group ||
      ws[0] % group != 0)
    fail("X is " + shapeText(xs) + " and Wq is " + shapeText(ws) + " with group " + std::to_string(group) +
         "; this kernel needs X [N,C,H,W] and Wq [M,C/group,kH,kW] with M a multiple of group");
  for (const auto* d : {&xs, &ws})
    for (int64_t v : *d)
      if (v > INT_MAX) fail("X " + shapeText(xs) + " or Wq " + shapeText(ws) + " is too large for this kernel");
  const int64_t M = ws[0];
  if (ss != std::vector<int64_t>{M} || bs != std::vector<int64_t>{M})
    fail("scale is " + shapeText(ss) + " and bias is " + shapeText(bs) + "; both must be [" + std::to_string(M) + "]");
  // Multiply-adds summed into one int32 accumulator per output value.
  const int64_t taps = ws[1] * ws[2] * ws[3];
  if (taps > kInt8MaxTaps)
    fail("Wq " + shapeText(ws) + " sums " + std::to_string(taps) +
         " taps per output; int32 sums of byte times weight hold at most " + std::to_string(kInt8MaxTaps));

  const int64_t N = xs[0], C = xs[1], H = xs[2], W = xs[3];
  // Height and width after padding: H = 64 with pads 1 and 1 gives 66.
  const int64_t Hp = H + pads[0] + pads[2], Wp = W + pads[1] + pads[3];
  const int64_t spanH = (ws[2] - 1) * dilations[0] + 1, spanW = (ws[3] - 1) * dilations[1] + 1;
  if (Hp < spanH || Wp < spanW || Hp > INT_MAX || Wp > INT_MAX)
    fail("the kernel spans " + std::to_string(spanH) + " x " + std::to_string(spanW) + " but the padded input is " +
         std::to_string(Hp) + " x " + std::to_string(Wp));
  // For example, Hp = 66, spanH = 3 and stride 1 give OH = 64.
  const int64_t OH = (Hp - spanH) / strides[0] + 1, OW = (Wp - spanW) / strides[1] + 1;
  float* Y = floatData(kernelOutput(ctx, 0, {N, M, OH, OW}));
  // The output is allocated before returning, so an empty result still has its shape.
  if (N == 0 || M == 0) return;

  // Packed once; later runs reuse it while Wq is the same tensor content (a
  // graph may feed Wq as an input that changes between runs).
  const int8_t* wq = nullptr;
  ort::check(ort::api()->GetTensorData(wv, reinterpret_cast<const void**>(&wq)));
  // Only call_once writes packed_; a changed Wq is packed into a local for this run, so concurrent
  // runs never write shared state.
  std::call_once(packOnce_, [&] { packed_ = pack(ws, wq, int(group)); });
  std::unique_ptr<const Int8Packed> fresh;
  const Int8Packed* pk = packed_.get();
  if (!pk->holds(ws, wq)) {
    fresh = pack(ws, wq, int(group));
    pk = fresh.get();
  }

  // Scale and zero point from the range of the whole batch.
  const float* X = floatData(xv);
  const size_t total = size_t(N) * C * H * W;
  // Starting at 0 keeps 0 inside the range, so the zero point lies in 0 to 255; lo = -1 and hi = 3
  // give xScale = 4/255 and zp = 64.
  float lo = 0.0f, hi = 0.0f;
  std::mutex mu;
  // Each task finds the range of its own slice of about 4096 floats, and the mutex merges the
  // results.
  pool::parallelRange(total, 4096, [&](size_t b, size_t e) {
    float l, h;
    simd::int8Range(X + b, e - b, &l, &h);
    std::lock_guard<std::mutex> lock(mu);
    lo = std::min(lo, l);
    hi = std::max(hi, h);
  });
  float xScale = (hi - lo) / 255.0f;
  // For example, hi = 3e38 and lo = -3e38 overflow when subtracted, but dividing each by 255 first
  // stays finite.
  if (std::isinf(xScale)) xScale = hi / 255.0f - lo / 255.0f;  // the difference overflowed, not the range
  // An all-zero input, or a NaN scale (whose comparisons are false), falls back to 1.
  if (!(xScale > 0.0f)) xScale = 1.0f;
  const int zp = int(std::clamp(std::nearbyint(-lo / xScale), 0.0f, 255.0f));

  const float* scale = floatData(sv);
  const float* bias = floatData(bv);
  std::vector<float> comb(static_cast<size_t>(M));
  std::vector<int32_t> zpw(static_cast<size_t>(M));
  for (int64_t m = 0; m < M; ++m) {
    // The input scale and channel m's weight scale are folded into one factor per channel.
    comb[size_t(m)] = xScale * scale[m];
    zpw[size_t(m)] = zp * pk->wsum[size_t(m)];  // |zp * wsum| <= 255 * 128 * kInt8MaxTaps
  }

  // Quantised image, borders padded with the zero point: a padding tap then
  // adds zp * w, which the full-kernel weight sum takes away again, so every
  // position runs the same code and taps in the padding contribute nothing.
  const int Cg = int(ws[1]);
  // Bytes per pixel: each group's channels are padded to cg4, so group 1 with Cg = 3 takes 4
  // bytes.
  const size_t posBytes = size_t(group) * pk->cg4;
  const size_t rowBytes = checkedMul(size_t(Wp), posBytes);
  std::vector<uint8_t> image(checkedMul(size_t(Hp), rowBytes));
  simd::Int8ConvRowArgs args{image.data(), rowBytes,         posBytes,          pk->w.data(),   int(group),
                             pk->cg4,      pk->blocks,       int(ws[2]),        int(ws[3]),     int(strides[0]),
                             int(strides[1]), int(dilations[0]), int(dilations[1]), int(OW)};
  // Accumulators per output pixel: one per packed channel slot across all groups and blocks.
  const size_t accStride = size_t(group) * pk->blocks * kBlock;
  const size_t rowWork = size_t(OW) * accStride * size_t(ws[2] * ws[3]) * pk->cg4;
  // Aims for about 2^18 multiply-adds per task; a row costing more than that makes each row its
  // own task.
  const size_t rowGrain = std::max<size_t>(1, (size_t(1) << 18) / std::max<size_t>(rowWork, 1));
  const size_t plane = size_t(H) * W;

  for (int64_t n = 0; n < N; ++n) {
    // The image is reused across samples; refilling it with zp resets the border before the
    // interior is overwritten.
    std::memset(image.data(), zp, image.size());
    const float* Xn = X + size_t(n) * C * plane;
    // About 4096 input floats per task.
    pool::parallelRange(size_t(H), std::max<size_t>(1, 4096 / std::max<size_t>(size_t(W) * C, 1)),
                        [&](size_t b, size_t e) {
                          for (size_t y = b; y < e; ++y) {
                            // Input row y lands below the top pad and right of the left pad.
                            uint8_t* row = image.data() + (y + size_t(pads[0])) * rowBytes + size_t(pads[1]) * posBytes;
                            for (int64_t g = 0; g < group; ++g)
                              simd::int8QuantizeRows(Xn + size_t(g) * Cg * plane + y * W, plane, size_t(Cg), size_t(W),
                                                     xScale, zp, row + size_t(g) * pk->cg4, posBytes);
                          }
                        });
    float* Yn = Y + size_t(n) * M * OH * OW;
    pool::parallelRange(size_t(OH), rowGrain, [&](size_t b, size_t e) {
      // Each task has its own accumulator row, reused for every output row it handles.
      std::vector<int32_t> acc(size_t(OW) * accStride);
      for (size_t oy = b; oy < e; ++oy) {
        simd::int8ConvRow(args, int(oy), acc.data());
        for (int64_t m = 0; m < M; ++m) {
          // Channel m sits in group m / mg at position j; its accumulator is at g * blocks *
          // kBlock + j, because packing put within-group channel j at block j / kBlock, slot j %
          // kBlock.
          const size_t mi = size_t(m), g = mi / pk->mg, j = mi % pk->mg;
          // The accumulators step accStride per pixel, and the results fill row oy of output plane
          // m.
          simd::int8Dequantize(acc.data() + g * pk->blocks * kBlock + j, accStride, size_t(OW), zpw[mi], comb[mi],
                               bias[m], Yn + (mi * OH + oy) * OW);
        }
      }
    });
  }
}

}  // namespace le
