// Sizing rules shared by the target markers and the photometry strips.
//
//   astrometrica_width  bar thickness of the boxed-circle marker for a radius
//
// Routine names such as astrometrica_width are the library's documented interface: keep
// them as they are, however they read.
#pragma once

// round((radius + 1.1) x 0.25 + 1.5), rounded half away from zero, in pixels:
// 2 for radii 0 to 2, 3 for 3 to 6, 4 for 7 to 10, 9 for 30.
int astrometrica_width(int radius);
