// Plate solving of a list of detected stars with astrometry.net's
// solve-field, run as an outside program.
//
//   SOLVEREQUEST  the stars, the image size, the hints and how the solver runs
//   SIPTERM       one coefficient of a SIP distortion polynomial
//   SOLUTION      what the solver found, or why it found nothing
//   solve_stars   writes the star list, runs the solver, reads its solution
//
// The solver never sees the image: it is given the stars as a FITS table
// (columns X, Y in FITS pixels and FLUX, brightest first, with IMAGEW and
// IMAGEH) in a private scratch directory that also takes every file it
// writes and is removed before solve_stars returns, on every path.
#pragma once

#include <string>
#include <vector>

#include "solve/hints.h"
#include "stars/stars.h"

struct SOLVEREQUEST {
    const STAR *stars = nullptr;   // plane coordinates, brightest first
    long nstars = 0;
    long width = 0, height = 0;    // of the image, pixels
    SOLVEHINTS hints;
    int sip_order = 0;             // 0: a plain TAN solution; 2 .. 9: SIP terms of that order
    double timeout = 30;           // wall-clock seconds for the whole solver run
    std::string solver = "solve-field";  // looked up in PATH
    std::string config;            // an astrometry.net configuration file, or ""
    std::vector<std::string> index_dirs;  // instead of the configuration: these directories
};

struct SIPTERM {
    std::string key;  // "A_2_0", "BP_1_1", ...
    double value;
};

// A solution in the solver's terms (reference pixel at the image centre,
// FITS pixels), before it is checked: see solution.h.
struct SOLUTION {
    bool solved = false;
    std::string reason;          // why not, when not solved
    double crval[2] = {0, 0};    // degrees
    double crpix[2] = {0, 0};    // FITS pixels
    double cd[2][2] = {{0, 0}, {0, 0}};  // degrees per pixel
    int sip_order = 0;           // of A and B; 0 for none
    int sip_inverse_order = 0;   // of AP and BP
    std::vector<SIPTERM> sip;    // every coefficient the solver wrote
    long matched = 0;            // stars matched with the index
    std::string solver_version;  // as the solver states it, or ""
    std::string index;           // the index that matched (its id and file), or ""
    double seconds = 0;          // of the solver run
    // Filled when the solution is checked against the written header:
    double ra = 0, dec = 0;      // of the image centre, degrees
    double scale = 0;            // arcseconds per pixel
    double rotation = 0;         // the +y axis, degrees east of north
};

// Solves the stars of req. Returns 0 with *sol describing the solution
// (sol->solved), or with sol->solved false and sol->reason saying why
// ("solve-field found no solution", "solve-field timed out after 30 s",
// "solve-field failed: exit status 2: <its last message>", ...); -1 when
// the scratch directory or the star list cannot be made (sol->reason says
// why).
int solve_stars(const SOLVEREQUEST *req, SOLUTION *sol);
