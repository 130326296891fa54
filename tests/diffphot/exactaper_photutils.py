"""photutils' exact apertures and astropy's clipped annulus sky, for the
exact-overlap aperture test.

Arguments: a raw float32 plane file, its width and height, and a file of
lines "x y r r_in r_out". Prints for each line the exact aperture sum and
the sigma-clipped median (sigma 3, 5 passes) of the pixels whose centres lie
strictly between r_in and r_out. Exits 77 when photutils is missing.
"""
import sys

try:
    import numpy as np
    from astropy.stats import sigma_clipped_stats
    from photutils.aperture import CircularAperture, aperture_photometry
except ImportError as e:
    print(e, file=sys.stderr)
    sys.exit(77)

plane_file, width, height, apertures = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
data = np.fromfile(plane_file, dtype=np.float32).reshape(height, width).astype(np.float64)
yy, xx = np.mgrid[0:height, 0:width]
for line in open(apertures):
    x, y, r, rin, rout = map(float, line.split())
    table = aperture_photometry(data, CircularAperture((x, y), r=r), method="exact")
    d2 = (xx - x) ** 2 + (yy - y) ** 2
    ring = data[(d2 > rin * rin) & (d2 < rout * rout)]
    _, median, _ = sigma_clipped_stats(ring, sigma=3, maxiters=5)
    print("%.17g %.17g" % (table["aperture_sum"][0], median))
