#include "SimdKernels.h"

#include "FastDecibels.h"

#include <algorithm>
#include <atomic>
#include <cmath>

// The AVX2 kernels are compiled for their own target with a function
// attribute, so this file needs no special flags and builds for any x86-64
// (and in universal macOS builds, where arm64 simply leaves them out).
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
    #define QX_SIMD_HAS_AVX2 1
    #include <immintrin.h>
#else
    #define QX_SIMD_HAS_AVX2 0
#endif

namespace qx::simd
{
namespace
{

//==============================================================================
// Portable kernels: eight independent partial sums, which compilers turn into
// vector code for the baseline instruction set.

float dotGeneric (const float* a, const float* b, int n) noexcept
{
    float s[8] = {};
    int i = 0;

    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j)
            s[j] += a[i + j] * b[i + j];

    float tail = 0.0f;
    for (; i < n; ++i)
        tail += a[i] * b[i];

    return (((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]))) + tail;
}

void dotPairGeneric (const float* a, const float* b0, const float* b1, int n, float* y0, float* y1) noexcept
{
    *y0 = dotGeneric (a, b0, n);
    *y1 = dotGeneric (a, b1, n);
}

void complexMultiplyAccumulateGeneric (float* accRe, float* accIm, const float* xRe, const float* xIm, const float* hRe,
                                       const float* hIm, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        accRe[i] += xRe[i] * hRe[i] - xIm[i] * hIm[i];
        accIm[i] += xRe[i] * hIm[i] + xIm[i] * hRe[i];
    }
}

constexpr double kLog2Of10 = 3.32192809488736234787;

bool reductionGainsGeneric (const float* r, float* g, unsigned char* fallback, int n, float threshold,
                            unsigned long long margin) noexcept
{
    bool any = false;

    for (int i = 0; i < n; ++i)
    {
        const double y = static_cast<double> (-r[i]) / 20.0; // decibelsToGainFast's own argument
        const bool inRange = std::abs (y) <= 64.0;
        const double e = std::exp2 (inRange ? y * kLog2Of10 : 0.0);
        const bool reduced = r[i] > threshold;
        const bool direct = inRange && fastdb::narrowsUnambiguously (e, margin);
        g[i] = reduced ? static_cast<float> (e) : 1.0f;
        fallback[i] = reduced && ! direct ? 1 : 0;
        any |= fallback[i] != 0;
    }

    return any;
}

//==============================================================================
#if QX_SIMD_HAS_AVX2

    #define QX_TARGET_AVX2 __attribute__ ((target ("avx2,fma")))

// Masks for the last n % 8 elements: masked loads read nothing past the end
// (and cannot fault there). kTailMask + 8 - r starts r lanes of ones.
alignas (32) constexpr int kTailMask[16] = { -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0 };

QX_TARGET_AVX2 inline float horizontalSum (__m256 v) noexcept
{
    const __m128 quad = _mm_add_ps (_mm256_castps256_ps128 (v), _mm256_extractf128_ps (v, 1));
    const __m128 pair = _mm_add_ps (quad, _mm_movehl_ps (quad, quad));
    return _mm_cvtss_f32 (_mm_add_ss (pair, _mm_shuffle_ps (pair, pair, 0x55)));
}

QX_TARGET_AVX2 float dotAvx2 (const float* a, const float* b, int n) noexcept
{
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    int i = 0;

    for (; i + 32 <= n; i += 32)
    {
        acc0 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i), acc0);
        acc1 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i + 8), _mm256_loadu_ps (b + i + 8), acc1);
        acc2 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i + 16), _mm256_loadu_ps (b + i + 16), acc2);
        acc3 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i + 24), _mm256_loadu_ps (b + i + 24), acc3);
    }

    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i), acc0);

    if (i < n)
    {
        const __m256i mask = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (kTailMask + 8 - (n - i)));
        acc1 = _mm256_fmadd_ps (_mm256_maskload_ps (a + i, mask), _mm256_maskload_ps (b + i, mask), acc1);
    }

    return horizontalSum (_mm256_add_ps (_mm256_add_ps (acc0, acc1), _mm256_add_ps (acc2, acc3)));
}

QX_TARGET_AVX2 void dotPairAvx2 (const float* a, const float* b0, const float* b1, int n, float* y0, float* y1) noexcept
{
    // Exactly dotAvx2's lanes and order for each of the two, sharing the loads of `a`.
    __m256 p0 = _mm256_setzero_ps(), p1 = _mm256_setzero_ps(), p2 = _mm256_setzero_ps(), p3 = _mm256_setzero_ps();
    __m256 q0 = _mm256_setzero_ps(), q1 = _mm256_setzero_ps(), q2 = _mm256_setzero_ps(), q3 = _mm256_setzero_ps();
    int i = 0;

    for (; i + 32 <= n; i += 32)
    {
        const __m256 a0 = _mm256_loadu_ps (a + i);
        const __m256 a1 = _mm256_loadu_ps (a + i + 8);
        const __m256 a2 = _mm256_loadu_ps (a + i + 16);
        const __m256 a3 = _mm256_loadu_ps (a + i + 24);
        p0 = _mm256_fmadd_ps (a0, _mm256_loadu_ps (b0 + i), p0);
        q0 = _mm256_fmadd_ps (a0, _mm256_loadu_ps (b1 + i), q0);
        p1 = _mm256_fmadd_ps (a1, _mm256_loadu_ps (b0 + i + 8), p1);
        q1 = _mm256_fmadd_ps (a1, _mm256_loadu_ps (b1 + i + 8), q1);
        p2 = _mm256_fmadd_ps (a2, _mm256_loadu_ps (b0 + i + 16), p2);
        q2 = _mm256_fmadd_ps (a2, _mm256_loadu_ps (b1 + i + 16), q2);
        p3 = _mm256_fmadd_ps (a3, _mm256_loadu_ps (b0 + i + 24), p3);
        q3 = _mm256_fmadd_ps (a3, _mm256_loadu_ps (b1 + i + 24), q3);
    }

    for (; i + 8 <= n; i += 8)
    {
        const __m256 a0 = _mm256_loadu_ps (a + i);
        p0 = _mm256_fmadd_ps (a0, _mm256_loadu_ps (b0 + i), p0);
        q0 = _mm256_fmadd_ps (a0, _mm256_loadu_ps (b1 + i), q0);
    }

    if (i < n)
    {
        const __m256i mask = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (kTailMask + 8 - (n - i)));
        const __m256 a0 = _mm256_maskload_ps (a + i, mask);
        p1 = _mm256_fmadd_ps (a0, _mm256_maskload_ps (b0 + i, mask), p1);
        q1 = _mm256_fmadd_ps (a0, _mm256_maskload_ps (b1 + i, mask), q1);
    }

    *y0 = horizontalSum (_mm256_add_ps (_mm256_add_ps (p0, p1), _mm256_add_ps (p2, p3)));
    *y1 = horizontalSum (_mm256_add_ps (_mm256_add_ps (q0, q1), _mm256_add_ps (q2, q3)));
}

QX_TARGET_AVX2 void complexMultiplyAccumulateAvx2 (float* accRe, float* accIm, const float* xRe, const float* xIm,
                                                    const float* hRe, const float* hIm, int n) noexcept
{
    int i = 0;

    for (; i + 8 <= n; i += 8)
    {
        const __m256 xr = _mm256_loadu_ps (xRe + i);
        const __m256 xi = _mm256_loadu_ps (xIm + i);
        const __m256 hr = _mm256_loadu_ps (hRe + i);
        const __m256 hi = _mm256_loadu_ps (hIm + i);
        const __m256 re = _mm256_fnmadd_ps (xi, hi, _mm256_fmadd_ps (xr, hr, _mm256_loadu_ps (accRe + i)));
        const __m256 im = _mm256_fmadd_ps (xi, hr, _mm256_fmadd_ps (xr, hi, _mm256_loadu_ps (accIm + i)));
        _mm256_storeu_ps (accRe + i, re);
        _mm256_storeu_ps (accIm + i, im);
    }

    if (i < n)
        complexMultiplyAccumulateGeneric (accRe + i, accIm + i, xRe + i, xIm + i, hRe + i, hIm + i, n - i);
}

// ln(2)^k / k!, the Taylor coefficients of 2^f.
constexpr double kExp2Taylor[] = { 1.0,
                                   0.69314718055994530942,
                                   0.24022650695910071233,
                                   0.055504108664821579953,
                                   0.0096181291076284771620,
                                   0.0013333558146428443423,
                                   1.5403530393381609954e-4,
                                   1.5252733804059840280e-5,
                                   1.3215486790144309489e-6,
                                   1.0178086009239699727e-7,
                                   7.0549116208011233298e-9,
                                   4.4455382718708114975e-10,
                                   2.5678435993488202983e-11,
                                   1.3691488853904124151e-12 };

QX_TARGET_AVX2 inline __m256d taylorLanes (int j) noexcept
{
    return _mm256_set1_pd (kExp2Taylor[j]);
}

/** 2^x for |x| <= 1000 in four lanes, within 2^-48 relative: 2^k * 2^f with
    k = round (x), |f| <= 1/2, and 2^f from its Taylor series to the 13th
    power (truncation below 2^-57). The series is summed in Estrin's order
    (pairs, then pairs of pairs with f^2, f^4, f^8): four operations deep
    where Horner's is thirteen. Its rounding stays within a few ulps (2^-51 over a dense sweep of f against a long double exp2). */
QX_TARGET_AVX2 inline __m256d exp2Lanes (__m256d x) noexcept
{
    const __m256d k = _mm256_round_pd (x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d f = _mm256_sub_pd (x, k); // exact

    const __m256d f2 = _mm256_mul_pd (f, f);
    const __m256d f4 = _mm256_mul_pd (f2, f2);
    const __m256d f8 = _mm256_mul_pd (f4, f4);
    const __m256d q0 = _mm256_fmadd_pd (taylorLanes (1), f, taylorLanes (0));
    const __m256d q1 = _mm256_fmadd_pd (taylorLanes (3), f, taylorLanes (2));
    const __m256d q2 = _mm256_fmadd_pd (taylorLanes (5), f, taylorLanes (4));
    const __m256d q3 = _mm256_fmadd_pd (taylorLanes (7), f, taylorLanes (6));
    const __m256d q4 = _mm256_fmadd_pd (taylorLanes (9), f, taylorLanes (8));
    const __m256d q5 = _mm256_fmadd_pd (taylorLanes (11), f, taylorLanes (10));
    const __m256d q6 = _mm256_fmadd_pd (taylorLanes (13), f, taylorLanes (12));
    const __m256d r0 = _mm256_fmadd_pd (q1, f2, q0);
    const __m256d r1 = _mm256_fmadd_pd (q3, f2, q2);
    const __m256d r2 = _mm256_fmadd_pd (q5, f2, q4);
    const __m256d s0 = _mm256_fmadd_pd (r1, f4, r0);
    const __m256d s1 = _mm256_fmadd_pd (q6, f4, r2);
    const __m256d p = _mm256_fmadd_pd (s1, f8, s0);

    const __m128i k32 = _mm256_cvtpd_epi32 (k);
    const __m256i k64 = _mm256_cvtepi32_epi64 (k32);
    const __m256i bits = _mm256_slli_epi64 (_mm256_add_epi64 (k64, _mm256_set1_epi64x (1023)), 52);
    return _mm256_mul_pd (p, _mm256_castsi256_pd (bits));
}

/** reductionGainsGeneric() four values at a time, with exp2Lanes() for libm's exp2
    (callers pass a margin that covers the difference) and the rounding-boundary
    test of fastdb::narrowsUnambiguously() on the lanes' bits. */
QX_TARGET_AVX2 bool reductionGainsAvx2 (const float* r, float* g, unsigned char* fallback, int n, float threshold,
                                        unsigned long long margin) noexcept
{
    const __m256d signBit = _mm256_set1_pd (-0.0);
    const __m128 thresholdLanes = _mm_set1_ps (threshold);
    const __m256i dropped = _mm256_set1_epi64x ((1ll << 29) - 1);
    const __m256i halfway = _mm256_set1_epi64x (1ll << 28);
    const __m256i marginLanes = _mm256_set1_epi64x (static_cast<long long> (margin));
    int any = 0;
    int i = 0;

    for (; i + 4 <= n; i += 4)
    {
        const __m128 rf = _mm_loadu_ps (r + i);
        const __m128 reduced = _mm_cmpgt_ps (rf, thresholdLanes);
        const __m256d y = _mm256_div_pd (_mm256_xor_pd (_mm256_cvtps_pd (rf), signBit), _mm256_set1_pd (20.0));
        const __m256d inRange = _mm256_cmp_pd (_mm256_andnot_pd (signBit, y), _mm256_set1_pd (64.0), _CMP_LE_OQ);
        const __m256d e = exp2Lanes (_mm256_and_pd (_mm256_mul_pd (y, _mm256_set1_pd (kLog2Of10)), inRange));

        // Normal as a float (biased double exponent 897 ... 1150; e > 0) and far enough
        // from the halfway point between two floats.
        const __m256i bits = _mm256_castpd_si256 (e);
        const __m256i exponent = _mm256_srli_epi64 (bits, 52);
        const __m256i normal = _mm256_and_si256 (_mm256_cmpgt_epi64 (exponent, _mm256_set1_epi64x (896)),
                                                 _mm256_cmpgt_epi64 (_mm256_set1_epi64x (1151), exponent));
        const __m256i offset = _mm256_sub_epi64 (_mm256_and_si256 (bits, dropped), halfway);
        const __m256i negative = _mm256_cmpgt_epi64 (_mm256_setzero_si256(), offset);
        const __m256i distance = _mm256_sub_epi64 (_mm256_xor_si256 (offset, negative), negative);
        const __m256i clear = _mm256_and_si256 (normal, _mm256_cmpgt_epi64 (distance, marginLanes));
        const int direct = _mm256_movemask_pd (_mm256_and_pd (_mm256_castsi256_pd (clear), inRange));
        const int redo = _mm_movemask_ps (reduced) & ~direct;

        _mm_storeu_ps (g + i, _mm_blendv_ps (_mm_set1_ps (1.0f), _mm256_cvtpd_ps (e), reduced));
        for (int j = 0; j < 4; ++j)
            fallback[i + j] = static_cast<unsigned char> ((redo >> j) & 1);
        any |= redo;
    }

    const bool tail = reductionGainsGeneric (r + i, g + i, fallback + i, n - i, threshold, margin);
    return any != 0 || tail;
}

//==============================================================================
    #define QX_TARGET_AVX512 __attribute__ ((target ("avx512f,avx512dq,avx512bw,avx512vl,avx2,fma")))

// All eight lanes, for the zero-masked forms of the intrinsics (the plain forms
// start from an undefined register, which GCC 12 warns about).
constexpr __mmask8 kAllLanes = 0xFF;

QX_TARGET_AVX512 inline __m512d taylorLanes8 (int j) noexcept
{
    return _mm512_set1_pd (kExp2Taylor[j]);
}

/** exp2Lanes() in eight lanes: the same operations in the same order, so the
    same values. */
QX_TARGET_AVX512 inline __m512d exp2Lanes8 (__m512d x) noexcept
{
    const __m512d k = _mm512_maskz_roundscale_pd (kAllLanes, x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512d f = _mm512_sub_pd (x, k); // exact

    const __m512d f2 = _mm512_mul_pd (f, f);
    const __m512d f4 = _mm512_mul_pd (f2, f2);
    const __m512d f8 = _mm512_mul_pd (f4, f4);
    const __m512d q0 = _mm512_fmadd_pd (taylorLanes8 (1), f, taylorLanes8 (0));
    const __m512d q1 = _mm512_fmadd_pd (taylorLanes8 (3), f, taylorLanes8 (2));
    const __m512d q2 = _mm512_fmadd_pd (taylorLanes8 (5), f, taylorLanes8 (4));
    const __m512d q3 = _mm512_fmadd_pd (taylorLanes8 (7), f, taylorLanes8 (6));
    const __m512d q4 = _mm512_fmadd_pd (taylorLanes8 (9), f, taylorLanes8 (8));
    const __m512d q5 = _mm512_fmadd_pd (taylorLanes8 (11), f, taylorLanes8 (10));
    const __m512d q6 = _mm512_fmadd_pd (taylorLanes8 (13), f, taylorLanes8 (12));
    const __m512d r0 = _mm512_fmadd_pd (q1, f2, q0);
    const __m512d r1 = _mm512_fmadd_pd (q3, f2, q2);
    const __m512d r2 = _mm512_fmadd_pd (q5, f2, q4);
    const __m512d s0 = _mm512_fmadd_pd (r1, f4, r0);
    const __m512d s1 = _mm512_fmadd_pd (q6, f4, r2);
    const __m512d p = _mm512_fmadd_pd (s1, f8, s0);

    const __m512i k64 = _mm512_cvtpd_epi64 (k);
    const __m512i bits = _mm512_maskz_slli_epi64 (kAllLanes, _mm512_add_epi64 (k64, _mm512_set1_epi64 (1023)), 52);
    return _mm512_mul_pd (p, _mm512_castsi512_pd (bits));
}

/** reductionGainsAvx2() eight values at a time, with the lane tests as masks. */
QX_TARGET_AVX512 bool reductionGainsAvx512 (const float* r, float* g, unsigned char* fallback, int n, float threshold,
                                            unsigned long long margin) noexcept
{
    const __m256 thresholdLanes = _mm256_set1_ps (threshold);
    const __m512i dropped = _mm512_set1_epi64 ((1ll << 29) - 1);
    const __m512i halfway = _mm512_set1_epi64 (1ll << 28);
    const __m512i marginLanes = _mm512_set1_epi64 (static_cast<long long> (margin));
    unsigned any = 0;
    int i = 0;

    for (; i + 8 <= n; i += 8)
    {
        const __m256 rf = _mm256_loadu_ps (r + i);
        const __mmask8 reduced = _mm256_cmp_ps_mask (rf, thresholdLanes, _CMP_GT_OQ);
        const __m512d y = _mm512_div_pd (_mm512_maskz_cvtps_pd (kAllLanes, _mm256_xor_ps (rf, _mm256_set1_ps (-0.0f))), _mm512_set1_pd (20.0));
        const __mmask8 inRange = _mm512_cmp_pd_mask (_mm512_abs_pd (y), _mm512_set1_pd (64.0), _CMP_LE_OQ);
        const __m512d e = exp2Lanes8 (_mm512_maskz_mul_pd (inRange, y, _mm512_set1_pd (kLog2Of10)));

        // Normal as a float (biased double exponent 897 ... 1150; e > 0) and far enough
        // from the halfway point between two floats.
        const __m512i bits = _mm512_castpd_si512 (e);
        const __m512i exponent = _mm512_maskz_srli_epi64 (kAllLanes, bits, 52);
        const __mmask8 normal = _mm512_cmpgt_epi64_mask (exponent, _mm512_set1_epi64 (896))
                                & _mm512_cmpgt_epi64_mask (_mm512_set1_epi64 (1151), exponent);
        const __m512i distance = _mm512_maskz_abs_epi64 (kAllLanes, _mm512_sub_epi64 (_mm512_and_si512 (bits, dropped), halfway));
        const __mmask8 direct = normal & inRange & _mm512_cmpgt_epi64_mask (distance, marginLanes);
        const __mmask8 redo = reduced & static_cast<__mmask8> (~direct);

        _mm256_storeu_ps (g + i, _mm256_mask_blend_ps (reduced, _mm256_set1_ps (1.0f), _mm512_maskz_cvtpd_ps (kAllLanes, e)));
        _mm_storel_epi64 (reinterpret_cast<__m128i*> (fallback + i), _mm_maskz_set1_epi8 (redo, 1));
        any |= redo;
    }

    const bool tail = reductionGainsAvx2 (r + i, g + i, fallback + i, n - i, threshold, margin);
    return any != 0 || tail;
}

Level detectBestLevel() noexcept
{
    __builtin_cpu_init();

    if (! (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma")))
        return Level::generic;

    const bool wide = __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512dq")
                      && __builtin_cpu_supports ("avx512bw") && __builtin_cpu_supports ("avx512vl");
    return wide ? Level::avx512 : Level::avx2;
}

#else

Level detectBestLevel() noexcept
{
    return Level::generic;
}

#endif

//==============================================================================
struct Kernels
{
    float (*dot) (const float*, const float*, int) noexcept;
    void (*dotPair) (const float*, const float*, const float*, int, float*, float*) noexcept;
    void (*complexMultiplyAccumulate) (float*, float*, const float*, const float*, const float*, const float*, int) noexcept;
    bool (*reductionGains) (const float*, float*, unsigned char*, int, float, unsigned long long) noexcept;
};

constexpr Kernels kGeneric { dotGeneric, dotPairGeneric, complexMultiplyAccumulateGeneric, reductionGainsGeneric };

#if QX_SIMD_HAS_AVX2
constexpr Kernels kAvx2 { dotAvx2, dotPairAvx2, complexMultiplyAccumulateAvx2, reductionGainsAvx2 };

// The sums keep the AVX2 kernels (and so their results): wider lanes would
// change their order.
constexpr Kernels kAvx512 { dotAvx2, dotPairAvx2, complexMultiplyAccumulateAvx2, reductionGainsAvx512 };
#endif

const Kernels& kernelsFor (Level level) noexcept
{
#if QX_SIMD_HAS_AVX2
    if (level == Level::avx512)
        return kAvx512;
    if (level == Level::avx2)
        return kAvx2;
#endif
    (void) level;
    return kGeneric;
}

Level detectedLevel() noexcept
{
    static const Level level = detectBestLevel();
    return level;
}

// Constant-initialised to the generic kernels and switched to the best ones
// during static initialisation (unless a level was forced before that): no
// kernel call ever waits on a first-use guard, and calls from other static
// initialisers find working kernels either way.
std::atomic<const Kernels*> active { &kGeneric };
std::atomic<bool> forced { false };

[[maybe_unused]] const bool initialised = [] {
    if (! forced.load())
        active.store (&kernelsFor (detectedLevel()));
    return true;
}();

const Kernels& kernels() noexcept
{
    return *active.load (std::memory_order_relaxed);
}

} // namespace

Level bestLevel() noexcept
{
    return detectedLevel();
}

Level activeLevel() noexcept
{
    const Kernels* active = &kernels();
#if QX_SIMD_HAS_AVX2
    if (active == &kAvx512)
        return Level::avx512;
    if (active == &kAvx2)
        return Level::avx2;
#endif
    (void) active;
    return Level::generic;
}

void forceLevel (Level level) noexcept
{
    const Level usable = std::min (level, detectedLevel());
    forced.store (true);
    active.store (&kernelsFor (usable), std::memory_order_relaxed);
}

void resetLevel() noexcept
{
    forceLevel (detectedLevel());
}

float dot (const float* a, const float* b, int n) noexcept
{
    return kernels().dot (a, b, n);
}

void dotPair (const float* a, const float* b0, const float* b1, int n, float* y0, float* y1) noexcept
{
    kernels().dotPair (a, b0, b1, n, y0, y1);
}

void complexMultiplyAccumulate (float* accRe, float* accIm, const float* xRe, const float* xIm, const float* hRe,
                                const float* hIm, int n) noexcept
{
    kernels().complexMultiplyAccumulate (accRe, accIm, xRe, xIm, hRe, hIm, n);
}

bool reductionGains (const float* r, float* g, unsigned char* fallback, int n, float threshold, unsigned long long margin) noexcept
{
    return kernels().reductionGains (r, g, fallback, n, threshold, margin);
}

} // namespace qx::simd
