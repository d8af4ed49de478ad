// The host-facing adapter of the stereogram generator: worlds, conversions and row arrays around the row synthesis.
#pragma once

#include "api/effect_api.h"
#include "render/render_info.h"

// Writes the stereogram of info's depth map into output at the output's bit depth, spreading the rows over the
// host's threads through its iterate suite when it offers one and the frame is large enough. A host call that
// fails (a world, the pixel format, a conversion, the texture's preparation, the rows spread) ends it with that
// call's error, and row arrays it cannot allocate with PF_Err_OUT_OF_MEMORY, after everything it made is
// released: the frame was not drawn (or only in part), and the host must not take it for finished. A picture
// narrower than one strip, or an output format it cannot write, is no error: nothing is written.
PF_Err RenderStereogram(PF_InData *in_data, PF_OutData *out_data, PF_EffectWorld *output, const RenderInfo *info);
