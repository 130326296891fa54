"""The same calibration through ccdproc, the reduction package of astropy's
affiliates: dark subtraction, flat correction by the flat normalised to its
mean, 16-bit output. The second peer of rawprep in bench/night_calibration.

Usage: night_calibration_ccdproc.py dark flat prefix frame...
"""
import sys

import astropy.units as u
import ccdproc
import numpy as np
from astropy.nddata import CCDData


def main(dark_name, flat_name, prefix, frames):
    dark = CCDData.read(dark_name, unit="adu")
    flat = CCDData.read(flat_name, unit="adu")
    for name in frames:
        ccd = CCDData.read(name, unit="adu")
        ccd = ccdproc.subtract_dark(ccd, dark, dark_exposure=1 * u.s, data_exposure=1 * u.s)
        ccd = ccdproc.flat_correct(ccd, flat)
        ccd.data = np.rint(np.clip(ccd.data, 0, 65535)).astype(np.uint16)
        ccd.write(prefix + name, overwrite=True)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])
