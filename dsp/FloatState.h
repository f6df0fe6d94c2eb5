#pragma once

#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
    #include <xmmintrin.h>
    #define QX_HAS_MXCSR 1
#else
    #define QX_HAS_MXCSR 0
#endif

namespace qx
{

/** Switches on flush-to-zero and denormals-are-zero for the current thread
    for its lifetime and restores the previous floating-point control state
    on every exit. Recursive filters decaying into subnormals would otherwise
    cost many times their normal price. x86 only; elsewhere it does nothing. */
class ScopedFlushToZero
{
public:
    static constexpr unsigned int kFtzDazBits = 0x8040; // MXCSR FTZ (bit 15) | DAZ (bit 6)

    ScopedFlushToZero() noexcept
    {
#if QX_HAS_MXCSR
        saved = _mm_getcsr();
        _mm_setcsr (saved | kFtzDazBits);
#endif
    }

    ~ScopedFlushToZero() noexcept
    {
#if QX_HAS_MXCSR
        _mm_setcsr (saved);
#endif
    }

    ScopedFlushToZero (const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator= (const ScopedFlushToZero&) = delete;

    /** True where the guard actually changes the control state. */
    static constexpr bool isSupported() noexcept { return QX_HAS_MXCSR != 0; }

private:
#if QX_HAS_MXCSR
    unsigned int saved = 0;
#endif
};

} // namespace qx
