# astroscrappy, the reference of crclean, on one frame with the parameters
# crclean uses by default: prints the seconds of its detection and writes
# its mask (8-bit, 1 = hit).
#   /usr/bin/python3 crclean_peer.py in.fit mask.fit
import sys
import time

import astroscrappy
import numpy as np
from astropy.io import fits

data = fits.getdata(sys.argv[1]).astype(np.float32)
t0 = time.perf_counter()
mask, _ = astroscrappy.detect_cosmics(data, gain=1.0, readnoise=6.5, sigclip=4.5, sigfrac=0.3,
                                      objlim=5.0, niter=4, satlevel=65535.0, cleantype='medmask')
print("%.4f" % (time.perf_counter() - t0))
fits.writeto(sys.argv[2], mask.astype(np.uint8), overwrite=True)
