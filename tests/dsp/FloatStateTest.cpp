#include "FloatState.h"

#include <gtest/gtest.h>

#include <limits>

#if QX_HAS_MXCSR
    #include <xmmintrin.h>
#endif

namespace
{

float multiply (float a, float b)
{
    volatile float x = a; // keep the product at run time, under the current control state
    volatile float y = b;
    return x * y;
}

TEST (ScopedFlushToZero, FlushesSubnormalsInsideAndRestoresAfter)
{
    if (! qx::ScopedFlushToZero::isSupported())
        GTEST_SKIP() << "no MXCSR on this target";

#if QX_HAS_MXCSR
    const float tiny = std::numeric_limits<float>::min() / 16.0f; // subnormal
    ASSERT_NE (_mm_getcsr() & qx::ScopedFlushToZero::kFtzDazBits, qx::ScopedFlushToZero::kFtzDazBits)
        << "the test runner already flushes denormals";
    ASSERT_NE (multiply (tiny, 1.0f), 0.0f);

    // Read after the subnormal arithmetic above, whose sticky status flags are part of the register.
    const unsigned before = _mm_getcsr();

    {
        qx::ScopedFlushToZero outer;
        EXPECT_EQ (_mm_getcsr() & 0x8040u, 0x8040u);
        EXPECT_EQ (multiply (tiny, 1.0f), 0.0f);                                 // denormals are zero
        EXPECT_EQ (multiply (std::numeric_limits<float>::min(), 0.5f), 0.0f);    // flush to zero

        {
            qx::ScopedFlushToZero inner;
            EXPECT_EQ (multiply (tiny, 1.0f), 0.0f);
        }

        EXPECT_EQ (_mm_getcsr() & 0x8040u, 0x8040u); // the inner guard restored the outer state
    }

    EXPECT_EQ (_mm_getcsr(), before);
    EXPECT_EQ (multiply (tiny, 1.0f), tiny);
#endif
}

} // namespace
