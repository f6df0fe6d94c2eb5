#pragma once

#include "Dither.h"
#include "KWeighting.h"
#include "Silence.h"

#include <array>

namespace qx
{

/** What happens to the limiter's output after the engine: TPDF dither when it
    is on, then the momentary loudness (K-weighted power of both channels
    through a one-pole average).

    Frames are handed over a stretch at a time and worked off one by one with
    next(), so that this work (two recursive filters per channel and the
    average, a chain of dependent steps for every frame) can ride along with
    a loop that waits on chains of its own: the engine's followers. finish()
    does whatever is left. The results do not depend on how the frames are
    worked off. */
struct OutputTap
{
    KWeightingPair weighting {}; // both channels' filters, side by side
    std::array<Dither, 2> dither { Dither { 0x01234567u }, Dither { 0x089ABCDEu } };
    float power = 0.0f; // the smoothed K-weighted power

    // Settings for the current block.
    float averageCoef = 0.0f; // one-pole factor of the power average
    float ditherStep = 0.0f;  // 2^-15 or 2^-23
    bool ditherOn = false;
    int channels = 0; // 0, 1 or 2

    // The stretch being worked off.
    std::array<float*, 2> samples {};
    int pending = 0;
    int done = 0;

    /** Finishes the previous stretch and takes n frames of `left` and `right`
        (right unused below two channels), which must stay valid until they are
        worked off. */
    void hand (float* left, float* right, int n) noexcept
    {
        finish();
        samples = { left, right };
        pending = n;
        done = 0;
    }

    /** Works off one frame, if any is left. */
    void next() noexcept
    {
        if (done < pending)
            runFrame (done++);
    }

    void finish() noexcept
    {
        if (done >= pending)
            return;

        if (silentRest())
        {
            // Zeros through filters at rest give zeros and add nothing to the power:
            // only the average decays, by the same factor per frame as runFrame()
            // (the same values, whatever the stretches), until it reaches 0.
            float decaying = power;
            for (int i = done; i < pending && decaying != 0.0f; ++i)
                decaying *= averageCoef;
            power = decaying;
            done = pending;
            return;
        }

        // On a local copy, whose states the compiler can keep in registers.
        OutputTap local = *this;
        while (local.done < local.pending)
            local.runFrame (local.done++);
        *this = local;
    }

private:
    /** No dither, the filters' state all zeros and the frames still to do silent. */
    bool silentRest() const noexcept
    {
        if (ditherOn || ! weighting.isClear())
            return false;

        for (int c = 0; c < channels; ++c)
            if (! allZeros (samples[static_cast<size_t> (c)] + done, pending - done))
                return false;
        return true;
    }

    void runFrame (int i) noexcept
    {
        // Channels by constant index, so a copy of this object in a loop's locals
        // can live in registers. Both channels' filters run at once; an unused
        // channel's lane carries zeros, and its power is left out of the sum.
        KWeightingPair::Lanes x {};

        if (channels >= 1)
            x[0] = sampleOf (0, i);
        if (channels >= 2)
            x[1] = sampleOf (1, i);

        const auto z = weighting.process (x);
        const auto squares = z * z;
        float sum = 0.0f;

        if (channels >= 1)
            sum += squares[0];
        if (channels >= 2)
            sum += squares[1];

        power = averageCoef * power + (1.0f - averageCoef) * sum;
    }

    float sampleOf (size_t c, int i) noexcept
    {
        float y = samples[c][i];

        if (ditherOn)
        {
            y = dither[c].process (y, ditherStep);
            samples[c][i] = y;
        }

        return y;
    }
};

} // namespace qx
