// fits: WCS queries and the automatic caption of an open FITS image.
// Umbrella header; each topic has its own header as well.
#pragma once

#include "fits/caption.h"
#include "fits/wcs.h"
