// Cosmic-ray hits found and cleaned in a single frame, by the Laplacian
// edge detection of L.A.Cosmic (van Dokkum 2001, PASP 113, 1420): a hit is
// sharper than the seeing allows any star to be, so it stands out in the
// Laplacian of the frame subsampled 2 x 2, against the frame's own noise;
// a fine-structure image keeps the cores of compact stars from being taken.
//
//   COSMICS          the parameters, named as the paper names them
//   cosmics_defaults the published defaults
//   clean_cosmics    the hits found, replaced by the median of the good
//                    pixels around them, and their mask
#pragma once

struct COSMICS {
    double gain;       // electrons per ADU
    double readnoise;  // electrons
    double sigclip;    // detection limit of the Laplacian, in sigmas (4.5)
    double sigfrac;    // fraction of sigclip for the neighbours of hits (0.3)
    double objlim;     // contrast limit against the fine structure (5.0)
    int niter;         // iterations at most (4)
    double satlevel;   // ADU at which a pixel is saturated; 0 or less: none
};

// gain 1, read noise 6.5 electrons, sigclip 4.5, sigfrac 0.3, objlim 5,
// 4 iterations, saturation at 65535 ADU.
void cosmics_defaults(COSMICS *p);

// Finds the hits in plane (ADU, w = naxes[0] by h = naxes[1]) and replaces
// each hit pixel, in place, by the median of the pixels of its 5 x 5
// neighbourhood that are not hits (7 x 7 where 5 x 5 has none). Saturated
// pixels and the 5 x 5 neighbourhood of every saturated region are never
// taken as hits, nor are blank (NaN) pixels, which stay blank. mask, when
// not null, receives w * h bytes: 1 for a hit, 0 otherwise. Iterates, on
// the cleaned frame, until an iteration finds nothing new or niter is
// reached. Returns the number of pixels cleaned, or -1 when the working
// planes cannot be allocated (the plane is then unchanged).
long clean_cosmics(float *plane, long naxes[2], const COSMICS *p, unsigned char *mask);
