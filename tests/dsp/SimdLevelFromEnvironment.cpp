// QX_TEST_SIMD=generic runs a whole test binary on the portable kernels, so
// CTest can run the engine and learn suites on both kernel levels.

#include "SimdKernels.h"

#include <cstdlib>
#include <string>

namespace
{

[[maybe_unused]] const bool levelFromEnvironment = [] {
    if (const char* level = std::getenv ("QX_TEST_SIMD"); level != nullptr && std::string (level) == "generic")
        qx::simd::forceLevel (qx::simd::Level::generic);
    return true;
}();

} // namespace
