// A plate solution in a frame's header: every older WCS taken out, the new
// one written, and read back through WCSLIB (fits/wcs.h) before it is kept.
//
//   is_wcs_keyword       whether a keyword belongs to a world coordinate system
//   remove_wcs_keywords  deletes every such keyword of a header
//   write_solution       the solution's WCS, PLTSOLVD and HISTORY records
//   check_solution       the written solution read back, measured and checked
#pragma once

#include <fitsio.h>

#include <string>
#include <vector>

#include "solve/hints.h"
#include "solve/solver.h"

// True for the keywords of every WCS representation a frame may carry: the
// standard ones of the primary and alternate descriptions (WCSAXES,
// WCSNAME, CTYPEi, CUNITi, CRVALi, CRPIXi, CDELTi, CROTAi, CNAMEi, CRDERi,
// CSYERi, CDi_j, PCi_j, PVi_m, PSi_m, LONPOLE, LATPOLE, RADESYS, EQUINOX,
// each with an alternate letter), RADECSYS, the old PC00i00j and CD00i00j,
// SIP (A_ORDER, A_p_q, B_, AP_, BP_, A_DMAX, B_DMAX), IRAF's WATi_nnn, the
// digitised-sky-survey plate solution (PLTRAH .. PLTSCALE, PPOn, AMDXn,
// AMDYn, CNPIX1, CNPIX2) and PLTSOLVD.
bool is_wcs_keyword(const char *name);

// Deletes every record of f's current header whose keyword is_wcs_keyword
// names. Returns how many were deleted; *status as CFITSIO sets it.
int remove_wcs_keywords(fitsfile *f, int *status);

// Appends the solution's celestial WCS (WCSAXES, CTYPE1/2 RA---TAN or
// RA---TAN-SIP, CUNIT, CRVAL, CRPIX, CD, RADESYS 'ICRS', EQUINOX 2000 and
// the SIP terms when it has them), PLTSOLVD = T and one HISTORY record for
// each text of history, to f's current header. Returns *status.
int write_solution(fitsfile *f, const SOLUTION *sol, const std::vector<std::string> &history,
                   int *status);

// Reads the solution of f's current header (an image of naxes[0] x
// naxes[1] pixels) back through the fits unit: the centre (wcs_centre),
// scale and rotation (get_scale; the rotation is the caption's position
// angle, the +y axis east of north), and the centre turned back into
// pixels (wcs_coord2pix). Sets sol->ra, dec, scale and rotation and
// returns 0 when the centre turns back into its pixel within 0.01 pixel,
// the scale lies within the bounds of the scale hint and the centre within
// the radius of the position hint (each when given); otherwise -1 with
// *why saying what failed.
int check_solution(fitsfile *f, const long naxes[2], const SOLVEHINTS *h, SOLUTION *sol,
                   std::string *why);
