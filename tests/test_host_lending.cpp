// How the stand-in host lends layer pixels to an effect: the delivered values at every source and project depth and
// downsample, pictures kept between checkouts that an effect's writes cannot spoil, and the damage check on return.
#include "host/host.h"
#include "host/host_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using vbhost::Depth;
using vbhost::Host;
using vbhost::Image;

namespace {

// ---------------------------------------------------------------- an effect that copies a lent layer

enum LendParam { L_INPUT, L_OTHER, L_COUNT };

// Which layer the effect copies into its output (the input or the other layer parameter), and whether it then
// writes into both layers it was lent.
int g_source = L_INPUT;
// Set only around a single RenderFrame call and cleared right after it, so that only that frame's
// lent worlds get written.
bool g_scribble = false;
// The pixel format of the input as the effect was last lent it, and where its pixels were.
PF_PixelFormat g_lent_format = PF_PixelFormat_INVALID;
// Overwritten by each render that checks the input out, so a test must read it straight after the
// frame it cares about.
const void *g_lent_data = nullptr;

// Changes one byte, the last of the world's pixels: a check on return that stops short of the end misses it.
void scribble(const PF_EffectWorld &w, int pixel_size) {
    // Rows are stepped by rowbytes, not width times pixel size, because a lent world may pad its
    // rows. The multiply is done in std::ptrdiff_t so (height - 1) * rowbytes is not computed in
    // the narrower field types.
    unsigned char *last_row = static_cast<unsigned char *>(w.data) + std::ptrdiff_t(w.height - 1) * w.rowbytes;
    // The byte just before any row padding is the last byte of the last pixel. For a 9-wide 8-bit
    // world that is byte 35 of the last row. XOR with a nonzero mask always changes the byte.
    last_row[w.width * pixel_size - 1] ^= 0x5A;
}

// Four channels of 1, 2 or 4 bytes each; any bitdepth other than 8 or 16 is taken as float.
int pixelSizeOf(A_short bitdepth) { return bitdepth == 8 ? 4 : bitdepth == 16 ? 8 : 16; }

// Parameters setup adds the second layer parameter. The pre-render asks for the input with
// checkout id 0 and takes its rectangles as the output's. The render copies one lent layer to the
// output and checks everything in again.
PF_Err lendEffect(PF_Cmd cmd, PF_InData *in_data, PF_OutData *, PF_ParamDef *[], PF_LayerDef *, void *extra) {
    switch (cmd) {
    case PF_Cmd_PARAMS_SETUP: {
        PF_ParamDef def{};
        def.param_type = PF_Param_LAYER;
        def.uu.id = L_OTHER;
        return PF_ADD_PARAM(in_data, -1, &def);
    }
    case PF_Cmd_SMART_PRE_RENDER: {
        auto *pre = static_cast<PF_PreRenderExtra *>(extra);
        PF_CheckoutResult result{};
        // Parameter 0 is the input; checkout id 0 is the one the render passes to
        // checkout_layer_pixels. Pixels are given only for ids that the pre-render asked for.
        const PF_Err err = pre->cb->checkout_layer(in_data->effect_ref, 0, 0, &pre->input->output_request,
                                                   in_data->current_time, in_data->time_step, in_data->time_scale,
                                                   &result);
        // The output takes the layer's extent, so the copy fills it exactly. For example, 13 x 7
        // at 1/3 gives 5 x 3.
        pre->output->result_rect = result.result_rect;
        pre->output->max_result_rect = result.max_result_rect;
        return err;
    }
    case PF_Cmd_SMART_RENDER: {
        auto *render = static_cast<PF_SmartRenderExtra *>(extra);
        // The render's bitdepth is the project's depth, which is the depth the layers are lent in.
        const int psize = pixelSizeOf(render->input->bitdepth);
        PF_EffectWorld *input = nullptr, *output = nullptr;
        PF_Err err = render->cb->checkout_layer_pixels(in_data->effect_ref, 0, &input);
        // Recorded before anything else can fail, so the in-place test can compare it with the
        // layer's own bytes.
        if (!err) g_lent_data = input->data;
        if (!err) err = render->cb->checkout_output(in_data->effect_ref, &output);
        const void *table = nullptr;
        // AcquireSuite returns 0 on success. If the suite cannot be acquired, g_lent_format keeps
        // the value from an earlier frame.
        if (!err && in_data->pica_basicP->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &table) == 0) {
            err = static_cast<const PF_WorldSuite2 *>(table)->PF_GetPixelFormat(input, &g_lent_format);
            // Released only on the path where the acquire succeeded.
            in_data->pica_basicP->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2);
        }
        PF_ParamDef other{};
        if (!err)
            err = PF_CHECKOUT_PARAM(in_data, L_OTHER, in_data->current_time, in_data->time_step, in_data->time_scale,
                                    &other);
        // The copy is made before any scribbling, so the output shows the layer as it was lent.
        // The damage test relies on this. Null rectangles copy the whole world.
        if (!err) err = PF_COPY(g_source == L_INPUT ? input : &other.u.ld, output, nullptr, nullptr);
        if (!err && g_scribble) {
            scribble(*input, psize);
            // A parameter with no layer behind it lends no data, and there is nothing to write.
            if (other.u.ld.data) scribble(other.u.ld, psize);
        }
        // Only a successful checkout sets param_type, because other starts zeroed. The checkin
        // runs even after an error so nothing stays checked out, but the first error is the one
        // returned.
        if (other.param_type == PF_Param_LAYER) {
            const PF_Err in = PF_CHECKIN_PARAM(in_data, &other);
            if (!err) err = in;
        }
        // input is non-null only if its checkout succeeded, which is the only case that has
        // something to give back.
        if (input) {
            const PF_Err in = render->cb->checkin_layer_pixels(in_data->effect_ref, 0);
            if (!err) err = in;
        }
        return err;
    }
    default: return PF_Err_NONE;
    }
}

// A host running lendEffect with its parameters set up. Tests add layers and set the globals
// before rendering.
struct LendRig {
    Host host;
    explicit LendRig(Depth project, bool in_place = false) : host(options(project, in_place)) {
        host.SetEffect(&lendEffect);
        EXPECT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    }
    static vbhost::HostOptions options(Depth d, bool in_place) {
        vbhost::HostOptions o;
        o.project_depth = d;
        // In-place lending is paired with unpadded rows. The comma operator sets both options
        // under the one condition.
        if (in_place) o.row_padding_bytes = 0, o.lend_in_place = true;
        return o;
    }
};

// The top of each depth's channel range. The 16-bit range ends at 32768, as randomPacked's % 32769
// also assumes.
float rangeMax(Depth d) { return d == Depth::k8 ? 255.0f : d == Depth::k16 ? 32768.0f : 1.0f; }

// Values across the depth's range, with some between whole steps, some beyond either end, NaNs and infinities,
// as a damaged or careless source may hold.
Image randomPicture(int w, int h, Depth d, unsigned seed) {
    // A fixed seed makes each picture the same on every run. Equal seeds give equal pictures.
    std::mt19937 gen(seed);
    // A spread of 1.1 times the range, of which 0.1 lies outside it, so roughly one value in
    // eleven is out of range.
    std::uniform_real_distribution<float> unit(-0.05f, 1.05f);
    Image img(w, h, d);
    for (float &v : img.argb) v = unit(gen) * rangeMax(d);
    // Indices 1, 2, 5, 6 and 7 lie in the first two pixels, so the picture needs at least two.
    img.argb[1] = std::numeric_limits<float>::quiet_NaN();
    img.argb[2] = -std::numeric_limits<float>::quiet_NaN();
    img.argb[5] = std::numeric_limits<float>::infinity();
    img.argb[6] = -std::numeric_limits<float>::infinity();
    img.argb[7] = -0.0f;
    return img;
}

// The picture as a world of the project's depth holds it, made the plain way: shrunk, converted, then each
// whole-number channel rounded to nearest and clamped to its range (NaN as 0).
Image expectedDelivery(const Image &source, int downsample, Depth project) {
    // Shrunk first, then converted, in that order.
    Image out = vbhost::ConvertImage(vbhost::Downsample(source, downsample), project);
    // A float project keeps what conversion gives, including NaN, infinities and out-of-range
    // values, with no rounding.
    if (project == Depth::k32) return out;
    const float hi = rangeMax(project);
    // For example, in an 8-bit project 127.4 gives 127, 254.5 gives 255, 300 and +inf give 255, -3
    // and -inf give 0, and NaN gives 0.
    for (float &v : out.argb) v = std::isnan(v) || v < 0 ? 0.0f : v >= hi ? hi : std::floor(v + 0.5f);
    return out;
}

// Channel values equal, NaN equal to NaN; the first difference described.
std::string firstDifference(const Image &got, const Image &want) {
    // Depth is compared, but the message only gives the sizes.
    if (got.width != want.width || got.height != want.height || got.depth != want.depth)
        return "size or depth differs: " + std::to_string(got.width) + "x" + std::to_string(got.height) + " vs " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    for (std::size_t i = 0; i < got.argb.size(); ++i) {
        const float a = got.argb[i], b = want.argb[i];
        // With ==, -0.0 equals 0.0, so the sign of a zero is not checked.
        if (a == b || (std::isnan(a) && std::isnan(b))) continue;
        // Four channels per pixel: i % 4 is the channel and i / 4 the pixel. Index 9 is channel 1
        // of pixel 2.
        return "channel " + std::to_string(i % 4) + " of pixel " + std::to_string(i / 4) + ": got " +
               std::to_string(a) + ", want " + std::to_string(b);
    }
    // An empty string means the pictures match; the tests compare the result with "".
    return "";
}

const char *name(Depth d) { return d == Depth::k8 ? "8-bit" : d == Depth::k16 ? "16-bit" : "float"; }

// ---------------------------------------------------------------- tests

TEST(HostLending, DeliversEachSourceDepthAsTheProjectDepthHoldsItAtEveryDownsample) {
    // Eighteen combinations, each with a fresh rig, so no depth or ledger carries over between
    // them.
    for (Depth source : {Depth::k8, Depth::k16, Depth::k32})
        for (Depth project : {Depth::k8, Depth::k16, Depth::k32})
            for (int downsample : {1, 3}) {
                const std::string which = std::string(name(source)) + " source in a " + name(project) +
                                          " project at 1/" + std::to_string(downsample);
                LendRig rig(project);
                // The same seed for each project depth, so every project depth is checked against
                // the same values for a given source depth.
                const Image picture = randomPicture(13, 7, source, 17);
                rig.host.SetInputLayer(rig.host.AddLayer({{picture}}));
                vbhost::FrameRequest req;
                req.downsample = downsample;
                const vbhost::FrameResult r = rig.host.RenderFrame(req);
                ASSERT_EQ(r.render_err, PF_Err_NONE) << which;
                EXPECT_EQ(firstDifference(r.output, expectedDelivery(picture, downsample, project)), "")
                    << which;
                EXPECT_TRUE(rig.host.ledger().empty()) << which << ": " << rig.host.ledger().describe();
            }
}

TEST(HostLending, WritesIntoALentLayerAreCaughtAndDoNotReachTheNextFrame) {
    // Both ways a layer is lent: the input by checkout_layer_pixels, another by checkout_param.
    for (int source : {int(L_INPUT), int(L_OTHER)})
        for (Depth project : {Depth::k8, Depth::k32}) {
            const std::string which = std::string(source == L_INPUT ? "input" : "layer parameter") + ", " +
                                      name(project) + " project";
            LendRig rig(project);
            Host &host = rig.host;
            // Different seeds make the two layers differ, so a copy of the wrong layer shows up.
            const Image input = randomPicture(9, 6, Depth::k8, 3), other = randomPicture(9, 6, Depth::k8, 4);
            host.SetInputLayer(host.AddLayer({{input}}));
            host.SetLayerParam(L_OTHER, host.AddLayer({{other}}));
            // Worked out from the untouched source, before any frame writes into the lent layers.
            const Image want = expectedDelivery(source == L_INPUT ? input : other, 1, project);
            g_source = source;

            g_scribble = true;
            const vbhost::FrameResult spoilt = host.RenderFrame({});
            g_scribble = false;
            ASSERT_EQ(spoilt.render_err, PF_Err_NONE) << which;
            EXPECT_EQ(firstDifference(spoilt.output, want), "") << which << ": copied before the writes";
            // Only the input and the layer parameter are lent, so two damaged worlds means both
            // writes were caught.
            EXPECT_EQ(host.ledger().damaged_worlds, 2) << which << ": both lent layers were written";

            // With scribbling off, this frame shows whether the writes reached the host's stored
            // picture.
            const vbhost::FrameResult next = host.RenderFrame({});
            ASSERT_EQ(next.render_err, PF_Err_NONE) << which;
            EXPECT_EQ(firstDifference(next.output, want), "") << which << ": the next frame gets the layer as it is";
            // The count is kept across frames, so an unchanged 2 means this frame damaged nothing.
            EXPECT_EQ(host.ledger().damaged_worlds, 2) << which << ": nothing written the second time";
        }
    // Restored so later tests copy the input again.
    g_source = L_INPUT;
}

// Depth and downsample both go up and then come back down on one host, so a lent world kept from
// an earlier frame in another format or size would show.
TEST(HostLending, ProjectDepthAndDownsampleChangedBetweenFramesAreHonoured) {
    LendRig rig(Depth::k8);
    Host &host = rig.host;
    const Image picture = randomPicture(10, 5, Depth::k8, 9);
    host.SetInputLayer(host.AddLayer({{picture}}));
    struct Step {
        Depth project;
        int downsample;
    } steps[] = {{Depth::k8, 1}, {Depth::k16, 1}, {Depth::k32, 2}, {Depth::k8, 2}, {Depth::k8, 1}};
    for (const Step &s : steps) {
        const std::string which = std::string(name(s.project)) + " at 1/" + std::to_string(s.downsample);
        host.SetProjectDepth(s.project);
        vbhost::FrameRequest req;
        req.downsample = s.downsample;
        const vbhost::FrameResult r = host.RenderFrame(req);
        ASSERT_EQ(r.render_err, PF_Err_NONE) << which;
        // Checked through the world suite's report of what was actually lent, not only through the
        // output values.
        EXPECT_EQ(g_lent_format, vbhost::FormatOf(s.project)) << which << ": the layer is lent in the project's depth";
        EXPECT_EQ(firstDifference(r.output, expectedDelivery(picture, s.downsample, s.project)), "") << which;
    }
    // Checked once at the end, after every step has run on the same host.
    EXPECT_TRUE(host.ledger().empty()) << host.ledger().describe();
}

// ---------------------------------------------------------------- layers given as packed pixels

// A packed picture of random values a world of its depth can hold (floats with NaN and infinities too), and the
// same values as an Image.
vbhost::PackedImage randomPacked(int w, int h, Depth d, unsigned seed) {
    std::mt19937 gen(seed);
    vbhost::PackedImage p;
    p.width = w;
    p.height = h;
    p.depth = d;
    // PixelSize is bytes per pixel, so dividing by 4 gives bytes per channel. A 13 x 7 16-bit
    // picture has 364 channels and needs 728 bytes.
    const std::size_t channels = std::size_t(4) * w * h;
    p.bytes.resize(channels * std::size_t(vbhost::PixelSize(d)) / 4);
    for (std::size_t i = 0; i < channels; ++i) {
        if (d == Depth::k8) {
            p.bytes[i] = static_cast<unsigned char>(gen());
        } else if (d == Depth::k16) {
            // % 32769 gives 0 through 32768, the whole 16-bit range.
            const auto v = static_cast<A_u_short>(gen() % 32769);
            // memcpy stores the value in host byte order, which imageOf reads back the same way.
            std::memcpy(&p.bytes[2 * i], &v, sizeof v);
        } else {
            float v = std::uniform_real_distribution<float>(-0.05f, 1.05f)(gen);
            // Channel 1 of pixel 0 and channel 1 of pixel 1 carry NaN and infinity.
            if (i == 1) v = std::numeric_limits<float>::quiet_NaN();
            if (i == 5) v = std::numeric_limits<float>::infinity();
            std::memcpy(&p.bytes[4 * i], &v, sizeof v);
        }
    }
    return p;
}

// Reads the packed bytes back as channel values with no scaling, so they can be compared with an
// Image of the same depth.
Image imageOf(const vbhost::PackedImage &p) {
    Image img(p.width, p.height, p.depth);
    for (std::size_t i = 0; i < img.argb.size(); ++i) {
        if (p.depth == Depth::k8) {
            img.argb[i] = p.bytes[i];
        } else if (p.depth == Depth::k16) {
            A_u_short v;
            std::memcpy(&v, &p.bytes[2 * i], sizeof v);
            img.argb[i] = v;
        } else {
            // The float's bits are copied as they are, so NaN and infinity survive.
            std::memcpy(&img.argb[i], &p.bytes[4 * i], sizeof(float));
        }
    }
    return img;
}

// A layer given packed is lent as the same values given as a picture would be, at every source and project depth
// and downsample; a frame asked for packed output gives the output world's bytes and no picture.
TEST(HostLending, PackedLayersLendWhatTheSamePictureWould) {
    for (Depth source : {Depth::k8, Depth::k16, Depth::k32})
        for (Depth project : {Depth::k8, Depth::k16, Depth::k32})
            for (int downsample : {1, 3}) {
                const std::string which = std::string("packed ") + name(source) + " source in a " + name(project) +
                                          " project at 1/" + std::to_string(downsample);
                const vbhost::PackedImage packed = randomPacked(13, 7, source, 23);
                // Two hosts given the same values, one packed and one as a picture, so the second
                // host's output is the reference.
                LendRig viaPacked(project), viaImage(project);
                viaPacked.host.SetInputLayer(viaPacked.host.AddPackedLayer(packed));
                viaImage.host.SetInputLayer(viaImage.host.AddLayer({{imageOf(packed)}}));
                vbhost::FrameRequest req;
                req.downsample = downsample;
                const vbhost::FrameResult got = viaPacked.host.RenderFrame(req);
                const vbhost::FrameResult want = viaImage.host.RenderFrame(req);
                ASSERT_EQ(got.render_err, PF_Err_NONE) << which;
                ASSERT_EQ(want.render_err, PF_Err_NONE) << which;
                EXPECT_EQ(firstDifference(got.output, want.output), "") << which;
                // The first frame did not ask for packed output, so none should be there.
                EXPECT_TRUE(got.packed_output.bytes.empty()) << which << ": packed output only when asked for";

                req.packed_output = true;
                const vbhost::FrameResult packedOut = viaPacked.host.RenderFrame(req);
                ASSERT_EQ(packedOut.render_err, PF_Err_NONE) << which;
                // With packed output asked for, the picture is left empty and only the bytes come
                // back.
                EXPECT_TRUE(packedOut.output.argb.empty()) << which << ": no picture beside the packed output";
                EXPECT_EQ(packedOut.packed_output.depth, project) << which;
                // The packed bytes are read back as channel values and compared with the picture
                // host's output.
                EXPECT_EQ(firstDifference(imageOf(packedOut.packed_output), want.output), "") << which;
                EXPECT_TRUE(viaPacked.host.ledger().empty()) << which << ": " << viaPacked.host.ledger().describe();
            }
}

TEST(HostLending, PackedLayerWithoutBytesIsTransparentAndBadSizesAreRefused) {
    for (Depth project : {Depth::k8, Depth::k16, Depth::k32})
        for (int downsample : {1, 2}) {
            const std::string which = std::string(name(project)) + " at 1/" + std::to_string(downsample);
            LendRig rig(project);
            // A packed layer with no bytes stands for a transparent layer of the given size.
            rig.host.SetInputLayer(rig.host.AddPackedLayer(vbhost::PackedImage{9, 5, Depth::k8, {}}));
            vbhost::FrameRequest req;
            req.downsample = downsample;
            const vbhost::FrameResult r = rig.host.RenderFrame(req);
            ASSERT_EQ(r.render_err, PF_Err_NONE) << which;
            // Ceiling division, so 9 x 5 at 1/2 is compared as 5 x 3.
            const Image transparent((9 + downsample - 1) / downsample, (5 + downsample - 1) / downsample, project);
            EXPECT_EQ(firstDifference(r.output, transparent), "") << which;
            // Lent zeros are checked on return like any other pixels.
            g_scribble = true;
            const vbhost::FrameResult spoilt = rig.host.RenderFrame(req);
            g_scribble = false;
            ASSERT_EQ(spoilt.render_err, PF_Err_NONE) << which;
            // No layer is set behind the other parameter, so it lends no data and only the input
            // is scribbled.
            EXPECT_EQ(rig.host.ledger().damaged_worlds, 1) << which << ": the transparent input was written";
            EXPECT_EQ(firstDifference(rig.host.RenderFrame(req).output, transparent), "") << which << ": next frame";
        }
    LendRig rig(Depth::k8);
    // A 4 x 4 16-bit picture needs 4 x 4 x 8 = 128 bytes; only 64 are given.
    EXPECT_THROW(rig.host.AddPackedLayer(vbhost::PackedImage{4, 4, Depth::k16, std::vector<unsigned char>(64)}),
                 std::invalid_argument)
        << "16 pixels of 16-bit channels need 128 bytes";
    EXPECT_THROW(rig.host.AddPackedLayer(vbhost::PackedImage{-1, 4, Depth::k8, {}}), std::invalid_argument);
}

// Lent in place (the command-line renderer's host), the effect sees the values the checking host lends, the
// layer's own bytes where nothing changes them, and gets its output back as it drew it; nothing stays behind.
TEST(HostLending, InPlaceLendingDeliversTheSameValuesWithoutCopies) {
    // 108 combinations, each comparing the checking host with the in-place host.
    for (Depth source : {Depth::k8, Depth::k16, Depth::k32})
        for (Depth project : {Depth::k8, Depth::k16, Depth::k32})
            for (int downsample : {1, 3})
                for (int layer : {0, 1, 2})  // packed with bytes, packed transparent, a picture
                    for (int copied : {L_INPUT, L_OTHER}) {
                        const std::string which = std::string(name(source)) + " source in a " + name(project) +
                                                  " project at 1/" + std::to_string(downsample) + ", layer kind " +
                                                  std::to_string(layer) + (copied == L_OTHER ? ", lent twice" : "");
                        // The same seed as the picture below, so all three layer kinds hold the
                        // same values where they have bytes.
                        vbhost::PackedImage packed = randomPacked(13, 7, source, 31);
                        if (layer == 1) packed.bytes.clear();
                        const Image picture = imageOf(randomPacked(13, 7, source, 31));
                        LendRig strict(project), in_place(project, true);
                        // Taken before the packed image is moved into the in-place host, whose
                        // lending of exactly these bytes is checked below.
                        const unsigned char *own_bytes = packed.bytes.data();
                        // strict comes first so it gets a copy of packed before the in-place host
                        // takes it by move.
                        for (LendRig *rig : {&strict, &in_place}) {
                            const int id = layer == 2 ? rig->host.AddLayer({{picture}})
                                                      : rig->host.AddPackedLayer(rig == &strict ? packed
                                                                                                : std::move(packed));
                            rig->host.SetInputLayer(id);
                            // The other layer parameter names the input's layer: one layer lent twice at once.
                            rig->host.SetLayerParam(1, id);
                        }
                        vbhost::FrameRequest req;
                        req.downsample = downsample;
                        req.packed_output = true;
                        g_source = copied;
                        // The strict host renders first, so after the in-place render g_lent_data
                        // holds what the in-place host lent.
                        const vbhost::FrameResult want = strict.host.RenderFrame(req);
                        const vbhost::FrameResult got = in_place.host.RenderFrame(req);
                        const void *lent = g_lent_data;
                        g_source = L_INPUT;
                        ASSERT_EQ(want.render_err, PF_Err_NONE) << which;
                        ASSERT_EQ(got.render_err, PF_Err_NONE) << which;
                        EXPECT_EQ(got.packed_output.width, want.packed_output.width) << which;
                        EXPECT_EQ(got.packed_output.height, want.packed_output.height) << which;
                        EXPECT_TRUE(got.packed_output.bytes == want.packed_output.bytes) << which;
                        // Only packed bytes at full size and already in the project's depth need
                        // no conversion, so only then must the layer's own buffer be the one lent.
                        if (layer == 0 && downsample == 1 && source == project) {
                            EXPECT_EQ(lent, static_cast<const void *>(own_bytes)) << which << ": not lent in place";
                        }
                        EXPECT_TRUE(in_place.host.ledger().empty()) << which << ": " << in_place.host.ledger().describe();
                        // Nothing writes into the lent layers here, so any counted damage would
                        // come from the host itself.
                        EXPECT_EQ(in_place.host.ledger().damaged_worlds, 0) << which;
                    }
}

}  // namespace
