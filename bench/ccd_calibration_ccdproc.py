"""A CCD night's calibration through ccdproc, the reduction package of
astropy's affiliates: the bias subtracted, the bias-free dark scaled by
EXPTIME and subtracted, the flat corrected by the flat normalised to its
mean, then every pixel a defect map flags replaced by the median of the good
pixels of its 3 x 3 (else 5 x 5) neighbourhood, 16-bit output. The peer of
rawprep -z bias -E -d dark -f flat -r map in bench/ccd_calibration.

Usage: ccd_calibration_ccdproc.py bias dark flat map prefix frame...
"""
import sys
import warnings

import astropy.units as u
import ccdproc
import numpy as np
from astropy.io import fits
from astropy.nddata import CCDData
from astropy.utils.exceptions import AstropyWarning

warnings.simplefilter("ignore", AstropyWarning)


def good_median(data, bad, ys, xs, radius):
    """The median of the good pixels around each (y, x), NaN for none."""
    h, w = data.shape
    values = []
    for dy in range(-radius, radius + 1):
        for dx in range(-radius, radius + 1):
            if dy == 0 and dx == 0:
                continue
            y, x = ys + dy, xs + dx
            inside = (y >= 0) & (y < h) & (x >= 0) & (x < w)
            yc, xc = np.clip(y, 0, h - 1), np.clip(x, 0, w - 1)
            v = data[yc, xc]
            values.append(np.where(inside & ~bad[yc, xc], v, np.nan))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN neighbourhoods
        return np.nanmedian(np.array(values), axis=0)


def repair(data, bad):
    ys, xs = np.nonzero(bad)
    fixed = good_median(data, bad, ys, xs, 1)
    empty = np.isnan(fixed)
    if empty.any():
        fixed[empty] = good_median(data, bad, ys[empty], xs[empty], 2)
    keep = ~np.isnan(fixed)
    data[ys[keep], xs[keep]] = fixed[keep]


def main(bias_name, dark_name, flat_name, map_name, prefix, frames):
    bias = CCDData.read(bias_name, unit="adu")
    dark = CCDData.read(dark_name, unit="adu")
    flat = CCDData.read(flat_name, unit="adu")
    bad = fits.getdata(map_name) != 0
    for name in frames:
        ccd = CCDData.read(name, unit="adu")
        ccd = ccdproc.subtract_bias(ccd, bias)
        ccd = ccdproc.subtract_dark(ccd, dark, exposure_time="EXPTIME", exposure_unit=u.second,
                                    scale=True)
        ccd = ccdproc.flat_correct(ccd, flat)
        data = np.asarray(ccd.data, dtype=np.float64)
        repair(data, bad)
        ccd.data = np.rint(np.clip(data, 0, 65535)).astype(np.uint16)
        ccd.write(prefix + name, overwrite=True)


if __name__ == "__main__":
    if len(sys.argv) < 7:
        sys.exit(__doc__)
    main(*sys.argv[1:6], sys.argv[6:])
