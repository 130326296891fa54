// Positions from orbital elements and of target-list entries in time.
#include "astro/astro.h"

#include <cmath>

namespace {

// Gaussian gravitational constant, rad/day.
constexpr double GAUSS_K = 0.01720209895;

// Newton steps on Kepler's equation before giving up: near e = 1 and for
// anomalies so large that a step no longer moves E the iteration would
// otherwise never end.
constexpr int KEPLER_MAX_ITERATIONS = 100;

// Eccentric anomaly for mean anomaly M; false when it does not converge
// (a non-finite anomaly included).
bool solve_kepler(double M, double e, double &E)
{
    E = M;
    for (int k = 0; k < KEPLER_MAX_ITERATIONS; k++) {
        double dE = (M + e * sin(E) - E) / (1 - e * cos(E));
        E += dE;
        if (!(fabs(dE) > 2e-5))
            return std::isfinite(E);
    }
    return false;
}

// Heliocentric equatorial position of eccentric anomaly E on the ellipse
// (a, e) oriented by omega, Omega, i on the ecliptic, rotated by eps.
void orbit_position(double E, double a, double e, double omega, double Omega, double i,
                    double eps, double xyz[3])
{
    double xp = a * (cos(E) - e);
    double yp = sqrt((1 - e * e) * (a * a)) * sin(E);

    double so = sin(omega), co = cos(omega), sO = sin(Omega), cO = cos(Omega);
    double si = sin(i), ci = cos(i), se = sin(eps), ce = cos(eps);
    double Px = co * cO - so * sO * ci;
    double Py = (so * cO * ci + co * sO) * ce - so * si * se;
    double Pz = (so * cO * ci + co * sO) * se + so * si * ce;
    double Qx = -so * cO - co * sO * ci;
    double Qy = (co * cO * ci - so * sO) * ce - co * si * se;
    double Qz = (co * cO * ci - so * sO) * se + co * si * ce;
    xyz[0] = xp * Px + yp * Qx;
    xyz[1] = xp * Py + yp * Qy;
    xyz[2] = xp * Pz + yp * Qz;
}

}  // namespace

int comet(double dt, double q, double e, double omega, double Omega, double i, double eps,
          double xyz[3])
{
    if (!(e < 1))
        return -1;
    double a = q / (1 - e);
    double M = GAUSS_K * dt / sqrt(a * a * a);
    double E;
    if (!solve_kepler(M, e, E))
        return -1;
    orbit_position(E, a, e, omega, Omega, i, eps, xyz);
    return 0;
}

int asteroid(double dt, double M0, double a, double e, double omega, double Omega, double i,
             double eps, double xyz[3])
{
    if (!(e < 1))
        return -1;
    double M = GAUSS_K * dt / sqrt(a * a * a) + M0;
    double E;
    if (!solve_kepler(M, e, E))
        return -1;
    orbit_position(E, a, e, omega, Omega, i, eps, xyz);
    return 0;
}

double ap_ra(double jd, const OBJECT *object)
{
    double dt = (jd - object->epoch) * 24;
    return object->ra + (object->ra_rate * dt + object->ra_accel * dt * dt) / 3600 * DEG2RAD;
}

double ap_dec(double jd, const OBJECT *object)
{
    double dt = (jd - object->epoch) * 24;
    return object->dec + (object->dec_rate * dt + object->dec_accel * dt * dt) / 3600 * DEG2RAD;
}
