"""photutils, lightcurve's reference, on the same work as lightcurve_peer.

  lightcurve_peer.py speed plane.raw width height positions.txt r r_in r_out rounds sums.txt
      exact circular apertures and sigma-clipped annulus medians (3 sigma,
      5 passes) at the positions; prints the best seconds of the
      photometry calls alone and writes the sky-subtracted sums.
  lightcurve_peer.py night lightcurve.csv r r_in r_out frames...
      the night measured as lightcurve measured it: the stars of the
      table's header placed through each frame's WCS (astropy) and
      recentred on their first moment above the annulus median, photutils'
      exact apertures, the ensemble of the table's weights; prints the
      differential magnitudes, one per frame (nan where lightcurve flagged
      the frame).
"""
import re
import sys
import time
import warnings

import numpy as np
from astropy.io import fits
from astropy.stats import SigmaClip
from astropy.wcs import WCS
from photutils.aperture import ApertureStats, CircularAnnulus, CircularAperture, aperture_photometry

warnings.simplefilter("ignore")


def photometry(data, xy, r, rin, rout):
    sums = aperture_photometry(data, CircularAperture(xy, r=r), method="exact")["aperture_sum"]
    annulus = ApertureStats(data, CircularAnnulus(xy, r_in=rin, r_out=rout),
                            sigma_clip=SigmaClip(sigma=3.0, maxiters=5))
    sky = np.asarray(annulus.median)
    return np.asarray(sums) - np.pi * r * r * sky, sky


def speed(args):
    raw, w, h, pos, r, rin, rout, rounds, out = args
    data = np.fromfile(raw, dtype=np.float32).reshape(int(h), int(w)).astype(np.float64)
    xy = np.loadtxt(pos)
    best = 1e30
    for _ in range(int(rounds)):
        t0 = time.perf_counter()
        flux, _ = photometry(data, xy, float(r), float(rin), float(rout))
        best = min(best, time.perf_counter() - t0)
    np.savetxt(out, flux, fmt="%.17g")
    print("%.4f" % best)


def header_stars(csv):
    stars, weights = [], {}
    for line in open(csv):
        if not line.startswith("#"):
            break
        m = re.match(r"# (target|comparison) (\S+) at RA (\S+) Dec (\S+)", line)
        if m:
            stars.append((m.group(2), float(m.group(3)), float(m.group(4))))
            w = re.search(r"weight (\S+)", line)
            if m.group(1) == "comparison" and w:
                weights[m.group(2)] = float(w.group(1))
    return stars, weights


def night(args):
    csv, r, rin, rout = args[0], float(args[1]), float(args[2]), float(args[3])
    frames = args[4:]
    stars, weights = header_stars(csv)
    flags = [int(row.split(",")[8]) for row in open(csv) if row[0] not in "#f"]
    mags = np.full((len(frames), len(stars)), np.nan)
    for f, name in enumerate(frames):
        with fits.open(name) as hdul:
            data = hdul[0].data.astype(np.float64)
            wcs = WCS(hdul[0].header)
        xy = wcs.all_world2pix([[s[1], s[2]] for s in stars], 0)
        _, sky = photometry(data, xy, r, rin, rout)
        for k in range(len(stars)):
            x, y = xy[k]
            for _ in range(10):
                x0, x1 = int(np.ceil(x - r)), int(np.floor(x + r))
                y0, y1 = int(np.ceil(y - r)), int(np.floor(y + r))
                yy, xx = np.mgrid[y0:y1 + 1, x0:x1 + 1]
                v = data[y0:y1 + 1, x0:x1 + 1] - sky[k]
                keep = ((xx - x) ** 2 + (yy - y) ** 2 < r * r) & (v > 0)
                dx = (v[keep] * (xx[keep] - x)).sum() / v[keep].sum()
                dy = (v[keep] * (yy[keep] - y)).sum() / v[keep].sum()
                x, y = x + dx, y + dy
                if np.hypot(dx, dy) < 0.01:
                    break
            xy[k] = (x, y)
        flux, _ = photometry(data, xy, r, rin, rout)
        mags[f] = -2.5 * np.log10(flux)
    names = [s[0] for s in stars]
    used = [names.index(n) for n in weights]
    w = np.array([weights[n] for n in weights])
    med = np.nanmedian(mags[:, used], axis=0)
    ens = (w * (mags[:, used] - med)).sum(axis=1) / w.sum() + (w * med).sum() / w.sum()
    dmag = mags[:, 0] - ens
    for f in range(len(frames)):
        print("%.6f" % (dmag[f] if flags[f] == 0 else np.nan))


if __name__ == "__main__":
    {"speed": speed, "night": night}[sys.argv[1]](sys.argv[2:])
