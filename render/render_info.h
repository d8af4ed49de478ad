// The per-frame settings that travel from the smart pre-render to the smart render inside a host handle, and
// the render's working view of them with the layer pictures it checked out for its own command.
#pragma once

#include "api/effect_api.h"
#include "api/effect_suites.h"

// Checkout ids under which the pre-render asks for the layers with checkout_layer and the render takes their
// pixels with checkout_layer_pixels.
constexpr A_long kInputCheckoutId = 0;
constexpr A_long kDepthCheckoutId = 1;
constexpr A_long kTextureCheckoutId = 2;

// What the pre-render hands the host: values only. Nothing in it is checked out or points at the host's
// pixels, so the host may keep it, render from it once or never, and dispose of it without a command. A plain
// record: no constructor or destructor, so it can live in host memory that is never cleared.
struct FrameSettings {
    A_long pattern;       // 1 Random Dots, 2 Random Color Dots, 3 Texture
    double dot_contrast;  // percent, 0 to 100
    A_long texture_transform;  // 1 Cropping, 2 Resizing
    A_long stereogram_type;    // 1 Convergence (cross-eyed), 2 Divergence (normal)
    double period;             // pixels at the render's resolution; whole, at least 10
    A_long oversampling;       // 1 to 10
    bool post_enable;
    double blur;
    double sharpen;
    // The layers the pre-render asked for under kDepthCheckoutId and kTextureCheckoutId: set, and needed by
    // the pattern. A layer not asked for is no layer to the render.
    bool depth_requested;
    bool texture_requested;
    // The host's basic suite, for the disposal function the host calls with the record's handle once it is done
    // with the frame: that function is given nothing else to reach the handle suite with.
    SPBasicSuite *basic_suite;
};

// What the stereogram generator and the post-processing read: the frame's settings with the host's
// descriptions of the depth-map and texture pixels that the render checked out for the command it runs in. A
// null pixel address or an empty size means no such layer. Never stored beyond that command.
struct RenderInfo : FrameSettings {
    PF_EffectWorld depth_world;
    PF_EffectWorld texture_world;
};
