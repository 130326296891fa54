# numpy.linalg.lstsq, the peer of pointfit's fit, on the design that
# bench_pointfit_peer writes: a first line "rows columns", then per row the
# columns, the observation and the weight. The rows are scaled by the
# square root of their weight, as weighted least squares does. Prints the
# seconds of one lstsq call (the mean of the count given) and then the
# coefficients.
#   /usr/bin/python3 pointfit_peer.py design.txt count
import sys
import time

import numpy as np

with open(sys.argv[1]) as f:
    rows, cols = (int(v) for v in f.readline().split())
    data = np.loadtxt(f).reshape(rows, cols + 2)
x, y, w = data[:, :cols], data[:, cols], data[:, cols + 1]
s = np.sqrt(w)
a, b = x * s[:, None], y * s
count = int(sys.argv[2])
t0 = time.perf_counter()
for _ in range(count):
    coef = np.linalg.lstsq(a, b, rcond=None)[0]
print("%.9f" % ((time.perf_counter() - t0) / count))
print(" ".join("%.17g" % c for c in coef))
