// Coma models, synthetic stars and noise.
//
// Positions are plane coordinates: x the column, y the row, pixel (x, y) at
// plane[x + y * naxes[0]]; distances from a centre are measured to the
// pixels' integer coordinates unless stated, in pixels. New planes are
// malloc'ed and belong to the caller.
//
//   noise                   one Gaussian random value (standard deviation sigma / sqrt 2)
//   add_noise               noise added to every pixel
//   subtract_radialfit      removes a power law fitted to the ring medians round a centre
//   get_pixel_pol           interpolated value at polar coordinates round a centre
//   larsek                  rotational-gradient filter round a centre
//   radial_median_subtract  removes the median of each ring round a centre
//   lorentz_img             Lorentz-like coma with a flat core
//   corona_img              two power laws outside a radius, 0 inside
//   addstar                 adds a Gaussian star of given flux and width
//   substar                 subtracts one star scaled from another as template
//
// Routine names such as larsek, substar and get_pixel_pol are the library's documented
// interface: keep them as they are, however they read.
#pragma once

// r cos v * sigma with r = sqrt(-ln u), u = rand() 2^-31 (drawn again while
// 0) and v = 2 pi rand() 2^-31, all in single precision: mean 0, standard
// deviation sigma / sqrt(2). Uses the C library's rand() as it is seeded.
float noise(float sigma);

// Every pixel, in memory order, += noise(sigma).
void add_noise(float *plane, long naxes[2], float sigma);

// Fits ln(ring median) = c0 + c1 ln r over 20 rings of width rmax / 20 round
// centre (whole pixels) of the plane less its median m, prints the rings as
// "APRING" lines and the model as "# APRING" on standard output, subtracts
// min(median of the second ring, e^c0 max(step, r)^c1) from every pixel,
// then sets every pixel to max(0, residual * scale + m) and the centre pixel
// (when on the plane) to 0. Returns 0; -1, the plane unchanged, when the
// scratch plane cannot be allocated or the fit cannot be made.
int subtract_radialfit(float *plane, long naxes[2], long centre[2], double rmax, double scale);

// get_pixel_val with interpolation at centre + r (cos angle, sin angle);
// angle in radians, a negative r taken as 0.
float get_pixel_pol(float *plane, long naxes[2], double centre[2], double r, double angle);

// For every pixel centre at radius r and angle phi round centre:
// 2 I(r, phi) - I(r + dr, phi + dphi) - I(r + dr, phi - dphi), I the
// interpolated value, r + dr kept at 0 or more, dr in pixels and dphi in
// degrees. Written into out, or with out null over the plane. Returns 0; -1,
// nothing written, when the scratch plane of an in-place run cannot be
// allocated.
int larsek(float *plane, float *out, long naxes[2], double centre[2], double dr, double dphi);

// Profile value of ring k: the median of the pixels whose distance d from
// centre (single precision) lies in max(0, k - halfwidth) .. k + halfwidth.
// Each pixel becomes pixel - profile[floor(d + 0.5)] + m, m the median of
// the plane, into out or with out null over the plane. A ring that holds no
// pixel (possible for halfwidth below 0.5) takes the value of the last ring
// before it that holds some, or of the first one after it when there is none
// before; with no ring holding a pixel (halfwidth below 0) the plane is
// copied unchanged. Returns 0; -1, nothing written, when the scratch storage
// cannot be allocated.
int radial_median_subtract(float *plane, float *out, long naxes[2], double centre[2],
                           double halfwidth);

// New plane: amplitude / (1 + ((r - r0) / scale)^power) at distance r >= r0
// from (x0, y0), amplitude inside r0. Null when it cannot be allocated.
float *lorentz_img(long naxes[2], double x0, double y0, double r0, double amplitude,
                   double scale, double power);

// New plane: a1 / rho^p1 + a2 / rho^p2 where rho = distance from (x0, y0) /
// r0 is at least 1, else 0. Null when it cannot be allocated.
float *corona_img(long naxes[2], double x0, double y0, double r0, double a1, double a2, double p1,
                  double p2);

// Adds a Gaussian star of the given total flux and full width at half
// maximum (pixels) centred on pos (x, y), normalised over the grid of
// +- floor(5 fwhm) pixels round it; the part of that grid off the plane is
// lost. A width that is not a finite number 0 or more adds nothing.
void addstar(float *plane, long naxes[2], double pos[2], double flux, double fwhm);

// Experimental. Measures the star at target and the one at template_pos
// (aperture_photom method 0, both centred on their nearest pixels, radii
// r_aperture < r_inner < r_outer), prints "substar(): function in
// development" and the two measurements on standard output, then subtracts
// (template pixel - template sky) * target flux / template flux from each
// target pixel within +- ceil(r_aperture) whose template partner is also on
// the plane. spare is not read. Returns 0; -1, the plane unchanged, when a
// measurement fails or the flux ratio is not a finite number.
int substar(float *plane, float *spare, long naxes[2], double target[2], double template_pos[2],
            double r_aperture, double r_inner, double r_outer);
