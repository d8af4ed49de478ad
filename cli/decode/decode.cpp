// Stereogram decoding: period and mode, row matching and depth, from the pieces in cli/decode/.
#include "cli/decode/decode.h"

#include "cli/decode/depth.h"
#include "cli/decode/far_end.h"
#include "cli/decode/gaps.h"
#include "cli/decode/matching.h"
#include "cli/decode/missed_rows.h"
#include "cli/decode/period.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vbcli {
namespace {

// Matching searches this far past the band the sample rows found, for depths that few of them met.
constexpr double kBandMargin = 0.06;

// A stereogram's depth decodes in runs along its rows: nine in ten of the pixels decoded lie in runs of at least
// kLongRun pixels, even on slopes and thin bars. The grain of a picture that is not one (shading, photographs)
// that happens to repeat at a short distance decodes in specks, under one in ten in such runs.
constexpr int kLongRun = 8;
constexpr double kMinShareInLongRuns = 0.5;

// The share of the pixels decoded (separation not negative) that lie in runs of at least kLongRun along a row.
double shareInLongRuns(const std::vector<float> &separation, int width) {
    std::size_t decoded = 0, in_long = 0;
    for (std::size_t start = 0; start < separation.size(); start += std::size_t(width)) {
        std::size_t run = 0;
        for (std::size_t x = 0; x <= std::size_t(width); ++x) {
            if (x < std::size_t(width) && separation[start + x] >= 0.0f) {
                ++run;
                continue;
            }
            decoded += run;
            in_long += run >= std::size_t(kLongRun) ? run : 0;
            run = 0;
        }
    }
    return decoded == 0 ? 0.0 : double(in_long) / double(decoded);
}

void checkSize(int width, int height) {
    if (width < 16 || height < 1) throw std::invalid_argument("the picture is too small to decode");
}

DecodeResult decodePlanes(const vbdecode::Planes8 &img, const DecodeOptions &options) {
    const int w = img.width, h = img.height;
    DecodeResult result;
    for (std::uint8_t o : img.opaque) result.stereogram_pixels += o;
    if (result.stereogram_pixels == 0) throw std::invalid_argument("the picture is transparent everywhere");

    vbdecode::MatchOptions match;
    match.threads = options.threads;
    match.progress = options.progress;
    vbdecode::SeparationBand band;
    band = vbdecode::FindSeparationBand(img, options.threads);
    if (band.stripes) {
        // Rows that repeat the row above them: their repetition along the row is the stripes' own, not depth.
        if (options.period <= 0.0) throw std::invalid_argument("every row repeats the one above it: stripes, not a stereogram");
        result.stripes = true;
    }
    // With the period given and the mode to be found, the mode is the one whose range of separations holds the band
    // the sample rows found (the two ranges differ by half again); with neither, it is found after matching.
    bool mode_from_band = false;
    if (options.period > 0.0 && options.mode == ViewingMode::kFind && band.found) {
        result.convergence = vbdecode::BandFitsConvergence(band, w, options.period, options.oversampling);
        mode_from_band = true;
    }
    if (options.period > 0.0) {
        // The given period's range, in the given or found mode, or in the effect's default one when the picture
        // shows no band to find the mode from (it will decode to little).
        const bool convergence = mode_from_band ? result.convergence : options.mode == ViewingMode::kConvergence;
        const vbdecode::PlaneSeparations planes = vbdecode::SeparationsOfPeriod(w, options.period, options.oversampling, convergence);
        if (planes.far_sep <= 0.0) throw std::invalid_argument("the picture is narrower than one repetition at this period");
        match.smin = std::max(2, int(std::floor(std::min(planes.far_sep, planes.near_sep))) - 1);
        match.smax = int(std::ceil(std::max(planes.far_sep, planes.near_sep))) + 1;
    } else if (band.found) {
        match.smin = std::max(2, int(std::floor(band.lo * (1.0 - kBandMargin))) - 1);
        match.smax = int(std::ceil(band.hi * (1.0 + kBandMargin))) + 1;
        // Twice the nearest separation is matched too, by chains of two pairs: stay below it.
        match.smax = std::min(match.smax, std::max(band.hi + 1, 2 * band.lo - 2));
    } else {
        throw std::invalid_argument("no repetition found: this does not look like a stereogram");
    }
    if (match.smax > w - 2 || match.smax < match.smin + 2)
        throw std::invalid_argument("the picture is narrower than one repetition at this period");
    result.separation = result.stripes ? std::vector<float>(img.opaque.size(), -1.0f) : vbdecode::MatchRows(img, match);
    if (options.period <= 0.0 && shareInLongRuns(result.separation, w) < kMinShareInLongRuns)
        throw std::invalid_argument("no repetition found: only specks of the picture repeat, which depth does not make");
    // A band found from sample rows can miss the depth of a few rows (a thin horizontal stroke); a given period's
    // range holds every depth already.
    if (options.period <= 0.0 && !result.stripes) vbdecode::MatchMissedRows(img, match, result.separation);

    // The mode: given, from the band, or the one that puts the background (a plateau of depth, the border) far.
    // Sorted once for the mode and the period, and let go before the depth picture is made.
    std::vector<float> sorted = vbdecode::SortedSeparations(result.separation);
    const vbdecode::ModeGuess guess = vbdecode::GuessFarEndOfPicture(result.separation, sorted, w);
    if (mode_from_band) {
        result.mode_estimated = true;
        result.mode_sureness = 1.0;
    } else if (options.mode == ViewingMode::kFind && band.found) {
        result.convergence = !guess.far_is_high;
        result.mode_estimated = true;
        result.mode_sureness = guess.sureness;
    } else {
        result.convergence = options.mode == ViewingMode::kConvergence;
        result.looks_inverted = options.mode != ViewingMode::kFind && guess.far_is_high == result.convergence && guess.sureness >= 0.5;
        result.mode_estimated = options.mode == ViewingMode::kFind;  // no band: the effect's default, a guess
        result.mode_sureness = result.mode_estimated ? 0.0 : 1.0;
    }
    result.period = options.period;
    if (result.period <= 0.0) {
        // A background found at the far end (a plateau, the border) is taken for the far plane.
        const bool background = guess.sureness >= vbdecode::kModeSure && guess.far_is_high != result.convergence;
        const vbdecode::PeriodFit fit =
            vbdecode::FitPeriodOfSorted(sorted, w, options.oversampling, result.convergence, background);
        if (fit.period <= 0) throw std::invalid_argument("no repetition found: this does not look like a stereogram");
        result.period = fit.period;
        result.period_estimated = true;
        result.period_sure = fit.sure;
        result.period_lo = fit.lo, result.period_hi = fit.hi, result.period_background = fit.background;
    }
    std::vector<float>().swap(sorted);
    const vbdecode::PlaneSeparations planes = vbdecode::SeparationsOfPeriod(w, result.period, options.oversampling, result.convergence);
    if (planes.far_sep <= 0.0) throw std::invalid_argument("the picture is narrower than one repetition at this period");
    result.far_sep = planes.far_sep;
    result.near_sep = planes.near_sep;

    // Short gaps along slopes filled now, after the mode and the period, which read only what was matched.
    const std::vector<std::uint8_t> filled = vbdecode::FillShortGaps(result.separation, w);
    const vbdecode::LuminanceOfSeparation luminance(w, result.period, options.oversampling, result.convergence);
    result.depth = Picture(w, h, 2, 16);
    std::int64_t decoded = 0, filled_in = 0;
    for (std::size_t i = 0; i < result.separation.size(); ++i) {
        const float lum = luminance(result.separation[i]);
        if (lum < 0.0f || !img.opaque[i]) {
            result.separation[i] = -1.0f;
            continue;
        }
        result.depth.data[i * 2] = lum / 255.0f;
        result.depth.data[i * 2 + 1] = 1.0f;
        ++decoded;
        filled_in += filled[i];
    }
    result.decoded_share = double(decoded) / double(result.stereogram_pixels);
    result.filled_share = double(filled_in) / double(result.stereogram_pixels);
    return result;
}

}  // namespace

DecodeResult DecodeStereogram(const Picture &stereogram, const DecodeOptions &options) {
    checkSize(stereogram.width, stereogram.height);
    return decodePlanes(vbdecode::PlanesFromSamples(stereogram.data.data(), stereogram.width, stereogram.height,
                                                    stereogram.channels),
                        options);
}

DecodeResult DecodeStereogram(LoadedPicture &&stereogram, const DecodeOptions &options) {
    checkSize(stereogram.width(), stereogram.height());
    const LoadedPicture &s = stereogram;
    vbdecode::Planes8 img =
        s.eight ? vbdecode::PlanesFromBytes(s.picture8.data.data(), s.width(), s.height(), s.channels())
                : vbdecode::PlanesFromSamples(s.picture.data.data(), s.width(), s.height(), s.channels());
    // Everything after reads the planes: the picture's memory serves the matcher's arrays instead.
    stereogram = LoadedPicture();
    return decodePlanes(img, options);
}

std::uint64_t EstimateDecodeBytes(int width, int height, int channels, int threads) {
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    // Per pixel, at the most held at once: while the planes are made, the picture read (at most 4 bytes a
    // sample) and the 8-bit planes and mask (4); once it is let go, while rows are matched, the planes, the
    // matcher's whole separations (4), their three 16-bit sums for the sub-pixel pass (6) and the refined
    // separations (4). Later stages hold less, the matcher's buffers let go: the planes and the separations with
    // their sorted copy and its scratch (4 + 12) for the mode and the period, then the planes and the separations
    // with the marks of the gaps filled and the depth picture (4 + 4 + 1 + 8), then the separations and the depth
    // picture with the 16-bit grey+alpha file on its way out (4 + 8 + 4).
    const std::uint64_t per_pixel = std::max<std::uint64_t>(4u * std::uint64_t(channels) + 4u, 18u);
    // Per thread: the sample rows' costs over every separation searched, or the matcher's five rows of costs over
    // at most as many separations as the picture is wide (in practice far fewer).
    const std::uint64_t searched = std::min<std::uint64_t>(std::uint64_t(width), 1200);
    const std::uint64_t per_thread = std::uint64_t(width) * searched * 10u;
    return pixels * per_pixel + std::uint64_t(std::max(1, threads)) * per_thread + (16u << 20);
}

}  // namespace vbcli
