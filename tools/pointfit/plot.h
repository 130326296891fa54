// The picture of a fit: every point's error on the sky before and after
// the model, and the residuals against hour angle and declination.
#pragma once

#include "pointfit/records.h"

// Writes the PNG to path (whole or not at all). Returns 0, or -1 with
// errno set when the file cannot be made or written.
int write_fit_plot(const char *path, const RECORDSET &set, const POINTFIT &fit);
