// Separations and periods through the effect's own geometry (synthesis/geometry.h).
#include "cli/decode/depth.h"

#include "cli/decode/far_end.h"

#include "shell/param_index.h"
#include "shell/param_table.h"
#include "synthesis/geometry.h"

#include <algorithm>
#include <cmath>

namespace vbdecode {
namespace {

StereogramGeometry geometryOf(int width, double period, int oversampling, bool convergence) {
    return ComputeGeometry(width, period, oversampling, convergence ? STEREOGRAM_CONVERGENCE : STEREOGRAM_DIVERGENCE);
}

// The separation in output pixels of luminance lum as the effect reads it, before the inversion of Convergence.
double separationOfLuminance(const StereogramGeometry &g, int lum) {
    const int z = DepthOfLuminance(g, g.convergence ? 255 - lum : lum);
    return double(SeparationOfDepth(g, z)) / g.N;
}

// How far, in pixels, a separation found may lie outside a period's range and still count as inside it: sub-pixel
// matching scatters up to about half a pixel, and the percent left out may still hold a few strays.
constexpr double kSlack = 1.0;

}  // namespace

PlaneSeparations SeparationsOfPeriod(int width, double period, int oversampling, bool convergence) {
    PlaneSeparations s;
    const StereogramGeometry g = geometryOf(width, period, oversampling, convergence);
    if (!g.drawable()) return s;
    s.far_sep = separationOfLuminance(g, 0);
    s.near_sep = separationOfLuminance(g, 255);
    return s;
}

bool BandFitsConvergence(const SeparationBand &band, int width, double period, int oversampling) {
    auto fit = [&](bool convergence) {
        const PlaneSeparations planes = SeparationsOfPeriod(width, period, oversampling, convergence);
        if (planes.far_sep <= 0.0) return -1e30;
        const double lo = std::min(planes.far_sep, planes.near_sep) - 1.0, hi = std::max(planes.far_sep, planes.near_sep) + 1.0;
        const double inside = std::max(0.0, std::min(hi, double(band.hi)) - std::max(lo, double(band.lo)));
        return inside - (double(band.hi - band.lo) - inside);
    };
    return fit(true) > fit(false);
}

PeriodFit FitPeriod(const std::vector<float> &separations, int width, int oversampling, bool convergence,
                    bool background) {
    return FitPeriodOfSorted(SortedSeparations(separations), width, oversampling, convergence, background);
}

PeriodFit FitPeriodOfSorted(const std::vector<float> &s, int width, int oversampling, bool convergence, bool background) {
    PeriodFit fit;
    if (s.empty()) return fit;
    auto within = [&](double a, double b) {
        return std::size_t(std::upper_bound(s.begin(), s.end(), float(b)) - std::lower_bound(s.begin(), s.end(), float(a)));
    };
    const vellumbra::ParamDecl *decl = vellumbra::FindParamDecl(PARAM_PERIOD);
    // The periods whose range holds the separations past their first and last 2 % (strays: chance matches,
    // and pairs that blur or the edges of depth jumps pull off their depth).
    const double s_lo = s[s.size() / 50], s_hi = s[s.size() - 1 - s.size() / 50];
    for (int p = int(decl->valid_min); p <= int(decl->valid_max); ++p) {
        const PlaneSeparations planes = SeparationsOfPeriod(width, p, oversampling, convergence);
        if (planes.far_sep <= 0.0) continue;
        const double lo = std::min(planes.far_sep, planes.near_sep), hi = std::max(planes.far_sep, planes.near_sep);
        if (lo - kSlack > s_lo || s_hi > hi + kSlack) continue;
        if (fit.lo == 0) fit.lo = p;
        fit.hi = p;
    }
    // A plateau at some period's far plane: a peak of separations there, several times what
    // a pixel beside it on the near side holds, and a fair share of all, with hardly any beyond it (depth
    // behind the far plane: strays and sub-pixel scatter at most).
    std::size_t best_votes = 0;
    int plateau = 0;
    for (int p = int(decl->valid_min); p <= int(decl->valid_max); ++p) {
        const PlaneSeparations planes = SeparationsOfPeriod(width, p, oversampling, convergence);
        if (planes.far_sep <= 0.0) continue;
        const double f = planes.far_sep, inward = convergence ? 1.0 : -1.0;
        const std::size_t beyond = convergence ? within(-1e30, f - 1.0) : within(f + 1.0, 1e30);
        if (beyond * 20 > s.size()) continue;
        const std::size_t votes = within(f - 0.5, f + 0.5);
        // Beside it: a pixel's width, a pixel and a half inwards (a plateau between two periods' far planes
        // spreads to half a pixel from either).
        const std::size_t beside = within(std::min(f + inward * 1.5, f + inward * 2.5), std::max(f + inward * 1.5, f + inward * 2.5));
        if (votes * 20 >= s.size() && votes >= 3 * beside && votes > best_votes) best_votes = votes, plateau = p;
    }
    // Only a range about as narrow as the slack at either end and the strays left out make it (two periods and
    // 4 % of the period) pins the period, to a plateau at the far plane within it or else its middle; otherwise
    // the plateau, taken for the far plane, or the middle of the range is a choice among equals.
    fit.sure = fit.lo > 0 && fit.hi - fit.lo <= 2 + fit.lo / 25;
    if (fit.sure && !(plateau >= fit.lo && plateau <= fit.hi)) {
        fit.period = (fit.lo + fit.hi) / 2;
        return fit;
    }
    if (plateau > 0) {
        fit.period = plateau, fit.background = true;
        return fit;
    }
    // The far end of what was found, past its last percent of strays: the far plane where a background lies
    // there, or where no period holds all the separations (a picture made with other geometry).
    const double far_end = convergence ? s[s.size() / 100] : s[s.size() - 1 - s.size() / 100];
    if (fit.lo > 0 && !background) {
        fit.period = (fit.lo + fit.hi) / 2;
        return fit;
    }
    double best_err = 1e30;
    for (int p = int(decl->valid_min); p <= int(decl->valid_max); ++p) {
        const PlaneSeparations planes = SeparationsOfPeriod(width, p, oversampling, convergence);
        if (planes.far_sep <= 0.0) continue;
        const double err = std::fabs(planes.far_sep - far_end);
        if (err < best_err) best_err = err, fit.period = p;
    }
    if (fit.lo > 0) fit.period = std::clamp(fit.period, fit.lo, fit.hi), fit.background = true;
    return fit;
}

LuminanceOfSeparation::LuminanceOfSeparation(int width, double period, int oversampling, bool convergence) {
    const StereogramGeometry g = geometryOf(width, period, oversampling, convergence);
    E_ = g.E, D_ = g.D, Zfar_ = g.Zfar, R_ = g.R, convergence_ = g.convergence;
}

float LuminanceOfSeparation::operator()(float separation) const {
    // Inverse of s = E Z / (D + Z) in output pixels, with Z = Zfar - lum R / 256.
    const double s = separation;
    if (!(s > 0.0)) return -1.0f;
    double l = 0.0;
    if (s < E_) {
        const double z = s * D_ / (E_ - s);
        l = (Zfar_ - z) * 256.0 / R_;
    }
    if (convergence_) l = 255.0 - l;
    return float(std::clamp(l, 0.0, 255.0));
}

std::vector<float> LuminanceOfSeparations(const std::vector<float> &separations, int width, double period,
                                          int oversampling, bool convergence) {
    const LuminanceOfSeparation luminance(width, period, oversampling, convergence);
    std::vector<float> lum(separations.size());
    std::transform(separations.begin(), separations.end(), lum.begin(), luminance);
    return lum;
}

}  // namespace vbdecode
