// The pointing model of an equatorial mount: the standard terms that
// pointing analysts fit, their values from a night of observations by
// weighted linear least squares, and the model applied to a position.
//
//   POINTTERM           the terms, in their conventional order
//   pointing_term_name  "IH", "ID", ... for a term
//   pointing_term_find  the term of a name, or -1
//   pointing_term_parts what one arcsecond of a term adds to the reading
//   pointing_model      the offsets that a set of terms predicts
//   POINTOBS            one observation: where the sky was, where the mount read
//   pointing_offsets    an observation's offsets, sky minus mount
//   POINTFIT            the fitted terms, their errors, residuals and rejections
//   pointing_fit        the fit with iterative k-sigma rejection
//
// Angles are radians except where arcseconds are named. Hour angles are
// positive west of the meridian. The model gives the true position minus
// the mount's reading (what is added to the reading to give where the
// telescope really points); a German mount on the other side of the pier (flipped)
// reads its axes as hour angle + 12 h and 180 deg - declination, and the
// terms act on those mechanical axes.
#pragma once

#include <string>
#include <vector>

enum POINTTERM {
    TERM_IH,   // index error in hour angle
    TERM_ID,   // index error in declination
    TERM_CH,   // collimation error
    TERM_NP,   // non-perpendicularity of the axes
    TERM_MA,   // polar axis misaligned in azimuth
    TERM_ME,   // polar axis misaligned in elevation
    TERM_TF,   // tube flexure
    TERM_FO,   // fork flexure
    TERM_DAF,  // declination-axis flexure
    TERM_COUNT
};

// The analysts' name of term ("IH" ...), or "" for a number out of range.
const char *pointing_term_name(int term);

// The term named name (exactly, upper case), or -1.
int pointing_term_find(const char *name);

// What a term of one arcsecond adds to the mount's reading at the true hour angle ha
// and declination dec (radians), latitude lat, on the pier side flipped:
// *dh along the hour-angle axis and *ddec in declination, arcseconds (the
// move in hour angle is not scaled by cos dec).
void pointing_term_parts(int term, double lat, double ha, double dec, bool flipped, double *dh,
                         double *ddec);

// The offsets, sky minus mount, arcseconds, of the model whose nterms terms
// have the values coef (arcseconds), at (ha, dec) on the pier side flipped.
void pointing_model(const int *terms, const double *coef, int nterms, double lat, double ha,
                    double dec, bool flipped, double *dh, double *ddec);

// One observation of a night: the true place and the mount's reading, of
// date, both as hour angle and declination (radians, the mount's reading
// unflipped), and the pier side the mount was on.
struct POINTOBS {
    double ha, dec;
    double mount_ha, mount_dec;
    bool flipped;
};

// The offsets of an observation, sky minus mount, arcseconds: *dh along the
// hour-angle axis (reduced to +-12 h, not scaled by cos dec) and *ddec.
void pointing_offsets(const POINTOBS *obs, double *dh, double *ddec);

// The result of a fit. Residuals are what is left of each observation's
// offsets after the model, on the sky (the hour-angle part times cos dec),
// arcseconds; before holds the offsets themselves on the sky.
struct POINTFIT {
    std::vector<double> coef, error;              // per term, arcseconds
    std::vector<double> before_x, before_y;       // per observation
    std::vector<double> after_x, after_y;         // per observation
    std::vector<char> rejected;                   // per observation, 1 = left out
    int used = 0;                                 // observations in the final fit
    double rms_before = 0, rms_after = 0;         // sky RMS of the used ones, arcsec
    double psd = 0;                               // population standard deviation, arcsec
    std::string degenerate;                       // the terms the points cannot separate
};

enum {
    POINTFIT_OK = 0,
    POINTFIT_TOO_FEW = -1,     // fewer observations than terms
    POINTFIT_DEGENERATE = -2,  // the points cannot tell some terms apart (see degenerate)
    POINTFIT_BAD_INPUT = -3,   // no term, a term out of range or named twice, a null array
};

// Fits the nterms terms to the n observations at latitude lat by weighted
// least squares (the hour-angle equations weighted by cos^2 dec, so that
// every arcsecond on the sky counts alike), then leaves out every
// observation whose residual on the sky exceeds ksigma times the
// population standard deviation and fits again, until none does or another
// round would leave fewer observations than terms; ksigma <= 0 rejects
// nothing. Returns POINTFIT_OK with *fit filled, or a POINTFIT_ code (for
// POINTFIT_DEGENERATE fit->degenerate names the terms).
int pointing_fit(const POINTOBS *obs, int n, const int *terms, int nterms, double lat,
                 double ksigma, POINTFIT *fit);

// The weighted design of the fit for the observations not rejected, for
// comparison with another solver: rows of nterms values (two rows per
// observation, hour angle then declination), the observations and the
// weights. Returns the number of rows.
int pointing_design(const POINTOBS *obs, int n, const std::vector<char> &rejected,
                    const int *terms, int nterms, double lat, std::vector<double> *x,
                    std::vector<double> *y, std::vector<double> *w);
