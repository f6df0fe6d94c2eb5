// QX_TEST_SIMD=generic runs a whole test binary on the portable kernels and
// QX_TEST_SIMD=avx2 on the AVX2 ones, so CTest can run the engine and learn
// suites on every kernel level.

#include "SimdKernels.h"

#include <cstdlib>
#include <string>

namespace
{

[[maybe_unused]] const bool levelFromEnvironment = [] {
    if (const char* level = std::getenv ("QX_TEST_SIMD"); level != nullptr)
    {
        if (std::string (level) == "generic")
            qx::simd::forceLevel (qx::simd::Level::generic);
        else if (std::string (level) == "avx2")
            qx::simd::forceLevel (qx::simd::Level::avx2); // where the CPU has more than AVX2
    }
    return true;
}();

} // namespace
