"""The reductions of rawprep and masterframe as the field's Python packages do
them, for the tests that compare the two (they skip when a package is
missing). Every output is a 32-bit float FITS image.

Usage:
  calibration_peers.py dark-scaling bias dark out light
      ccdproc: subtract_bias, then subtract_dark scaled by EXPTIME
  calibration_peers.py overscan-trim biassec trimsec degree out frame
      ccdproc: subtract_overscan (median per row, a polynomial of the given
      degree fitted through it unless degree is "median"), then trim_image
  calibration_peers.py chain biassec trimsec bias dark out light
      ccdproc: the overscan (median per row) and trim, then the bias and
      the dark scaled by EXPTIME, as one night's lights go through them
  calibration_peers.py sigma-clip kappa out frame...
      astropy: sigma_clip of the stack along the frames (median centre,
      standard deviation, both sides, iterated until nothing changes), mean
"""
import sys
import warnings

import numpy as np
from astropy.io import fits
from astropy.utils.exceptions import AstropyWarning

# astropy fills in MJD-OBS from DATE-OBS and says so for every frame.
warnings.simplefilter("ignore", AstropyWarning)


def read_ccd(name):
    from astropy.nddata import CCDData

    return CCDData.read(name, unit="adu")


def write(out, data):
    fits.PrimaryHDU(np.asarray(data, dtype=np.float32)).writeto(out, overwrite=True)


def dark_scaling(bias_name, dark_name, out, light_name):
    import astropy.units as u
    import ccdproc

    ccd = ccdproc.subtract_bias(read_ccd(light_name), read_ccd(bias_name))
    ccd = ccdproc.subtract_dark(ccd, read_ccd(dark_name), exposure_time="EXPTIME",
                                exposure_unit=u.second, scale=True)
    write(out, ccd.data)


def overscan_trim(biassec, trimsec, degree, out, name):
    import ccdproc
    from astropy.modeling import models

    model = None if degree == "median" else models.Polynomial1D(int(degree))
    ccd = ccdproc.subtract_overscan(read_ccd(name), fits_section=biassec, median=True,
                                    overscan_axis=1, model=model)
    write(out, ccdproc.trim_image(ccd, fits_section=trimsec).data)


def chain(biassec, trimsec, bias_name, dark_name, out, light_name):
    import astropy.units as u
    import ccdproc

    ccd = ccdproc.subtract_overscan(read_ccd(light_name), fits_section=biassec, median=True,
                                    overscan_axis=1)
    ccd = ccdproc.trim_image(ccd, fits_section=trimsec)
    ccd = ccdproc.subtract_bias(ccd, read_ccd(bias_name))
    ccd = ccdproc.subtract_dark(ccd, read_ccd(dark_name), exposure_time="EXPTIME",
                                exposure_unit=u.second, scale=True)
    write(out, ccd.data)


def sigma_clip(kappa, out, names):
    from astropy.stats import sigma_clip as clip

    stack = np.array([fits.getdata(n).astype(np.float64) for n in names])
    clipped = clip(stack, sigma=float(kappa), maxiters=None, axis=0)
    write(out, clipped.mean(axis=0).filled(np.nan))


def main(argv):
    if len(argv) >= 5 and argv[0] == "dark-scaling":
        dark_scaling(*argv[1:5])
    elif len(argv) >= 6 and argv[0] == "overscan-trim":
        overscan_trim(*argv[1:6])
    elif len(argv) >= 7 and argv[0] == "chain":
        chain(*argv[1:7])
    elif len(argv) >= 4 and argv[0] == "sigma-clip":
        sigma_clip(argv[1], argv[2], argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
