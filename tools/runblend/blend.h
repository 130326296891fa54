// runblend's per-sample arithmetic, shared with its tests.
#pragma once

// The output byte of a running mean: the low 8 bits of floor(mean + 0.499),
// computed in double precision, so 10.5 gives 10 and 10.501 gives 11. The
// mean is a finite float (a running sum divided by the window length).
inline unsigned char blend_byte(float mean)
{
    double t = (double)mean + 0.499;
    long v = (long)t;  // truncation; one less below zero gives floor
    if ((double)v > t)
        v--;
    return (unsigned char)v;
}

// A difference sample: input - mean + 64, modulo 256, so that a pixel as
// bright as its running mean shows 64 and darkening stays visible.
inline unsigned char difference_byte(unsigned char input, unsigned char mean)
{
    return (unsigned char)(input - mean + 64);
}
