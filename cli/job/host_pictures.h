// Pictures between the files' layout and the host's: a picture made a host image or the packed pixels a world
// holds (host_pictures.cpp), and the output world made a picture again (host_outputs.cpp).
#pragma once

#include "cli/pictures/picture.h"
#include "host/host.h"

namespace vbcli {

// The host's depth for a picture's bits: 8, 16, or float for 32.
vbhost::Depth DepthOfBits(int bits);
// The value a channel of a world of that depth holds at full scale: 255, 32768 or 1.
float FullScale(vbhost::Depth depth);

// Picture <-> host image. Grey becomes R = G = B; a picture without alpha is opaque. Values go to the depth's
// nominal range with rounding to nearest (16-bit: 0..32768).
vbhost::Image ToHostImage(const Picture &picture);
// From the host's picture in its depth to a normalised picture; RGB when fully opaque, RGBA otherwise.
Picture FromHostImage(const vbhost::Image &image);

// The same for an 8-bit project without the float pictures in between: the packed bytes an 8-bit world of
// ToHostImage(picture) holds, for an 8-bit picture, and the 8-bit samples FromHostImage and an 8-bit file make
// of an 8-bit output world.
vbhost::PackedImage ToPacked8(const Picture &picture);
// With grey_as_one_channel, an opaque picture whose every pixel is grey comes as its one grey channel: what a PNG
// of it holds (a PNG keeps only the channels its picture needs), at a third of the size.
Picture8 FromPacked8(const vbhost::PackedImage &image, bool grey_as_one_channel = false);
// The same made in the host picture's own bytes, which it takes over: no second copy of the frame.
Picture8 FromPacked8(vbhost::PackedImage &&image, bool grey_as_one_channel = false);
// The 8-bit samples an 8-bit file stores of the picture FromPacked makes of a world of any depth (the same
// channels, each value rounded to nearest), made in the host picture's own bytes as FromPacked8 makes them.
Picture8 FromPackedNarrowed8(vbhost::PackedImage &&image, bool grey_as_one_channel = false);
// The same for a 16-bit file of a deep world (16-bit or float): the 16-bit samples of FromPacked's picture,
// made in the host picture's own bytes. Throws std::invalid_argument for an 8-bit world, too small to hold them.
Picture16 FromPacked16(vbhost::PackedImage &&image);
// The packed bytes an 8-bit world holds of 8-bit samples, as ToPacked8 makes them of the same samples / 255.
vbhost::PackedImage ToPacked8(const Picture8 &picture);
// The packed pixels of a world of the given depth that the host makes of ToPacked8(picture) at full resolution,
// widened as the host widens them: handed to the host at the project's depth, they are lent as they are.
vbhost::PackedImage ToPackedWidened(const Picture8 &picture, vbhost::Depth depth);
// The packed pixels a world of the picture's own depth holds of ToHostImage(picture), as the host lends them.
vbhost::PackedImage ToPackedAtOwnDepth(const Picture &picture);
// The normalised picture FromHostImage makes of a world holding these packed pixels, of any depth.
Picture FromPacked(const vbhost::PackedImage &image);

}  // namespace vbcli
