// The texts pointfit reads and writes.
//
//   RECORDSET           a night of mapper's records as observations
//   read_mapper_records mapper's output: mount line, site line, one record a line
//   MODEL               a fitted model: latitude and terms with their errors
//   write_model_text    the model in pointfit's model format
//   read_model_text     the same format read back
//   read_positions      a list of hour angles and declinations to correct
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "fitting/pointing.h"

struct RECORDSET {
    double latitude = 0;  // radians, from the site line
    std::vector<POINTOBS> obs;
    std::vector<std::string> names;  // each record's FITS operand
};

// Reads mapper's output whole. Returns 0, or -1 with *why saying what and
// on which line (counted from 1) the text is not mapper's.
int read_mapper_records(std::istream &in, RECORDSET *set, std::string *why);

struct MODEL {
    double latitude = 0;  // radians
    std::vector<int> terms;
    std::vector<double> coef, error;  // arcseconds
};

// The model text: "pointfit model", "latitude <degrees>", then one line
// "<term> <value> <error>" (arcseconds) per term.
std::string write_model_text(const MODEL &model);

// Reads a model text. Returns 0, or -1 with *why (the line named).
int read_model_text(std::istream &in, MODEL *model, std::string *why);

// Reads lines "<hour angle, hours> <declination, degrees>" (blank lines and
// lines starting with # skipped) as radians. Returns 0, or -1 with *why.
int read_positions(std::istream &in, std::vector<double> *ha, std::vector<double> *dec,
                   std::string *why);
