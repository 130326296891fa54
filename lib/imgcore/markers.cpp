/*
 * Derives the marker bar thickness in pixels from a target radius.
 */
#include "imgcore/markers.h"

#include <cmath>

int astrometrica_width(int radius)
{
    return (int)std::round(((double)radius + 1.1) * 0.25 + 1.5);
}
