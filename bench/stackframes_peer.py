#!/usr/bin/python3
# The sharpness and noise of a frame or a stack, for stackframes_peer:
#   stackframes_peer.py image [coverage.fit count]
# prints "<image> fwhm <pixels> noise <ADU> stars <n>": the median FWHM of
# up to 60 bright, unsaturated, isolated stars (2-D Gaussian fits) and the
# sky noise (the median of the clipped standard deviations of 64 x 64
# boxes), over the pixels the coverage map says `count` frames covered.
import sys, warnings
import numpy as np
from astropy.io import fits
from astropy.stats import sigma_clipped_stats
from astropy.modeling import models, fitting
from photutils.detection import DAOStarFinder
warnings.filterwarnings('ignore')

def measure(path, cov=None, full=None):
    d = fits.getdata(path).astype(float)
    mask = np.zeros(d.shape, bool)
    if cov is not None:
        c = fits.getdata(cov)
        mask = c < full
    d = np.where(np.isfinite(d), d, 0)
    # Siril writes floats of 0 .. 1 for 16-bit inputs
    if np.nanmax(d) <= 1.5:
        d = d * 65535.0
    mean, med, std = sigma_clipped_stats(d[~mask], sigma=3, maxiters=10)
    # noise over 64x64 boxes of clean sky: the median of their clipped stds
    stds = []
    h, w = d.shape
    for y in range(64, h - 64, 64):
        for x in range(64, w - 64, 64):
            if mask[y:y+64, x:x+64].any():
                continue
            _, _, s = sigma_clipped_stats(d[y:y+64, x:x+64], sigma=2.5, maxiters=10)
            stds.append(s)
    noise = float(np.median(stds))
    finder = DAOStarFinder(fwhm=2.5, threshold=30 * noise, exclude_border=True)
    src = finder(d - med, mask=mask)
    fw = []
    if src is not None:
        src.sort('flux', reverse=True)
        xs, ys = np.array(src['xcentroid']), np.array(src['ycentroid'])
        fitter = fitting.LevMarLSQFitter()
        for k in range(len(src)):
            x, y = xs[k], ys[k]
            near = np.hypot(xs - x, ys - y)
            if np.sum(near < 12) > 1:
                continue
            ix, iy = int(round(x)), int(round(y))
            if ix < 8 or iy < 8 or ix > w - 9 or iy > h - 9 or mask[iy-8:iy+9, ix-8:ix+9].any():
                continue
            cut = d[iy-7:iy+8, ix-7:ix+8] - med
            if cut.max() > 40000:
                continue
            yy, xx = np.mgrid[-7:8, -7:8]
            g = models.Gaussian2D(cut.max(), x - ix, y - iy, 1.1, 1.1)
            r = fitter(g, xx, yy, cut)
            f = 2.3548 * np.sqrt(abs(r.x_stddev.value * r.y_stddev.value))
            if 1 < f < 8:
                fw.append(f)
            if len(fw) >= 60:
                break
    return float(np.median(fw)) if fw else float('nan'), noise, len(fw)

if __name__ == '__main__':
    path = sys.argv[1]
    cov = sys.argv[2] if len(sys.argv) > 2 else None
    full = float(sys.argv[3]) if len(sys.argv) > 3 else None
    f, n, k = measure(path, cov, full)
    print(f"{path} fwhm {f:.3f} noise {n:.3f} stars {k}")
