#pragma once

#include <algorithm>
#include <vector>

namespace qx
{

/** Fixed delay line. A length of 0 passes the signal straight through. */
class Delay
{
public:
    /** Sizes the line for `newLength` samples (negative counts as 0) and clears it. May allocate. */
    void reset (int newLength)
    {
        length = std::max (newLength, 0);
        buffer.assign (static_cast<size_t> (std::max (newLength, 1)), 0.0f);
        pos = 0;
    }

    float process (float x) noexcept
    {
        if (length <= 0)
            return x;

        auto& slot = buffer[static_cast<size_t> (pos)];
        const float y = slot;
        slot = x;

        if (++pos >= length)
            pos = 0;

        return y;
    }

    /** process() on x[0] ... x[n - 1] in place. */
    void processBlock (float* x, int n) noexcept
    {
        if (length <= 0)
            return;

        for (int i = 0; i < n;)
        {
            // Up to the end of the ring: swap the oldest samples out for the newest.
            const int run = std::min (n - i, length - pos);
            float* slots = buffer.data() + pos;

            for (int j = 0; j < run; ++j)
            {
                const float y = slots[j];
                slots[j] = x[i + j];
                x[i + j] = y;
            }

            i += run;
            pos += run;
            if (pos >= length)
                pos = 0;
        }
    }

    /** process (0) n times, where the line holds nothing but zeros: only the
        position moves. */
    void skipSilence (int n) noexcept
    {
        if (length > 0 && n > 0)
            pos = static_cast<int> ((static_cast<long long> (pos) + n) % length);
    }

    int getLength() const noexcept { return length; }

private:
    std::vector<float> buffer;
    int pos = 0;
    int length = 0;
};

} // namespace qx
