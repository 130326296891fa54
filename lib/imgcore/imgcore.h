// imgcore: the image plane and everything computed on it.
// Umbrella header; each topic has its own header as well.
#pragma once

#include "imgcore/arith.h"
#include "imgcore/batch.h"
#include "imgcore/cli.h"
#include "imgcore/color.h"
#include "imgcore/combine.h"
#include "imgcore/combine_bands.h"
#include "imgcore/filters.h"
#include "imgcore/fitsio.h"
#include "imgcore/geometry.h"
#include "imgcore/keywords.h"
#include "imgcore/markers.h"
#include "imgcore/photometry.h"
#include "imgcore/memory.h"
#include "imgcore/output.h"
#include "imgcore/plane.h"
#include "imgcore/progress.h"
#include "imgcore/stack.h"
#include "imgcore/stats.h"
#include "imgcore/stretch.h"
#include "imgcore/text.h"
