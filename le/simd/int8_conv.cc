// Int8 convolution pieces, one body per target.
//
// The row sums take the dot-product instruction each target has: VNNI's
// four-byte dot products on AVX3_DL, sign-widened 16-bit pair products on
// AVX2 and AVX3 (the byte-pair instruction saturates at 16 bits, which would
// break exactness for large weights), and plain integer loops elsewhere. All
// are exact, so the choice shows only in speed.

// AVX3_DL carries VNNI; Highway leaves it out of the compiled set unless asked.
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL 1
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "le/simd/int8_conv.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>
#include <cstring>

#include "le/simd/int8_conv.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// ---- range and quantisation -------------------------------------------------

template <class D>
HWY_INLINE void RangeStep(D d, const float* HWY_RESTRICT x, hn::Vec<D>& mn, hn::Vec<D>& mx) {
  const auto raw = hn::LoadU(d, x);
  const auto v = hn::IfThenElseZero(hn::IsFinite(raw), raw);
  mn = hn::Min(mn, v);
  mx = hn::Max(mx, v);
}

void Int8Range(const float* HWY_RESTRICT x, size_t n, float* lo, float* hi) {
  const hn::ScalableTag<float> d;
  const size_t N = hn::Lanes(d);
  auto mn = hn::Zero(d), mx = hn::Zero(d);
  size_t i = 0;
  for (; i + N <= n; i += N) RangeStep(d, x + i, mn, mx);
  float l = hn::GetLane(hn::MinOfLanes(d, mn)), h = hn::GetLane(hn::MaxOfLanes(d, mx));
  const hn::CappedTag<float, 1> d1;
  auto mn1 = hn::Set(d1, l), mx1 = hn::Set(d1, h);
  for (; i < n; ++i) RangeStep(d1, x + i, mn1, mx1);
  l = hn::GetLane(mn1);
  h = hn::GetLane(mx1);
  // Min and max of +0 and -0 may return either; callers compare bytes.
  *lo = l == 0.0f ? 0.0f : l;
  *hi = h == 0.0f ? 0.0f : h;
}

template <class D, class DI, class DU8>
HWY_INLINE void QuantizeStep(D d, DI di, DU8 du8, const float* HWY_RESTRICT x, hn::Vec<D> scale, hn::Vec<D> lo,
                             hn::Vec<D> hi, hn::Vec<DI> zp, uint8_t* HWY_RESTRICT out) {
  auto v = hn::Round(hn::Div(hn::LoadU(d, x), scale));
  v = hn::IfThenElseZero(hn::Eq(v, v), v);  // NaN -> 0
  v = hn::Min(hn::Max(v, lo), hi);          // integral bounds: clamping commutes with rounding
  hn::StoreU(hn::DemoteTo(du8, hn::Add(hn::ConvertTo(di, v), zp)), du8, out);
}

// Channels of one image row in blocks: each block is quantised plane by plane
// into a small tile, then written position by position, so both the float
// reads and the byte writes run contiguously.
void Int8QuantizeRows(const float* HWY_RESTRICT x, size_t planeStride, size_t channels, size_t width, float scale,
                      int zp, uint8_t* HWY_RESTRICT q, size_t posStride) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const hn::Rebind<uint8_t, decltype(d)> du8;
  const hn::CappedTag<float, 1> d1;
  const hn::RebindToSigned<decltype(d1)> di1;
  const hn::Rebind<uint8_t, decltype(d1)> du81;
  const size_t N = hn::Lanes(d);
  const auto vs = hn::Set(d, scale), vlo = hn::Set(d, float(-zp)), vhi = hn::Set(d, float(255 - zp));
  const auto vzp = hn::Set(di, zp);
  const auto vs1 = hn::Set(d1, scale), vlo1 = hn::Set(d1, float(-zp)), vhi1 = hn::Set(d1, float(255 - zp));
  const auto vzp1 = hn::Set(di1, zp);
  constexpr size_t kC = 16, kX = 128;
  HWY_ALIGN uint8_t tile[kC][kX + 64];
  for (size_t x0 = 0; x0 < width; x0 += kX) {
    const size_t xn = width - x0 < kX ? width - x0 : kX;
    for (size_t c0 = 0; c0 < channels; c0 += kC) {
      const size_t cn = channels - c0 < kC ? channels - c0 : kC;
      for (size_t c = 0; c < cn; ++c) {
        const float* src = x + (c0 + c) * planeStride + x0;
        size_t i = 0;
        for (; i + N <= xn; i += N) QuantizeStep(d, di, du8, src + i, vs, vlo, vhi, vzp, tile[c] + i);
        for (; i < xn; ++i) QuantizeStep(d1, di1, du81, src + i, vs1, vlo1, vhi1, vzp1, tile[c] + i);
      }
      uint8_t* dst = q + x0 * posStride + c0;
      for (size_t i = 0; i < xn; ++i, dst += posStride)
        for (size_t c = 0; c < cn; ++c) dst[c] = tile[c][i];
    }
  }
}

// ---- dequantisation --------------------------------------------------------------

template <class D, class DI>
HWY_INLINE hn::Vec<D> DequantizeStep(D d, DI, hn::Vec<DI> acc, hn::Vec<DI> z, hn::Vec<D> k, hn::Vec<D> b) {
  return hn::Add(hn::Mul(hn::ConvertTo(d, hn::Sub(acc, z)), k), b);
}

void Int8Dequantize(const int32_t* HWY_RESTRICT acc, size_t accStride, size_t n, int32_t zpw, float k, float bias,
                    float* HWY_RESTRICT y) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const hn::CappedTag<float, 1> d1;
  const hn::RebindToSigned<decltype(d1)> di1;
  const size_t N = hn::Lanes(d);
  size_t i = 0;
  // Gather indices are 32-bit lanes.
  if (accStride <= size_t(INT32_MAX) / N) {
    const auto idx = hn::Mul(hn::Iota(di, 0), hn::Set(di, int32_t(accStride)));
    const auto z = hn::Set(di, zpw);
    const auto vk = hn::Set(d, k), vb = hn::Set(d, bias);
    for (; i + N <= n; i += N) hn::StoreU(DequantizeStep(d, di, hn::GatherIndex(di, acc + i * accStride, idx), z, vk, vb), d, y + i);
  }
  for (; i < n; ++i)
    hn::StoreU(DequantizeStep(d1, di1, hn::Set(di1, acc[i * accStride]), hn::Set(di1, zpw), hn::Set(d1, k),
                              hn::Set(d1, bias)),
               d1, y + i);
}

// ---- row sums -----------------------------------------------------------------

HWY_INLINE int32_t Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The tile loops must unroll fully so that the accumulators live in registers.
#define LE_UNROLL _Pragma("GCC unroll 16")

// A tile is P output positions (xStep bytes apart) of one 16-channel block;
// q is the first position's tap (0, 0), w the block's weights, out the first
// position's 16 sums (outStride apart).
struct Tile {
  const uint8_t* q;
  size_t xStep;
  const int8_t* w;
  int32_t* out;
  size_t outStride;
};

// Per target, Dot holds one position's 16 sums (Acc) and one 4-channel run of
// the block's 64 weight bytes as the target wants them (W): Load reads the
// weights, Step adds four bytes (packed in an int32) times them, Store writes
// the 16 sums.
#if HWY_TARGET == HWY_AVX3_DL
// Highway's AVX3_DL target string leaves out avx512vnni although the target
// requires it. The whole string is repeated: clang lets an explicit target
// attribute replace the one Highway's pragma gives.
#define LE_INT8_TILE_ATTR __attribute__((target(HWY_TARGET_STR ",avx512vnni")))
constexpr int kTileP = 8;

struct Dot {
  using Acc = __m512i;
  using W = __m512i;
  static LE_INT8_TILE_ATTR HWY_INLINE Acc Zero() { return _mm512_setzero_si512(); }
  static LE_INT8_TILE_ATTR HWY_INLINE W Load(const int8_t* w) { return _mm512_loadu_si512(w); }
  static LE_INT8_TILE_ATTR HWY_INLINE void Step(Acc& acc, int32_t q4, const W& w) {
    acc = _mm512_dpbusd_epi32(acc, _mm512_set1_epi32(q4), w);
  }
  static LE_INT8_TILE_ATTR HWY_INLINE void Store(const Acc& acc, int32_t* out) { _mm512_storeu_si512(out, acc); }
};

#elif HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
#define LE_INT8_TILE_ATTR
constexpr int kTileP = 2;

// Four channels' weights widened to 16 bits times four bytes repeated: each
// 32-bit lane is a pair product, lanes 2m and 2m + 1 both belong to channel m.
struct Dot {
  struct Acc {
    __m256i v[4];
  };
  using W = Acc;
  static HWY_INLINE Acc Zero() {
    const __m256i z = _mm256_setzero_si256();
    return {{z, z, z, z}};
  }
  static HWY_INLINE W Load(const int8_t* w) {
    W r;
    LE_UNROLL
    for (int k = 0; k < 4; ++k) r.v[k] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * k)));
    return r;
  }
  static HWY_INLINE void Step(Acc& acc, int32_t q4, const W& w) {
    const __m256i qb = _mm256_broadcastq_epi64(_mm_cvtepu8_epi16(_mm_cvtsi32_si128(q4)));
    LE_UNROLL
    for (int k = 0; k < 4; ++k) acc.v[k] = _mm256_add_epi32(acc.v[k], _mm256_madd_epi16(w.v[k], qb));
  }
  static HWY_INLINE void Store(const Acc& acc, int32_t* out) {
    alignas(32) int32_t pairs[32];
    LE_UNROLL
    for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + 8 * k), acc.v[k]);
    for (int m = 0; m < kInt8Block; ++m) out[m] = pairs[2 * m] + pairs[2 * m + 1];
  }
};

#else
#define LE_INT8_TILE_ATTR
constexpr int kTileP = 4;

struct Dot {
  struct Acc {
    int32_t v[kInt8Block];
  };
  using W = const int8_t*;
  static HWY_INLINE Acc Zero() { return {}; }
  static HWY_INLINE W Load(const int8_t* w) { return w; }
  static HWY_INLINE void Step(Acc& acc, int32_t q4, const W& w) {
    uint8_t q[4];
    std::memcpy(q, &q4, 4);
    for (int m = 0; m < kInt8Block; ++m)
      acc.v[m] += q[0] * w[4 * m] + q[1] * w[4 * m + 1] + q[2] * w[4 * m + 2] + q[3] * w[4 * m + 3];
  }
  static HWY_INLINE void Store(const Acc& acc, int32_t* out) { std::memcpy(out, acc.v, sizeof(acc.v)); }
};
#endif

template <int P>
LE_INT8_TILE_ATTR void RunTile(const Int8ConvRowArgs& a, const Tile& t) {
  typename Dot::Acc acc[P];
  LE_UNROLL
  for (int p = 0; p < P; ++p) acc[p] = Dot::Zero();
  const int runs = a.cg4 / 4;
  const int8_t* w = t.w;
  for (int kh = 0; kh < a.kH; ++kh) {
    for (int kw = 0; kw < a.kW; ++kw) {
      const uint8_t* q = t.q + size_t(kh) * a.dilH * a.rowBytes + size_t(kw) * a.dilW * a.posBytes;
      for (int r = 0; r < runs; ++r, w += 64, q += 4) {
        const typename Dot::W wv = Dot::Load(w);
        LE_UNROLL
        for (int p = 0; p < P; ++p) Dot::Step(acc[p], Load4(q + p * t.xStep), wv);
      }
    }
  }
  LE_UNROLL
  for (int p = 0; p < P; ++p) Dot::Store(acc[p], t.out + p * t.outStride);
}

// The tail of a row: fewer than kTileP positions.
LE_INT8_TILE_ATTR void RunTail(int n, const Int8ConvRowArgs& a, const Tile& t) {
  static_assert(kTileP <= 8, "tails up to 7");
  switch (n) {
    case 1: return RunTile<1>(a, t);
    case 2: if constexpr (kTileP > 2) return RunTile<2>(a, t); break;
    case 3: if constexpr (kTileP > 3) return RunTile<3>(a, t); break;
    case 4: if constexpr (kTileP > 4) return RunTile<4>(a, t); break;
    case 5: if constexpr (kTileP > 5) return RunTile<5>(a, t); break;
    case 6: if constexpr (kTileP > 6) return RunTile<6>(a, t); break;
    case 7: if constexpr (kTileP > 7) return RunTile<7>(a, t); break;
    default: break;
  }
}

LE_INT8_TILE_ATTR void Int8ConvRow(const Int8ConvRowArgs& a, int oy, int32_t* HWY_RESTRICT acc) {
  const size_t accStride = size_t(a.groups) * a.blocks * kInt8Block;
  const size_t xStep = size_t(a.strideW) * a.posBytes;
  const size_t blockBytes = size_t(a.kH) * a.kW * a.cg4 * kInt8Block;
  const uint8_t* row = a.image + size_t(oy) * a.strideH * a.rowBytes;
  for (int g = 0; g < a.groups; ++g) {
    for (int b = 0; b < a.blocks; ++b) {
      const size_t block = size_t(g) * a.blocks + b;
      Tile t{row + size_t(g) * a.cg4, xStep, a.packed + block * blockBytes, acc + block * kInt8Block, accStride};
      int ox = 0;
      for (; ox + kTileP <= a.OW; ox += kTileP) {
        RunTile<kTileP>(a, t);
        t.q += kTileP * xStep;
        t.out += kTileP * accStride;
      }
      if (ox < a.OW) RunTail(a.OW - ox, a, t);
    }
  }
}

#undef LE_INT8_TILE_ATTR
#undef LE_UNROLL

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le::simd {

HWY_EXPORT(Int8Range);
HWY_EXPORT(Int8QuantizeRows);
HWY_EXPORT(Int8ConvRow);
HWY_EXPORT(Int8Dequantize);

void int8Range(const float* x, size_t n, float* lo, float* hi) { HWY_DYNAMIC_DISPATCH(Int8Range)(x, n, lo, hi); }

void int8QuantizeRows(const float* x, size_t planeStride, size_t channels, size_t width, float scale, int zp,
                      uint8_t* q, size_t posStride) {
  HWY_DYNAMIC_DISPATCH(Int8QuantizeRows)(x, planeStride, channels, width, scale, zp, q, posStride);
}

void int8ConvRow(const Int8ConvRowArgs& a, int oy, int32_t* acc) { HWY_DYNAMIC_DISPATCH(Int8ConvRow)(a, oy, acc); }

void int8Dequantize(const int32_t* acc, size_t accStride, size_t n, int32_t zpw, float k, float bias, float* y) {
  HWY_DYNAMIC_DISPATCH(Int8Dequantize)(acc, accStride, n, zpw, k, bias, y);
}

}  // namespace le::simd
#endif  // HWY_ONCE
