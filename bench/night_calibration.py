"""The calibration a user would script with numpy and astropy: memory-mapped
reads, vectorised arithmetic, a 16-bit write that keeps each frame's header.
The peer of rawprep -d dark -f flat -w prefix in bench/night_calibration.

Usage: night_calibration.py dark flat prefix frame...
"""
import sys

import numpy as np
from astropy.io import fits


def main(dark_name, flat_name, prefix, frames):
    dark = fits.getdata(dark_name, memmap=True).astype(np.float32)
    flat = fits.getdata(flat_name, memmap=True).astype(np.float32)
    flat /= np.float32(flat.mean(dtype=np.float64))
    usable = flat > 0
    for name in frames:
        # astropy memory-maps only unscaled data: the stored integers are
        # mapped and scaled here, in the float conversion's pass.
        with fits.open(name, memmap=True, do_not_scale_image_data=True) as hdul:
            header = hdul[0].header.copy()
            data = hdul[0].data.astype(np.float32)
        data *= np.float32(header.get("BSCALE", 1.0))
        data += np.float32(header.get("BZERO", 0.0))
        data -= dark
        np.divide(data, flat, out=data, where=usable)
        data[~usable] = 0
        np.clip(data, 0, 65535, out=data)
        header["HISTORY"] = "Calibrated with numpy and astropy"
        fits.writeto(prefix + name, np.rint(data).astype(np.uint16), header, overwrite=True)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])
