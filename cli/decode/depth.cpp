// Separations and periods through the effect's own geometry (synthesis/geometry.h).
#include "cli/decode/depth.h"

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

PeriodFit FitPeriod(const std::vector<float> &separations, int width, int oversampling, bool convergence) {
    std::vector<float> s;
    for (float v : separations)
        if (v > 0.0f) s.push_back(v);
    PeriodFit fit;
    if (s.empty()) return fit;
    std::sort(s.begin(), s.end());
    auto within = [&](double a, double b) {
        return std::size_t(std::upper_bound(s.begin(), s.end(), float(b)) - std::lower_bound(s.begin(), s.end(), float(a)));
    };
    const vellumbra::ParamDecl *decl = vellumbra::FindParamDecl(PARAM_PERIOD);
    std::size_t best_votes = 0;
    for (int p = int(decl->valid_min); p <= int(decl->valid_max); ++p) {
        const PlaneSeparations planes = SeparationsOfPeriod(width, p, oversampling, convergence);
        if (planes.far_sep <= 0.0) continue;
        const double f = planes.far_sep;
        // Separations beyond the far plane would be depth behind it: strays and sub-pixel scatter at most.
        const std::size_t beyond = convergence ? within(-1e30, f - 1.0) : within(f + 1.0, 1e30);
        if (beyond * 20 > s.size()) continue;
        const std::size_t votes = within(f - 0.5, f + 0.5);
        if (votes > best_votes) best_votes = votes, fit.period = p;
    }
    if (fit.period > 0 && best_votes * 50 >= s.size()) {
        fit.sure = true;
        return fit;
    }
    // No plateau at any far plane: the far end of what was found (past its last percent of strays) stands for it.
    const double far_end = convergence ? s[s.size() / 100] : s[s.size() - 1 - s.size() / 100];
    double best_err = 1e30;
    fit.period = 0;
    for (int p = int(decl->valid_min); p <= int(decl->valid_max); ++p) {
        const PlaneSeparations planes = SeparationsOfPeriod(width, p, oversampling, convergence);
        if (planes.far_sep <= 0.0) continue;
        const double err = std::fabs(planes.far_sep - far_end);
        if (err < best_err) best_err = err, fit.period = p;
    }
    return fit;
}

std::vector<float> LuminanceOfSeparations(const std::vector<float> &separations, int width, double period,
                                          int oversampling, bool convergence) {
    const StereogramGeometry g = geometryOf(width, period, oversampling, convergence);
    // Inverse of s = E Z / (D + Z) in output pixels, with Z = Zfar - lum R / 256.
    const double E = g.E, D = g.D;
    std::vector<float> lum(separations.size(), -1.0f);
    for (std::size_t i = 0; i < separations.size(); ++i) {
        const double s = separations[i];
        if (!(s > 0.0)) continue;
        double l = 0.0;
        if (s < E) {
            const double z = s * D / (E - s);
            l = (g.Zfar - z) * 256.0 / g.R;
        }
        if (g.convergence) l = 255.0 - l;
        lum[i] = float(std::clamp(l, 0.0, 255.0));
    }
    return lum;
}

}  // namespace vbdecode
