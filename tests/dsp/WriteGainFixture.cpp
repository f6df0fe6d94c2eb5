// Writes tests/dsp/data/gains-*.f32: the gains a build of the engine gives on the
// programmes of GainFixture.h (little-endian floats, one per group of frames). The
// files in the repository were written by the build before the block path was
// rearranged; LimiterEngineTest holds later builds to them.
//
//   qx_write_gain_fixture DIRECTORY

#include "GainFixture.h"

#include <cstdio>
#include <fstream>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }

    for (const auto& c : qx::test::fixture::cases())
    {
        const auto reductions = qx::test::fixture::groupReductions (c);
        const auto path = std::string (argv[1]) + "/" + qx::test::fixture::fileName (c);
        std::ofstream out (path, std::ios::binary);
        out.write (reinterpret_cast<const char*> (reductions.data()), static_cast<std::streamsize> (reductions.size() * sizeof (float)));
        if (! out)
        {
            std::fprintf (stderr, "could not write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
