// Which end of a stereogram's separations is the far one, from where the picture's background lies.
#pragma once

#include <vector>

namespace vbdecode {

// The effect's geometry cannot tell the two viewing modes apart: a Convergence stereogram of a depth map is,
// pixel for pixel, the Divergence stereogram of the inverted map at another period (the separations are the
// same function of depth in both, the mode only inverts the luminance and scales the unit). So the far end
// is told by where the picture's background lies, as depth maps are usually drawn: a plateau of depth that
// holds much of the picture, and the depth along the picture's border. `far_is_high` is true when the far
// end is at the large separations (divergence: nearer is narrower); `sureness` (0..1) is 0 where neither
// tells (a ramp from one side to the other, even steps, a symmetric terrain), and the guess then is
// divergence, the effect's default.
struct ModeGuess {
    bool far_is_high = true;
    double sureness = 0.0;
};

// Below this sureness the evidence is too weak to go by: the guess is then divergence, and it is reported unsure.
constexpr double kModeSure = 0.3;

// From the separations alone: a plateau of depth at one end of them, the other end holding little.
ModeGuess GuessFarEnd(const std::vector<float> &separations);

// From the separations of a picture `width` pixels wide (row after row; negative where none was found): the
// plateau as above, and the depths along the picture's border (each row's outermost decoded pixels, the top
// and bottom rows).
ModeGuess GuessFarEndOfPicture(const std::vector<float> &separations, int width);
// The same with `sorted` the separations' SortedSeparations, when the caller has them already.
ModeGuess GuessFarEndOfPicture(const std::vector<float> &separations, const std::vector<float> &sorted, int width);

// The positive separations (those found), in increasing order: what the guesses above and the period's fit
// (depth.h) go by, sorted once for all of them.
std::vector<float> SortedSeparations(const std::vector<float> &separations);

}  // namespace vbdecode
