#pragma once

namespace qx::simd
{

/** Instruction sets the leaf kernels below are built for. `generic` is plain
    C++ with independent partial sums, which the compiler vectorises for the
    build's baseline (SSE2 on x86-64, NEON on arm64); `avx2` uses AVX2 and FMA
    and is chosen at run time where the CPU has both; `avx512` adds AVX-512
    (F, DQ, BW, VL) for the code whose results do not depend on the lane
    count (the true-peak estimates, the wideband followers) and keeps the
    AVX2 sums. Levels are ordered: each can run wherever a higher one can. */
enum class Level
{
    generic,
    avx2,
    avx512
};

/** The best level this CPU supports (detected once). */
Level bestLevel() noexcept;

/** The level the kernels use now: bestLevel() unless forced. */
Level activeLevel() noexcept;

/** Makes every kernel use `level` (clamped to what the CPU supports) from now
    on, for tests and benchmarks that compare the paths; resetLevel() goes
    back to the best one. Not meant to be called while audio is running. */
void forceLevel (Level level) noexcept;
void resetLevel() noexcept;

/** Sum of a[k] * b[k] for k < n (0 for n <= 0). The summation order depends
    on the level, so results of different levels differ by a few float steps;
    for one level the result is a pure function of the inputs. */
float dot (const float* a, const float* b, int n) noexcept;

/** Two dot products over the same `a`: *y0 = dot (a, b0, n), *y1 = dot (a, b1, n),
    each bit-identical to its own dot() call (the shared loads are the gain). */
void dotPair (const float* a, const float* b0, const float* b1, int n, float* y0, float* y1) noexcept;

/** acc += x * h for n complex values held as separate real and imaginary arrays. */
void complexMultiplyAccumulate (float* accRe, float* accIm, const float* xRe, const float* xIm, const float* hRe,
                                const float* hIm, int n) noexcept;

/** gains[i] = the gain of reductions[i] dB (exp2Float()), or exactly 1 where it is
    at most `unity` dB. The same values on every level. */
void gainsOfReductions (const float* reductions, float* gains, int n, float unity) noexcept;

/** decibels[i] = how far peaks[i] lies over `ceiling` in dB (log2Float()), at most
    `cap`, or 0 where it does not lie over it. The same values on every level. */
void overshoots (const float* peaks, float* decibels, int n, float ceiling, float cap) noexcept;

} // namespace qx::simd
