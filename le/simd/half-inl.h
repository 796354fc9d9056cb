// Vector binary16 <-> binary32 conversions shared by the kernels. They work in
// integer lanes with exactly the arithmetic of half_bits.h, because hardware
// conversions differ between targets (and some targets have none); the one
// exception is narrowing on x86 with F16C, whose bits are the same.

// Re-included once per target by foreach_target.h.
#if defined(LE_SIMD_HALF_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LE_SIMD_HALF_INL_H_
#undef LE_SIMD_HALF_INL_H_
#else
#define LE_SIMD_HALF_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// h: binary16 patterns zero-extended into int32 lanes. Returns binary32 bits.
template <class DI>
HWY_INLINE hn::Vec<DI> HalfToFloatBits(DI di, hn::Vec<DI> h) {
  const hn::Rebind<float, DI> df;
  const auto sign = hn::ShiftLeft<16>(hn::And(h, hn::Set(di, 0x8000)));
  const auto em = hn::And(h, hn::Set(di, 0x7fff));
  const auto infNan = hn::Or(hn::ShiftLeft<13>(em), hn::Set(di, 0x7f800000));
  const auto normal = hn::Add(hn::ShiftLeft<13>(em), hn::Set(di, 0x38000000));
  const auto sub = hn::BitCast(di, hn::Mul(hn::ConvertTo(df, em), hn::Set(df, 0x1p-24f)));
  const auto r = hn::IfThenElse(hn::Gt(em, hn::Set(di, 0x7bff)), infNan,
                                hn::IfThenElse(hn::Gt(em, hn::Set(di, 0x3ff)), normal, sub));
  return hn::Or(r, sign);
}

// f: binary32 bits. Returns binary16 patterns (round to nearest even, quiet
// NaN with the top payload bits) zero-extended into int32 lanes.
template <class DI>
HWY_INLINE hn::Vec<DI> FloatToHalfBits(DI di, hn::Vec<DI> f) {
  const hn::RebindToUnsigned<DI> du;
  const auto sign = hn::BitCast(di, hn::And(hn::ShiftRight<16>(hn::BitCast(du, f)), hn::Set(du, 0x8000u)));
  const auto a = hn::And(f, hn::Set(di, 0x7fffffff));
  const auto one = hn::Set(di, 1);

  const auto nan = hn::Or(hn::Set(di, 0x7e00), hn::And(hn::ShiftRight<13>(a), hn::Set(di, 0x3ff)));
  const auto normal = hn::ShiftRight<13>(
      hn::Add(hn::Sub(a, hn::Set(di, 0x38000000 - 0xfff)), hn::And(hn::ShiftRight<13>(a), one)));
  auto r = hn::IfThenElse(hn::Gt(a, hn::Set(di, 0x7f800000)), nan,
                          hn::IfThenElse(hn::Gt(a, hn::Set(di, 0x477fffff)), hn::Set(di, 0x7c00), normal));
  r = hn::IfThenZeroElse(hn::Lt(a, hn::Set(di, 0x33000000)), r);  // below 2^-25: zero
  const auto subnormal = hn::And(hn::Lt(a, hn::Set(di, 0x38800000)), hn::Gt(a, hn::Set(di, 0x32ffffff)));
  // Rare in practice and costly where shifts by vector counts are emulated.
  if (!hn::AllFalse(di, subnormal)) {
    // The significand shifted right by 126 - exponent, rounded to nearest
    // even. The exponent is clamped so that lanes of the other cases keep
    // their shift counts in range; their result is discarded.
    const auto e = hn::Min(hn::Max(hn::ShiftRight<23>(a), hn::Set(di, 102)), hn::Set(di, 112));
    const auto s = hn::Sub(hn::Set(di, 126), e);
    const auto sig = hn::Or(hn::And(a, hn::Set(di, 0x7fffff)), hn::Set(di, 0x800000));
    const auto halfMinus1 = hn::Sub(hn::Shl(one, hn::Sub(s, one)), one);
    const auto sub = hn::Shr(hn::Add(hn::Add(sig, halfMinus1), hn::And(hn::Shr(sig, s), one)), s);
    r = hn::IfThenElse(subnormal, sub, r);
  }
  return hn::Or(r, sign);
}

// Floats to binary16 patterns. x86 targets with F16C use the hardware
// conversion: its immediate selects round to nearest even whatever MXCSR
// says, and it quiets a NaN keeping the top payload bits, so it gives the
// integer path's bits (the per-target tests compare them). Elsewhere the
// integer path runs, since hardware NaN and flush-to-zero handling varies.
template <class DF>
HWY_INLINE hn::Vec<hn::Rebind<uint16_t, DF>> NarrowToHalf(DF df, hn::Vec<DF> x) {
  const hn::Rebind<uint16_t, DF> d16;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
  return hn::BitCast(d16, hn::DemoteTo(hn::Rebind<hwy::float16_t, DF>(), x));
#else
  const hn::RebindToSigned<DF> di;
  return hn::DemoteTo(d16, FloatToHalfBits(di, hn::BitCast(di, x)));
#endif
}

// binary16 patterns to floats, exactly (NaN payloads kept, never quieted).
template <class DF>
HWY_INLINE hn::Vec<DF> WidenHalf(DF df, hn::Vec<hn::Rebind<uint16_t, DF>> h) {
  const hn::RebindToSigned<DF> di;
  const hn::RebindToUnsigned<DF> du;
  return hn::BitCast(df, HalfToFloatBits(di, hn::BitCast(di, hn::PromoteTo(du, h))));
}

// x rounded to the nearest half and widened back, lane by lane.
template <class DF>
HWY_INLINE hn::Vec<DF> RoundToHalf(DF df, hn::Vec<DF> x) {
  return WidenHalf(df, NarrowToHalf(df, x));
}

// Loads Lanes(df) halves as floats.
template <class DF>
HWY_INLINE hn::Vec<DF> LoadHalves(DF df, const uint16_t* HWY_RESTRICT p) {
  return WidenHalf(df, hn::LoadU(hn::Rebind<uint16_t, DF>(), p));
}

// Stores Lanes(df) floats as halves.
template <class DF>
HWY_INLINE void StoreHalves(DF df, hn::Vec<DF> x, uint16_t* HWY_RESTRICT p) {
  hn::StoreU(NarrowToHalf(df, x), hn::Rebind<uint16_t, DF>(), p);
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#endif  // LE_SIMD_HALF_INL_H_
