"""BJD_TDB of UTC instants by astropy, for barytime's test.

Reads lines "iso ra dec lat lon height" (degrees, metres) on standard input
and prints for each the two parts of Time(iso).tdb + light_travel_time, the
site given, as "jd1 jd2". Exits 77 when astropy is missing.
"""
import sys
import warnings

try:
    import astropy.units as u
    from astropy.coordinates import EarthLocation, SkyCoord
    from astropy.time import Time
    from astropy.utils import iers
except ImportError as e:
    print(e, file=sys.stderr)
    sys.exit(77)

iers.conf.auto_download = False
iers.conf.iers_degraded_accuracy = "warn"
warnings.simplefilter("ignore")

for line in sys.stdin:
    iso, ra, dec, lat, lon, h = line.split()
    site = EarthLocation.from_geodetic(float(lon) * u.deg, float(lat) * u.deg, float(h) * u.m)
    t = Time(iso, format="isot", scale="utc", location=site)
    star = SkyCoord(float(ra) * u.deg, float(dec) * u.deg, frame="icrs")
    bjd = t.tdb + t.light_travel_time(star, "barycentric")
    print("%.1f %.17g" % (bjd.jd1, bjd.jd2))
