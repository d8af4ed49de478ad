// The host-facing adapter of the stereogram generator: worlds, conversions and row arrays around the row synthesis.
#pragma once

#include "api/effect_api.h"
#include "render/render_info.h"

// Writes the stereogram of info's depth map into output at the output's bit depth, spreading the rows over the
// host's threads through its iterate suite when it offers one and the frame is large enough. On a failed set-up
// step it writes nothing, releases what it made and reports no error; an error of the host while the rows are
// spread is returned, after everything is released, with the output partly written.
PF_Err RenderStereogram(PF_InData *in_data, PF_OutData *out_data, PF_EffectWorld *output, const RenderInfo *info);
