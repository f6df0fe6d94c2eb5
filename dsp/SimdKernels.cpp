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

/** The gains of reductions in dB (exp2Float(); 1 up to `unity` dB), in two passes
    the compiler vectorises for whichever build includes this. */
[[gnu::always_inline]] inline void gainsOfReductionsBody (const float* r, float* g, int n, float unity) noexcept
{
    for (int i = 0; i < n; ++i)
        g[i] = exp2Float (-kOctavesPerDecibelF * r[i]);
    for (int i = 0; i < n; ++i)
        g[i] = r[i] > unity ? g[i] : 1.0f;
}

/** How far peaks lie over a ceiling in dB (log2Float(); 0 at or under it, at most
    `cap`), in two passes likewise. */
[[gnu::always_inline]] inline void overshootsBody (const float* peaks, float* db, int n, float ceiling, float cap) noexcept
{
    for (int i = 0; i < n; ++i)
        db[i] = std::min (kDecibelsPerOctaveF * log2Float (peaks[i] / ceiling), cap);
    for (int i = 0; i < n; ++i)
        db[i] = peaks[i] > ceiling ? db[i] : 0.0f;
}

void gainsOfReductionsGeneric (const float* r, float* g, int n, float unity) noexcept
{
    gainsOfReductionsBody (r, g, n, unity);
}

void overshootsGeneric (const float* peaks, float* db, int n, float ceiling, float cap) noexcept
{
    overshootsBody (peaks, db, n, ceiling, cap);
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

//==============================================================================
// The dB conversions in wider lanes: plain multiplications and additions (nothing
// is fused, as the build keeps contractions off), so the same values as the
// portable build.
QX_TARGET_AVX2 void gainsOfReductionsAvx2 (const float* r, float* g, int n, float unity) noexcept
{
    gainsOfReductionsBody (r, g, n, unity);
}

QX_TARGET_AVX2 void overshootsAvx2 (const float* peaks, float* db, int n, float ceiling, float cap) noexcept
{
    overshootsBody (peaks, db, n, ceiling, cap);
}

    #define QX_TARGET_AVX512 __attribute__ ((target ("avx512f,avx512dq,avx512bw,avx512vl,avx2,fma")))

QX_TARGET_AVX512 void gainsOfReductionsAvx512 (const float* r, float* g, int n, float unity) noexcept
{
    gainsOfReductionsBody (r, g, n, unity);
}

QX_TARGET_AVX512 void overshootsAvx512 (const float* peaks, float* db, int n, float ceiling, float cap) noexcept
{
    overshootsBody (peaks, db, n, ceiling, cap);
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
    void (*gainsOfReductions) (const float*, float*, int, float) noexcept;
    void (*overshoots) (const float*, float*, int, float, float) noexcept;
};

constexpr Kernels kGeneric { dotGeneric, dotPairGeneric, complexMultiplyAccumulateGeneric, gainsOfReductionsGeneric,
                             overshootsGeneric };

#if QX_SIMD_HAS_AVX2
constexpr Kernels kAvx2 { dotAvx2, dotPairAvx2, complexMultiplyAccumulateAvx2, gainsOfReductionsAvx2, overshootsAvx2 };

// The sums keep the AVX2 kernels (and so their results): wider lanes would
// change their order. The dB conversions give the same values in any lanes.
constexpr Kernels kAvx512 { dotAvx2, dotPairAvx2, complexMultiplyAccumulateAvx2, gainsOfReductionsAvx512, overshootsAvx512 };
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

void gainsOfReductions (const float* reductions, float* gains, int n, float unity) noexcept
{
    kernels().gainsOfReductions (reductions, gains, n, unity);
}

void overshoots (const float* peaks, float* decibels, int n, float ceiling, float cap) noexcept
{
    kernels().overshoots (peaks, decibels, n, ceiling, cap);
}

} // namespace qx::simd
