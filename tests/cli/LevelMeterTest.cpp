#include "Decibels.h"
#include "LevelMeter.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

float decibelsOrFloor (float gain)
{
    return gain > 0.0f ? std::max (-100.0f, qx::gainToDecibels (gain)) : -100.0f;
}

TEST (LevelMeter, PeaksDoNotDependOnHowTheSignalIsHandedIn)
{
    // The report's peaks, for blocks of awkward sizes, against the detector fed one
    // sample at a time (and flushed with silence, as the meter does). The loudest
    // moment is a single inter-sample peak (between two equal samples: true peak
    // above the sample peak) placed on and around the block boundaries, over quiet
    // noise; mono and stereo.
    constexpr int kSizes[] = { 1, 255, 256, 257, 0, 4096, 13, 700 };
    constexpr int kFrames = 8000;
    const auto noise = qx::test::whiteNoise (kFrames, 0.05f, 71);
    const auto other = qx::test::whiteNoise (kFrames, 0.05f, 72);

    for (const int at : { 0, 1, 2, 254, 255, 256, 511, 512, 767, 768, 769, 4863, 4864, 4877, 5576, 5577, 5578 })
    {
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (testing::Message() << "peak at " << at << ", " << channels << " channel(s)");
            auto left = noise;
            constexpr float kBurst[] = { 0.6f, 0.6f };
            for (size_t k = 0; k < std::size (kBurst); ++k)
                left[static_cast<size_t> (at) + k] = kBurst[k];
            const float* data[2] = { left.data(), other.data() };

            float truePeak = 0.0f, samplePeak = 0.0f;
            for (int c = 0; c < channels; ++c)
            {
                qx::TruePeak detector;
                for (int i = 0; i < kFrames; ++i)
                {
                    truePeak = std::max (truePeak, detector.process (data[c][i]));
                    samplePeak = std::max (samplePeak, std::abs (data[c][i]));
                }
                for (int i = 0; i < qx::TruePeak::kTaps; ++i)
                    truePeak = std::max (truePeak, detector.process (0.0f));
            }
            ASSERT_GT (truePeak, samplePeak);

            qx::cli::LevelMeter meter (48000.0, channels);
            for (int k = 0, done = 0; done < kFrames; ++k)
            {
                const int n = std::min (kSizes[k % 8], kFrames - done);
                const float* block[2] = { data[0] + done, data[1] + done };
                meter.add (block, n);
                done += n;
            }

            const auto levels = meter.finish();
            EXPECT_EQ (levels.truePeakDb, decibelsOrFloor (truePeak));
            EXPECT_EQ (levels.samplePeakDb, decibelsOrFloor (samplePeak));
        }
    }
}

} // namespace
