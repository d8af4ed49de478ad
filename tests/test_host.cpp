// The stand-in host on its own: its ledger, call log and faults, depth round trips, padded copies, parameter
// checks, module loading and concurrent frames, driven by a small effect written against the host API.
#include "host/host.h"
#include "render/pixels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using vbhost::Depth;
using vbhost::Host;
using vbhost::Image;

namespace {

// ---------------------------------------------------------------- a small effect that drives the host

enum TestParam { T_INPUT, T_DEPTH, T_PERIOD, T_PATTERN, T_ENABLE, T_OVERSAMPLING, T_GROUP, T_COUNT };

// What the test effect's pre-render leaves for its render.
struct FrameNote {
    // Set by preRender from whether the depth checkout under id 1 came back with a non-empty rect;
    // smartRender checks out and checks in the pixels of id 1 only when it is true, and otherwise
    // reports the depth as 0x0.
    bool depth_requested;  // the depth layer was asked for under checkout id 1
    // Copied from the period slider in preRender and printed with %g by smartRender, so the
    // default of 100 shows as "period 100".
    double period;
    // The popup's value, which counts from 1; smartRender prints it as an int.
    A_long pattern;
};

// These switches are process-wide and read by the effect on every thread; a test that sets one
// sets it back once its frames are done, because a later Rig would otherwise inherit it.
std::atomic<bool> g_release_note{true};     // whether the render disposes of its pre-render handle
// When set, smartRender flips byte 1 of the lent input's first pixel, which the host then counts
// as a damaged world.
std::atomic<bool> g_scribble_input{false};  // whether the render writes into the layer it was lent
// When false, updateUi edits a local copy, so the host's definition can change only through
// PF_UpdateParamUI.
std::atomic<bool> g_ui_in_place{false};     // whether the UI update changes the host's definition itself
// When set, smartRender never checks the depth pixels (id 1) back in, even though it checked them
// out.
std::atomic<bool> g_keep_depth{false};      // whether the render leaves the depth layer's pixels checked out
// When set, smartRender checks out the output but skips PF_COPY, so whatever the host put in the
// output world is what comes back.
std::atomic<bool> g_leave_output{false};    // whether the render checks its output out and writes nothing to it

// Returns null when AcquireSuite reports any nonzero error, so each caller must check for null.
// Each successful acquire counts in the host's ledger until it is released under the same name.
template <typename Suite>
const Suite *acquire(PF_InData *in_data, const char *name, int32_t version) {
    const void *table = nullptr;
    if (in_data->pica_basicP->AcquireSuite(name, version, &table) != 0) return nullptr;
    return static_cast<const Suite *>(table);
}

// Appends the parameters in the order of TestParam. Index 0 (T_INPUT) is the input layer the host
// supplies, so T_DEPTH lands at index 1 and so on, which lets the effect index params[] by these
// enum values. The first error stops the setup and is returned.
PF_Err paramsSetup(PF_InData *in_data) {
    PF_Err err = PF_Err_NONE;
    PF_ParamDef def{};
    def.param_type = PF_Param_LAYER;
    PF_STRCPY(def.name, "Depth Map Layer");
    def.uu.id = T_DEPTH;
    // PF_ADD_PARAM uses the in_data in scope; index -1 appends after the parameters already added.
    if ((err = PF_ADD_PARAM(in_data, -1, &def))) return err;

    // Resetting def before each parameter keeps the union fields of the previous type from leaking
    // into the next one.
    def = PF_ParamDef{};
    def.param_type = PF_Param_FLOAT_SLIDER;
    PF_STRCPY(def.name, "Repetition Period (px)");
    // The valid range 10..400 is wider than the slider's 10..300, so the panel accepts 400 but
    // rejects 400.5 and 9.99.
    def.u.fs_d.valid_min = 10, def.u.fs_d.valid_max = 400, def.u.fs_d.slider_min = 10, def.u.fs_d.slider_max = 300;
    def.u.fs_d.value = 100, def.u.fs_d.dephault = 100;
    def.uu.id = T_PERIOD;
    if ((err = PF_ADD_PARAM(in_data, -1, &def))) return err;

    def = PF_ParamDef{};
    def.param_type = PF_Param_POPUP;
    PF_STRCPY(def.name, "Pattern");
    // Popup values count from 1 to num_choices, so 3 is accepted and 4 is refused.
    def.u.pd.num_choices = 3, def.u.pd.value = 1, def.u.pd.dephault = 1;
    // Points at a string literal; the host keeps its own copy of the names, as
    // HostParams.UiUpdateChangesTheHostsDefinitionAndIsRecorded checks.
    def.u.pd.u.namesptr = "Random Dots|Random Color Dots|Texture";
    def.uu.id = T_PATTERN;
    if ((err = PF_ADD_PARAM(in_data, -1, &def))) return err;

    def = PF_ParamDef{};
    def.param_type = PF_Param_CHECKBOX;
    PF_STRCPY(def.name, "Enable");
    // The zeroed def leaves the checkbox off, so the first UPDATE_PARAMS_UI disables the period.
    def.uu.id = T_ENABLE;
    if ((err = PF_ADD_PARAM(in_data, -1, &def))) return err;

    def = PF_ParamDef{};
    def.param_type = PF_Param_SLIDER;
    PF_STRCPY(def.name, "Oversampling");
    // An integer slider: 11 is out of range and 2.5 is refused as not a whole number.
    def.u.sd.valid_min = 1, def.u.sd.valid_max = 10, def.u.sd.slider_min = 1, def.u.sd.slider_max = 10;
    def.u.sd.value = 4, def.u.sd.dephault = 4;
    def.uu.id = T_OVERSAMPLING;
    if ((err = PF_ADD_PARAM(in_data, -1, &def))) return err;

    def = PF_ParamDef{};
    def.param_type = PF_Param_GROUP_START;
    PF_STRCPY(def.name, "Post-Processing");
    def.uu.id = T_GROUP;
    // A group start carries no value, so SetParamValue refuses it with "no value".
    return PF_ADD_PARAM(in_data, -1, &def);
}

// Enable switches the period's control on and off.
PF_Err updateUi(PF_InData *in_data, PF_ParamDef *params[]) {
    // The suite is acquired afresh for each command and released before the return, so a
    // successful update leaves the ledger's suite count unchanged.
    auto *utils = acquire<PF_ParamUtilsSuite3>(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
    if (!utils) return A_Err_MISSING_SUITE;
    // By default the flag change is made on this copy, so the host sees it only through the
    // PF_UpdateParamUI call below.
    PF_ParamDef copy = *params[T_PERIOD];
    PF_ParamDef *period = g_ui_in_place ? params[T_PERIOD] : &copy;
    // The period is enabled exactly when Enable is on; with the default off, the first update sets
    // PF_PUI_DISABLED.
    if (params[T_ENABLE]->u.bd.value)
        period->ui_flags &= ~PF_PUI_DISABLED;
    else
        period->ui_flags |= PF_PUI_DISABLED;
    // The host records each call as a ui_updates entry holding the index and the definition passed
    // in.
    const PF_Err err = utils->PF_UpdateParamUI(in_data->effect_ref, T_PERIOD, period);
    // Released whatever PF_UpdateParamUI returned, so the suite count in the ledger still goes
    // back to zero.
    in_data->pica_basicP->ReleaseSuite(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
    return err;
}

// Allocates a FrameNote in a host handle, fills it from two parameter checkouts, checks out the
// input (layer 0, id 0) and the depth layer (T_DEPTH, id 1), then unlocks the handle and hands it
// to the host as pre_render_data. Each step runs only while err is still zero, so the first
// failure skips all later checkouts.
PF_Err preRender(PF_InData *in_data, PF_PreRenderExtra *extra) {
    auto *hs = acquire<PF_HandleSuite1>(in_data, kPFHandleSuite, kPFHandleSuiteVersion1);
    if (!hs) return A_Err_MISSING_SUITE;
    PF_Err err = PF_Err_NONE;
    // The handle has no error result of its own: a failed new or lock shows as null and becomes
    // PF_Err_OUT_OF_MEMORY.
    PF_Handle h = hs->host_new_handle(sizeof(FrameNote));
    auto *note = h ? static_cast<FrameNote *>(hs->host_lock_handle(h)) : nullptr;
    if (!note) err = PF_Err_OUT_OF_MEMORY;
    PF_ParamDef def{};
    // Each value is read at the frame's current time and checked straight back in.
    if (!err) err = PF_CHECKOUT_PARAM(in_data, T_PERIOD, in_data->current_time, in_data->time_step, in_data->time_scale, &def);
    // The comma expression stores the value first and then takes err from the check-in.
    if (!err) note->period = def.u.fs_d.value, err = PF_CHECKIN_PARAM(in_data, &def);
    // Cleared between checkouts so that nothing from the period's definition carries over to the
    // popup.
    def = PF_ParamDef{};
    if (!err) err = PF_CHECKOUT_PARAM(in_data, T_PATTERN, in_data->current_time, in_data->time_step, in_data->time_scale, &def);
    if (!err) note->pattern = def.u.pd.value, err = PF_CHECKIN_PARAM(in_data, &def);
    PF_CheckoutResult in_result{};
    // Asks for exactly the output_request the host passed in, unchanged, so the host's clipping of
    // that request decides in_result.
    if (!err)
        err = extra->cb->checkout_layer(in_data->effect_ref, 0, 0, &extra->input->output_request, in_data->current_time,
                                        in_data->time_step, in_data->time_scale, &in_result);
    if (!err) {
        // The effect's result is the input's result. For example, a 9x5 input at downsample 2
        // gives a max rect ending at right 5 and bottom 3, and a request of {1,1,40,2} comes back
        // clipped to right 5.
        extra->output->result_rect = in_result.result_rect;
        extra->output->max_result_rect = in_result.max_result_rect;
    }
    PF_CheckoutResult depth_result{};
    if (!err)
        err = extra->cb->checkout_layer(in_data->effect_ref, T_DEPTH, 1, &extra->input->output_request,
                                        in_data->current_time, in_data->time_step, in_data->time_scale, &depth_result);
    // An empty rect (right not beyond left) means there are no depth pixels to fetch, and
    // smartRender then skips id 1 altogether.
    if (!err) note->depth_requested = depth_result.result_rect.right > depth_result.result_rect.left;
    // Unlocked before the handle is handed over; smartRender locks it again to read the note.
    if (note) hs->host_unlock_handle(h);
    // The handle is handed over whenever it could be locked, even if a later checkout failed. With
    // no render to dispose of it, it stays in the ledger, as
    // HostFrames.FailedPreRenderIsNotFollowedByARender expects.
    if (h && note) extra->output->pre_render_data = h;
    else if (h) hs->host_dispose_handle(h);
    in_data->pica_basicP->ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion1);
    return err;
}

// Copies the input into the output and reports the depth map it was given.
PF_Err smartRender(PF_InData *in_data, PF_OutData *out_data, PF_SmartRenderExtra *extra) {
    // Locks the note from preRender, checks out input, depth (when asked for) and output in that
    // order, copies input to output, writes a message, then checks the layers back in and disposes
    // of the note. The first error is kept and later errors are dropped.
    auto *hs = acquire<PF_HandleSuite1>(in_data, kPFHandleSuite, kPFHandleSuiteVersion1);
    if (!hs) return A_Err_MISSING_SUITE;
    // This is the handle preRender stored as pre_render_data.
    auto h = static_cast<PF_Handle>(extra->input->pre_render_data);
    auto *note = static_cast<FrameNote *>(hs->host_lock_handle(h));
    PF_Err err = note ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
    PF_EffectWorld *input = nullptr, *output = nullptr, *depth = nullptr;
    // Ids 0 and 1 here must match the checkout ids used in preRender.
    if (!err) err = extra->cb->checkout_layer_pixels(in_data->effect_ref, 0, &input);
    // depth stays null when no depth was asked for, and the message then reports 0x0.
    if (!err && note->depth_requested) err = extra->cb->checkout_layer_pixels(in_data->effect_ref, 1, &depth);
    // A host-injected failure here leaves output null; the host then supplies transparent black
    // output, as HostFrames.OutputNeverCheckedOutIsTransparentBlackAlsoWhenPacked checks.
    if (!err) err = extra->cb->checkout_output(in_data->effect_ref, &output);
    // Writes into the layer the host lent, which the host counts as damage.
    if (!err && g_scribble_input) static_cast<unsigned char *>(input->data)[1] ^= 0xFF;
    // Null rects copy the whole world; skipping the copy leaves the output exactly as the host
    // made it.
    if (!err && !g_leave_output) err = PF_COPY(input, output, nullptr, nullptr);
    if (note) {
        // Written even when an earlier step failed. For example, a 21x11 depth layer at downsample
        // 2 gives "depth 11x6 period 100 pattern 1 downsample 1/2".
        PF_SPRINTF(out_data->return_msg, "depth %dx%d period %g pattern %d downsample 1/%u",
                   depth ? int(depth->width) : 0, depth ? int(depth->height) : 0, note->period, int(note->pattern),
                   unsigned(in_data->downsample_x.den));
        // The depth pixels are checked back in only when they were asked for and the g_keep_depth
        // switch is off.
        if (note->depth_requested && !g_keep_depth) {
            const PF_Err checkin = extra->cb->checkin_layer_pixels(in_data->effect_ref, 1);
            // A check-in error is kept only if nothing failed before it.
            if (!err) err = checkin;
        }
        const PF_Err layer_in = extra->cb->checkin_layer_pixels(in_data->effect_ref, 0);
        if (!err) err = layer_in;
        // Unlocked before the optional dispose; with g_release_note off, the handle stays in the
        // ledger unlocked.
        hs->host_unlock_handle(h);
        if (g_release_note) hs->host_dispose_handle(h);
    }
    in_data->pica_basicP->ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion1);
    return err;
}

// Routes the four commands this effect handles; every other command succeeds without doing
// anything.
PF_Err TestEffectMain(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *params[], PF_LayerDef *,
                      void *extra) {
    switch (cmd) {
    case PF_Cmd_PARAMS_SETUP:
        // T_COUNT includes the input layer at index 0, which is why the host's param_defs has
        // T_COUNT entries.
        out_data->num_params = T_COUNT;
        return paramsSetup(in_data);
    case PF_Cmd_UPDATE_PARAMS_UI: return updateUi(in_data, params);
    case PF_Cmd_SMART_PRE_RENDER: return preRender(in_data, static_cast<PF_PreRenderExtra *>(extra));
    case PF_Cmd_SMART_RENDER: return smartRender(in_data, out_data, static_cast<PF_SmartRenderExtra *>(extra));
    default: return PF_Err_NONE;
    }
}

// Announces through the host's callback the name, match name, category and entry point, followed
// by numbers; HostAnnounce.RecordsWhatTheEffectAnnouncesAndPassesFaultsBack expects version 13,
// subversion 25 and reserved info 8 among them.
A_Err TestEntry(PF_PluginDataPtr data, PF_PluginDataCB cb, SPBasicSuite *, const char *, const char *) {
    return cb(data, reinterpret_cast<const A_u_char *>("Test"), reinterpret_cast<const A_u_char *>("KV Test"),
              reinterpret_cast<const A_u_char *>("Tests"), reinterpret_cast<const A_u_char *>("EffectMain"),
              0x65464B54, 13, 25, 8);
}

// ---------------------------------------------------------------- helpers

Image solid(int w, int h, float a, float r, float g, float b, Depth d = Depth::k8) {
    Image img(w, h, d);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float *p = img.at(x, y);
            p[0] = a, p[1] = r, p[2] = g, p[3] = b;
        }
    return img;
}

// Counts the log entries whose op matches exactly; the log holds what was recorded since the last
// ClearCalls.
int countOps(const Host &host, const std::string &op) {
    int n = 0;
    for (const auto &c : host.calls()) n += c.op == op;
    return n;
}

// A host with the test effect whose parameters are set up and whose input is a picture.
struct Rig {
    Host host;
    // The options apply to the host before the effect's parameters are set up.
    explicit Rig(vbhost::HostOptions o = {}) : host(o) {
        host.SetEffect(&TestEffectMain, &TestEntry);
        EXPECT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    }
};

// ---------------------------------------------------------------- ledger and call log

TEST(HostLedger, ShowsLeakedWorldHandleAndSuiteUntilReleased) {
    Host host;
    // The PF_* macros such as PF_NEW_WORLD look for a local named in_data, which is why each test
    // declares one.
    PF_InData *in_data = &host.in_data();
    PF_EffectWorld world{};
    ASSERT_EQ(PF_NEW_WORLD(3, 2, PF_NewWorldFlag_CLEAR_PIXELS, &world), PF_Err_NONE);
    auto *hs = acquire<PF_HandleSuite1>(in_data, kPFHandleSuite, kPFHandleSuiteVersion1);
    ASSERT_NE(hs, nullptr);
    PF_Handle h = hs->host_new_handle(64);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(hs->host_lock_handle(h), nullptr);

    // The snapshot counts one world, one handle, one lock and one suite, because the world suite
    // is acquired only after this point.
    vbhost::Ledger l = host.ledger();
    EXPECT_EQ(l.worlds, 1);
    EXPECT_EQ(l.handles, 1);
    EXPECT_EQ(l.locked_handles, 1);
    EXPECT_EQ(l.suites, 1);
    EXPECT_FALSE(l.empty());
    EXPECT_NE(l.describe().find("worlds=1"), std::string::npos) << l.describe();
    EXPECT_NE(l.describe().find("PF Handle Suite"), std::string::npos) << l.describe();

    // The format registry answers for any copy of the description, as the effect copies them by value.
    const PF_EffectWorld copy = world;
    // The world suite acquired here is the second suite in the ledger until it is released below.
    auto *ws = acquire<PF_WorldSuite2>(in_data, kPFWorldSuite, kPFWorldSuiteVersion2);
    ASSERT_NE(ws, nullptr);
    PF_PixelFormat format = PF_PixelFormat_INVALID;
    EXPECT_EQ(ws->PF_GetPixelFormat(&copy, &format), PF_Err_NONE);
    EXPECT_EQ(format, PF_PixelFormat_ARGB32);
    EXPECT_GT(world.rowbytes, world.width * 4) << "rows are padded on purpose";

    // The ledger is empty only after every lock, handle, world and suite has been given back.
    hs->host_unlock_handle(h);
    hs->host_dispose_handle(h);
    EXPECT_EQ(PF_DISPOSE_WORLD(&world), PF_Err_NONE);
    in_data->pica_basicP->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2);
    in_data->pica_basicP->ReleaseSuite(kPFHandleSuite, kPFHandleSuiteVersion1);
    EXPECT_TRUE(host.ledger().empty()) << host.ledger().describe();

    // Releasing twice is a fault of the caller, and the log says so.
    host.ClearCalls();
    // A second dispose of the same world returns an error instead of freeing it again.
    EXPECT_NE(PF_DISPOSE_WORLD(&world), PF_Err_NONE);
    hs->host_dispose_handle(h);
    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "dispose_world");
    EXPECT_EQ(calls[0].result, PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(calls[1].op, "host_dispose_handle");
    EXPECT_EQ(calls[1].result, PF_Err_BAD_CALLBACK_PARAM);
}

// A world the effect makes without PF_NewWorldFlag_CLEAR_PIXELS holds no zeros it could rely on: in the checking
// host every pixel byte is the poison byte, so that a read before a write shows; with the flag every byte is 0,
// also where the host otherwise fills nothing (lend_in_place).
TEST(HostWorlds, NewWorldClearsOnlyWhenAskedAndPoisonsOtherwise) {
    // Each case is a host mode and a flag; byte is the value every pixel byte must hold.
    struct Case {
        bool lend_in_place;
        PF_NewWorldFlags flags;
        int byte;  // every pixel byte; -1 where nothing is promised
    } cases[] = {
        {false, PF_NewWorldFlag_NONE, 0xCD},
        {false, PF_NewWorldFlag_CLEAR_PIXELS, 0},
        {true, PF_NewWorldFlag_CLEAR_PIXELS, 0},
        {true, PF_NewWorldFlag_NONE, -1},
    };
    // A fresh host for each case, so the lend_in_place option takes effect from the start.
    for (const Case &c : cases) {
        const std::string which = std::string(c.lend_in_place ? "lent in place" : "checking") + ", flags " +
                                  std::to_string(c.flags);
        vbhost::HostOptions o;
        o.lend_in_place = c.lend_in_place;
        Host host(o);
        PF_InData *in_data = &host.in_data();
        // A world of several huge pages, where the host's fresh memory comes straight from the system.
        for (A_long width : {A_long(7), A_long(1500)}) {
            PF_EffectWorld world{};
            ASSERT_EQ(PF_NEW_WORLD(width, 1500 / width + 3, c.flags, &world), PF_Err_NONE) << which;
            int wrong = 0;
            // byte -1 fails the loop condition at once, so wrong stays 0 and nothing is claimed.
            for (A_long y = 0; y < world.height && c.byte >= 0; ++y) {
                const auto *row = static_cast<const unsigned char *>(world.data) + std::ptrdiff_t(y) * world.rowbytes;
                // Only width*4 bytes of each row are checked; the padding after them is not looked
                // at.
                for (A_long i = 0; i < world.width * 4; ++i) wrong += row[i] != c.byte;
            }
            EXPECT_EQ(wrong, 0) << which << ", width " << width;
            EXPECT_EQ(PF_DISPOSE_WORLD(&world), PF_Err_NONE);
        }
    }
}

// The output world is the host's transparent black until the effect writes to it, in every depth, whether the host
// checks the effect or lends in place and hands the output over whole.
TEST(HostFrames, OutputLeftUnwrittenIsTransparentBlack) {
    // Makes the effect check out its output and write nothing to it.
    g_leave_output = true;
    for (bool in_place : {false, true})
        for (Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
            vbhost::HostOptions o;
            o.lend_in_place = in_place;
            // Padding only in the checking mode, so packed output must drop 20 bytes per row.
            o.row_padding_bytes = in_place ? 0 : 20;
            Rig rig(o);
            Host &host = rig.host;
            host.SetProjectDepth(depth);
            host.SetInputLayer(host.AddLayer({{solid(1100, 700, 255, 1, 2, 3)}}));
            vbhost::FrameRequest req;
            // Packed output is the rows without padding, so its size is width x height x bytes per
            // pixel.
            req.packed_output = true;
            const vbhost::FrameResult r = host.RenderFrame(req);
            const std::string which = std::string(in_place ? "in place" : "checking") + ", depth " +
                                      std::to_string(int(depth));
            ASSERT_EQ(r.render_err, PF_Err_NONE) << which;
            // 4, 8 or 16 bytes per pixel; at 32-bit that is 1100*700*16 = 12,320,000 bytes.
            const std::size_t pixel = depth == Depth::k8 ? 4 : depth == Depth::k16 ? 8 : 16;
            ASSERT_EQ(r.packed_output.bytes.size(), std::size_t(1100 * 700) * pixel) << which;
            std::size_t nonzero = 0;
            for (unsigned char b : r.packed_output.bytes) nonzero += b != 0;
            EXPECT_EQ(nonzero, 0u) << which;
        }
    g_leave_output = false;
}

// Every slot of a table laid out as eight-byte pointers, but for the data members at the given offsets, must be
// filled: a null slot would crash the effect that calls it instead of springing a trap.
template <typename Table>
std::vector<std::size_t> emptySlots(const Table &table, std::vector<std::size_t> data_offsets = {}) {
    // Reads the table one pointer-sized slot at a time and returns the offsets of null slots that
    // are not listed as data.
    std::vector<std::size_t> empty;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&table);
    // Only whole slots that fit inside the table are read; a shorter tail is not checked.
    for (std::size_t off = 0; off + sizeof(void *) <= sizeof(Table); off += sizeof(void *)) {
        bool data = false;
        for (std::size_t d : data_offsets) data = data || d == off;
        void *slot = nullptr;
        // memcpy reads the slot without relying on its type or alignment.
        std::memcpy(&slot, bytes + off, sizeof slot);
        if (!data && slot == nullptr) empty.push_back(off);
    }
    return empty;
}

TEST(HostTraps, EverySlotIsFilledAndTheOnesNobodyMayCallRecordTheirNames) {
    Host host;
    PF_InData *in_data = &host.in_data();
    using Slots = std::vector<std::size_t>;
    // Data members: the deprecated batch-sampling pointer (24), the maths block's trailing word (208 + 152) and
    // the reserved word at the end (544); the interaction callbacks end in reserved pointers from 72 on.
    EXPECT_EQ(emptySlots(*in_data->utils, {24, 360, 544}), Slots{});
    // inter is held by value in in_data, not through a pointer, so it is passed as it is.
    EXPECT_EQ(emptySlots(in_data->inter, {72, 80, 88, 96, 104, 112, 120, 128, 136, 144, 152, 160, 168}), Slots{});
    EXPECT_EQ(emptySlots(*in_data->pica_basicP), Slots{});
    auto *handles = acquire<PF_HandleSuite1>(in_data, kPFHandleSuite, kPFHandleSuiteVersion1);
    auto *worlds = acquire<PF_WorldSuite2>(in_data, kPFWorldSuite, kPFWorldSuiteVersion2);
    auto *aegp = acquire<AEGP_WorldSuite3>(in_data, kAEGPWorldSuite, kAEGPWorldSuiteVersion3);
    auto *ansi = acquire<PF_ANSICallbacksSuite1>(in_data, kPFANSISuite, kPFANSISuiteVersion1);
    auto *transform = acquire<PF_WorldTransformSuite1>(in_data, kPFWorldTransformSuite, kPFWorldTransformSuiteVersion1);
    auto *params = acquire<PF_ParamUtilsSuite3>(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
    // All six tables must be acquired before their slots can be checked.
    ASSERT_TRUE(handles && worlds && aegp && ansi && transform && params);
    EXPECT_EQ(emptySlots(*handles), Slots{});
    EXPECT_EQ(emptySlots(*worlds), Slots{});
    EXPECT_EQ(emptySlots(*aegp), Slots{});
    EXPECT_EQ(emptySlots(*ansi), Slots{});
    EXPECT_EQ(emptySlots(*transform), Slots{});
    EXPECT_EQ(emptySlots(*params), Slots{});

    // Slots the effect has no business calling answer with their table's error (NaN for maths) and say so.
    PF_EffectWorld world{};
    // A trapped slot returns its table's error and records its name as a trap in the ledger.
    EXPECT_EQ(in_data->utils->fill(in_data->effect_ref, nullptr, nullptr, &world), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_TRUE(std::isnan(in_data->utils->ansi.sqrt(4.0)));
    EXPECT_EQ(in_data->inter.progress(in_data->effect_ref, 1, 2), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(worlds->PF_NewWorld(in_data->effect_ref, 2, 2, 1, PF_PixelFormat_ARGB32, &world),
              PF_Err_BAD_CALLBACK_PARAM);
    A_long w = 0, h = 0;
    // The AEGP table's trap returns A_Err_GENERIC instead of a PF error.
    EXPECT_EQ(aegp->AEGP_GetSize(nullptr, &w, &h), A_Err_GENERIC);
    const vbhost::Ledger l = host.ledger();
    // Traps are listed in the order they were hit, each named as table.slot.
    EXPECT_EQ(l.traps, (std::vector<std::string>{"PF_UtilCallbacks.fill", "PF_UtilCallbacks.ansi.sqrt",
                                                  "PF_InteractCallbacks.progress", "PF_WorldSuite2.PF_NewWorld",
                                                  "AEGP_WorldSuite3.AEGP_GetSize"}));
    EXPECT_FALSE(l.empty());
    // describe() gives the trap count, then the names in brackets.
    EXPECT_NE(l.describe().find("traps=5 (PF_UtilCallbacks.fill,"), std::string::npos) << l.describe();
    // Called on purpose here: not a fault of the effect for the run to report.
    vbhost::ForgetTrapsHitInProcess();
    // Releases the six suites acquired above.
    for (const char *suite : {kPFHandleSuite, kPFWorldSuite, kAEGPWorldSuite, kPFANSISuite, kPFWorldTransformSuite,
                              kPFParamUtilsSuite})
        in_data->pica_basicP->ReleaseSuite(suite, 0);
}

// What the host's in-data held when a command reached the effect below.
PF_InData g_seen_in_data{};
// Set by each case before GLOBAL_SETUP; DeclaringMain reports it back as out_flags2.
PF_OutFlags2 g_declared_flags2 = 0;

// Copies the whole in_data on every command, so a test can inspect what the last command carried.
PF_Err DeclaringMain(PF_Cmd cmd, PF_InData *in_data, PF_OutData *out_data, PF_ParamDef *[], PF_LayerDef *, void *) {
    g_seen_in_data = *in_data;
    if (cmd == PF_Cmd_GLOBAL_SETUP) out_data->out_flags2 = g_declared_flags2;
    return PF_Err_NONE;
}

TEST(HostGlobalSetup, RefusesAnEffectThatDoesNotDeclareSmartFloatAndThreadedRendering) {
    // Smart render, float colour and threaded rendering must all be declared; an extra flag such
    // as I_AM_THREADSAFE does not matter.
    constexpr PF_OutFlags2 kSmart = PF_OutFlag2_SUPPORTS_SMART_RENDER, kFloat = PF_OutFlag2_FLOAT_COLOR_AWARE,
                           kThreaded = PF_OutFlag2_SUPPORTS_THREADED_RENDERING;
    const struct {
        PF_OutFlags2 flags;
        PF_Err expected;
    } cases[] = {
        {kSmart | kFloat | kThreaded, PF_Err_NONE},
        {kSmart | kFloat | kThreaded | PF_OutFlag2_I_AM_THREADSAFE, PF_Err_NONE},
        {0, PF_Err_INVALID_CALLBACK},
        {kSmart | kFloat, PF_Err_INVALID_CALLBACK},
        {kSmart | kThreaded, PF_Err_INVALID_CALLBACK},
        {kFloat | kThreaded, PF_Err_INVALID_CALLBACK},
    };
    // A fresh host per case, so one case's setup cannot carry over to the next.
    for (const auto &c : cases) {
        Host host;
        host.SetEffect(&DeclaringMain);
        g_declared_flags2 = c.flags;
        // When any of the three flags is missing, the host answers PF_Err_INVALID_CALLBACK even
        // though the effect itself returned no error.
        EXPECT_EQ(host.Send(PF_Cmd_GLOBAL_SETUP), c.expected) << "out_flags2 " << c.flags;
    }
}

TEST(HostInData, CarriesTheHostsVersionIdentityTablesAndTime) {
    Host host;
    host.SetEffect(&DeclaringMain);
    ASSERT_EQ(host.Send(PF_Cmd_ABOUT), PF_Err_NONE);
    const PF_InData &in = g_seen_in_data;
    EXPECT_EQ(in.version.major, 13);
    EXPECT_EQ(in.version.minor, 28);
    EXPECT_EQ(in.appl_id, 0x46585443);  // 'FXTC'
    EXPECT_EQ(in.in_flags, 0);
    EXPECT_NE(in.pica_basicP, nullptr);
    EXPECT_NE(in.utils, nullptr);
    EXPECT_NE(in.effect_ref, nullptr);
    // Time scale and step come from the host's options, not from the effect.
    EXPECT_EQ(in.time_scale, host.options().time_scale);
    EXPECT_EQ(in.time_step, host.options().time_step);
    EXPECT_EQ(in.downsample_x.num, 1);
    EXPECT_EQ(in.downsample_x.den, 1u);
}

TEST(HostLedger, UnknownSuiteOrVersionGivesErrorAndNoTable) {
    Host host;
    // Only the listed name and version pairs give a table; a known suite at another version is
    // refused like an unknown name.
    struct Case { const char *name; int32_t version; bool ok; } cases[] = {
        {kPFHandleSuite, 2, true},           {kPFHandleSuite, 1, false}, {kPFWorldSuite, 2, true},
        {kAEGPWorldSuite, 3, true},          {kAEGPWorldSuite, 2, false}, {kPFANSISuite, 1, true},
        {kPFWorldTransformSuite, 1, true},   {kPFParamUtilsSuite, 3, true}, {"PF Nonsense Suite", 1, false},
    };
    for (const Case &c : cases) {
        // Preset to non-null so the test shows that a refusal writes null.
        const void *table = reinterpret_cast<const void *>(&host);  // anything but null
        const SPErr err = host.in_data().pica_basicP->AcquireSuite(c.name, c.version, &table);
        EXPECT_EQ(err == 0, c.ok) << c.name << " v" << c.version;
        EXPECT_EQ(table != nullptr, c.ok) << c.name << " v" << c.version;
        // Only successful acquires are released, so the ledger ends empty.
        if (err == 0) host.in_data().pica_basicP->ReleaseSuite(c.name, c.version);
    }
    EXPECT_TRUE(host.ledger().empty()) << host.ledger().describe();
}

// Suite functions get no context argument, yet each host's tables must reach that host and no other.
TEST(HostLedger, SuitesOfTwoLiveHostsCountInTheirOwnLedgers) {
    // Two live hosts at once, each with its own handle suite table.
    Host a, b;
    auto *hs_a = acquire<PF_HandleSuite1>(&a.in_data(), kPFHandleSuite, 2);
    auto *hs_b = acquire<PF_HandleSuite1>(&b.in_data(), kPFHandleSuite, 2);
    ASSERT_TRUE(hs_a && hs_b);
    PF_Handle h1 = hs_a->host_new_handle(8), h2 = hs_a->host_new_handle(8);
    EXPECT_EQ(a.ledger().handles, 2);
    EXPECT_EQ(b.ledger().handles, 0);
    hs_b->host_dispose_handle(h1);  // not b's handle: refused, a still holds it
    EXPECT_EQ(a.ledger().handles, 2);
    // The refusal is logged by b, the host whose table was called.
    ASSERT_FALSE(b.calls().empty());
    EXPECT_EQ(b.calls().back().result, PF_Err_BAD_CALLBACK_PARAM);
    hs_a->host_dispose_handle(h1);
    hs_a->host_dispose_handle(h2);
    a.in_data().pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
    b.in_data().pica_basicP->ReleaseSuite(kPFHandleSuite, 2);
    EXPECT_TRUE(a.ledger().empty()) << a.ledger().describe();
    EXPECT_TRUE(b.ledger().empty()) << b.ledger().describe();
}

TEST(HostLedger, WritesBeyondARowOrIntoALentLayerShowAsDamage) {
    Host host;
    PF_InData *in_data = &host.in_data();
    PF_EffectWorld world{};
    ASSERT_EQ(PF_NEW_WORLD(2, 2, PF_NewWorldFlag_CLEAR_PIXELS, &world), PF_Err_NONE);
    // A 2-pixel row of 8-bit data is 8 bytes, so index 8 is in the row's padding.
    static_cast<unsigned char *>(world.data)[2 * 4] = 1;  // one byte past the end of row 0
    ASSERT_EQ(PF_DISPOSE_WORLD(&world), PF_Err_NONE);
    // The damage is detected when the world is disposed of.
    EXPECT_EQ(host.ledger().damaged_worlds, 1);
    EXPECT_FALSE(host.ledger().empty());

    Host framed;
    framed.SetEffect(&TestEffectMain, &TestEntry);
    ASSERT_EQ(framed.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    framed.SetInputLayer(framed.AddLayer({{solid(4, 4, 255, 1, 2, 3)}}));
    // A clean frame first, to show that an undisturbed render leaves no damage.
    ASSERT_EQ(framed.RenderFrame({}).render_err, PF_Err_NONE);
    EXPECT_TRUE(framed.ledger().empty()) << framed.ledger().describe();
    g_scribble_input = true;
    // The render's result is ignored; only the damage count matters here.
    framed.RenderFrame({});
    g_scribble_input = false;
    EXPECT_EQ(framed.ledger().damaged_worlds, 1) << framed.ledger().describe();
}

// ---------------------------------------------------------------- faults

TEST(HostFaults, NthCallOfAnOperationFailsAndOnlyThatOne) {
    Host host;
    PF_InData *in_data = &host.in_data();
    // The fault names the op, which call of it fails (the second) and the error it returns.
    host.AddFault({"new_world", 2, PF_Err_OUT_OF_MEMORY});
    PF_EffectWorld w[3];
    std::memset(w, 0, sizeof w);
    EXPECT_EQ(PF_NEW_WORLD(2, 2, 1, &w[0]), PF_Err_NONE);
    EXPECT_EQ(PF_NEW_WORLD(2, 2, 1, &w[1]), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(w[1].data, nullptr) << "a failed call does nothing";
    EXPECT_EQ(PF_NEW_WORLD(2, 2, 1, &w[2]), PF_Err_NONE);
    EXPECT_EQ(host.ledger().worlds, 2);
    PF_DISPOSE_WORLD(&w[0]);
    PF_DISPOSE_WORLD(&w[2]);

    const auto calls = host.calls();
    // Three new_world calls and two dispose_world calls; the failed call is logged too.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].op, "new_world");
    EXPECT_EQ(calls[1].result, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(calls[2].result, PF_Err_NONE);
}

TEST(HostFaults, OperationsWithoutErrorResultFailTheirOwnWay) {
    Host host;
    PF_InData *in_data = &host.in_data();
    SPBasicSuite *basic = in_data->pica_basicP;

    // Acquire faults are keyed by "AcquireSuite:" followed by the suite's name.
    host.AddFault({"AcquireSuite:PF World Suite", 1, A_Err_MISSING_SUITE});
    const void *table = &host;
    EXPECT_EQ(basic->AcquireSuite(kPFWorldSuite, 2, &table), A_Err_MISSING_SUITE);
    EXPECT_EQ(table, nullptr);

    // A suite marked missing refuses every acquire, not just a chosen one.
    host.SetSuiteMissing(kPFANSISuite);
    table = &host;
    EXPECT_NE(basic->AcquireSuite(kPFANSISuite, 1, &table), 0);
    EXPECT_EQ(table, nullptr);

    auto *hs = acquire<PF_HandleSuite1>(in_data, kPFHandleSuite, 2);
    ASSERT_NE(hs, nullptr);
    host.AddFault({"host_new_handle", 1, PF_Err_OUT_OF_MEMORY});
    // With no error result, the failure shows only as a null handle.
    EXPECT_EQ(hs->host_new_handle(16), nullptr);
    PF_Handle h = hs->host_new_handle(16);
    ASSERT_NE(h, nullptr);
    host.AddFault({"host_lock_handle", 1, PF_Err_OUT_OF_MEMORY});
    EXPECT_EQ(hs->host_lock_handle(h), nullptr);
    // A lock that failed leaves nothing to unlock.
    EXPECT_EQ(host.ledger().locked_handles, 0);
    EXPECT_NE(hs->host_lock_handle(h), nullptr);
    hs->host_unlock_handle(h);
    hs->host_dispose_handle(h);
    basic->ReleaseSuite(kPFHandleSuite, 2);
    EXPECT_TRUE(host.ledger().empty()) << host.ledger().describe();
}

// ---------------------------------------------------------------- depth round trips and copies

// Every 8-bit value widened by the host, as it delivers 8-bit layers in deeper projects, comes back unchanged
// through the effect's narrowing; also when the widening is the host's copy into a padded deep world.
TEST(HostDepth, EveryByteSurvivesHostWideningAndEffectNarrowing) {
    // Checks every byte value at both deep depths before any world is involved.
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(Narrow16To8(A_u_short(vbhost::Widen8(std::uint8_t(v), Depth::k16))), v) << "16-bit, value " << v;
        EXPECT_EQ(NarrowFloatTo8(vbhost::Widen8(std::uint8_t(v), Depth::k32)), v) << "float, value " << v;
    }
    Host host;
    PF_InData *in_data = &host.in_data();
    // The 16x16 image holds each value 0..255 exactly once in channels 0 and 2, at pixel i.
    Image bytes(16, 16, Depth::k8);
    for (int i = 0; i < 256; ++i) {
        float *p = bytes.at(i % 16, i / 16);
        p[0] = float(i), p[1] = float(255 - i), p[2] = float(i), p[3] = float((i * 7) % 256);
    }
    PF_EffectWorld *src = host.MakeWorld(bytes);
    for (Depth d : {Depth::k16, Depth::k32}) {
        PF_EffectWorld *deep = host.MakeWorld(16, 16, d);
        // Copying from the 8-bit world to the deep one makes the host do the widening.
        ASSERT_EQ(PF_COPY(src, deep, nullptr, nullptr), PF_Err_NONE);
        for (int i = 0; i < 256; ++i) {
            const int x = i % 16, y = i / 16;
            const float *want = bytes.at(x, y);
            A_u_char got[4];
            if (d == Depth::k16) {
                const PF_Pixel16 *p = GetPixel16(deep, x, y);
                got[0] = Narrow16To8(p->alpha), got[1] = Narrow16To8(p->red), got[2] = Narrow16To8(p->green),
                got[3] = Narrow16To8(p->blue);
            } else {
                const PF_PixelFloat *p = GetPixel32(deep, x, y);
                got[0] = NarrowFloatTo8(p->alpha), got[1] = NarrowFloatTo8(p->red), got[2] = NarrowFloatTo8(p->green),
                got[3] = NarrowFloatTo8(p->blue);
            }
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(got[c], A_u_char(want[c])) << "depth " << int(d) << " value " << i << " channel " << c;
        }
        host.FreeWorld(deep);
    }
    host.FreeWorld(src);
}

TEST(HostWorlds, CopyBetweenAllDepthsKeepsPixelsAndLeavesRowPaddingAlone) {
    // The 24 bytes of padding let the test show that the copy writes no bytes beyond a row's
    // pixels.
    vbhost::HostOptions o;
    o.row_padding_bytes = 24;
    Host host(o);
    PF_InData *in_data = &host.in_data();
    Image picture(5, 3, Depth::k8);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            float *p = picture.at(x, y);
            p[0] = 255, p[1] = float(x * 50), p[2] = float(y * 100), p[3] = float((x + y) * 17);
        }
    const Depth depths[] = {Depth::k8, Depth::k16, Depth::k32};
    for (Depth from : depths) {
        for (Depth to : depths) {
            // The source is the 8-bit picture converted to the depth being copied from.
            PF_EffectWorld *a = host.MakeWorld(vbhost::ConvertImage(picture, from));
            PF_EffectWorld *b = host.MakeWorld(5, 3, to);
            const int pixel_size = to == Depth::k8 ? 4 : to == Depth::k16 ? 8 : 16;
            ASSERT_GE(b->rowbytes, 5 * pixel_size + 24);
            // The padding bytes are recorded before the copy so they can be compared after it.
            std::vector<unsigned char> padding_before;
            for (int y = 0; y < 3; ++y) {
                const unsigned char *row = static_cast<unsigned char *>(b->data) + y * b->rowbytes;
                padding_before.insert(padding_before.end(), row + 5 * pixel_size, row + b->rowbytes);
            }
            ASSERT_EQ(PF_COPY(a, b, nullptr, nullptr), PF_Err_NONE) << int(from) << "->" << int(to);
            // Reading back in 8-bit must give the original values, for example 200 in red at x =
            // 4.
            const Image back = vbhost::ConvertImage(host.ReadWorld(*b), Depth::k8);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 5; ++x)
                    for (int c = 0; c < 4; ++c)
                        ASSERT_EQ(back.at(x, y)[c], picture.at(x, y)[c])
                            << int(from) << "->" << int(to) << " at " << x << "," << y << " channel " << c;
            std::vector<unsigned char> padding_after;
            for (int y = 0; y < 3; ++y) {
                const unsigned char *row = static_cast<unsigned char *>(b->data) + y * b->rowbytes;
                padding_after.insert(padding_after.end(), row + 5 * pixel_size, row + b->rowbytes);
            }
            EXPECT_EQ(padding_after, padding_before) << int(from) << "->" << int(to);
            host.FreeWorld(a);
            host.FreeWorld(b);
        }
    }
    // Worlds of different sizes or descriptions the host never made are refused, not overrun.
    PF_EffectWorld *small = host.MakeWorld(2, 2, Depth::k8);
    PF_EffectWorld *big = host.MakeWorld(4, 4, Depth::k8);
    EXPECT_NE(PF_COPY(big, small, nullptr, nullptr), PF_Err_NONE);
    // Same pixels and host pointer but a height of 50, which does not match what the host made.
    PF_EffectWorld forged = *small;
    forged.height = 50;
    EXPECT_EQ(PF_COPY(big, &forged, nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM);
    // A description that points at memory the host never allocated.
    std::vector<unsigned char> foreign_pixels(64);
    PF_EffectWorld foreign = *small;
    foreign.data = foreign_pixels.data();
    EXPECT_EQ(PF_COPY(small, &foreign, nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM);
    host.FreeWorld(small);
    host.FreeWorld(big);
}

TEST(HostStrings, SprintfStopsAtTheMessageBufferEnd) {
    Host host;
    PF_InData *in_data = &host.in_data();
    // The 16 bytes after the terminator are filled with '#' so that any write beyond the limit
    // shows.
    std::vector<char> buffer(PF_MAX_EFFECT_MSG_LEN + 1 + 16, '#');
    const std::string long_text(400, 'x');
    // Returns the number of characters written, which is capped at PF_MAX_EFFECT_MSG_LEN.
    const A_long n = PF_SPRINTF(buffer.data(), "%s", long_text.c_str());
    EXPECT_EQ(n, PF_MAX_EFFECT_MSG_LEN);
    EXPECT_EQ(std::strlen(buffer.data()), std::size_t(PF_MAX_EFFECT_MSG_LEN));
    for (std::size_t i = PF_MAX_EFFECT_MSG_LEN + 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i;
    // "Vellumbra, v1.0.18" is 18 characters, and the count returned matches it.
    EXPECT_EQ(PF_SPRINTF(buffer.data(), "%s, v%s", "Vellumbra", "1.0.18"), 18);
    EXPECT_STREQ(buffer.data(), "Vellumbra, v1.0.18");
}

// ---------------------------------------------------------------- parameters

TEST(HostParams, PanelRejectsValuesOutsideTheValidRangeNamingTheParameter) {
    Rig rig;
    Host &host = rig.host;
    // One definition per TestParam, including the input layer.
    ASSERT_EQ(host.param_defs().size(), std::size_t(T_COUNT));
    // An empty message_has matches any error text, since find of "" always succeeds.
    struct Case { int index; double value; bool ok; const char *message_has; } cases[] = {
        {T_PERIOD, 400, true, ""},           // beyond the slider's end, within the valid range
        {T_PERIOD, 10, true, ""},
        {T_PERIOD, 400.5, false, "\"Repetition Period (px)\""},
        {T_PERIOD, 9.99, false, "between 10 and 400"},
        {T_OVERSAMPLING, 11, false, "between 1 and 10"},
        {T_OVERSAMPLING, 2.5, false, "\"Oversampling\" takes whole numbers"},
        {T_PATTERN, 4, false, "1 to 3"},
        {T_PATTERN, 3, true, ""},
        {T_ENABLE, 2, false, "\"Enable\""},
        {T_DEPTH, 1, false, "layer parameter"},
        {T_GROUP, 1, false, "no value"},
        {99, 1, false, "no parameter 99"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(host.SetParamValue(c.index, c.value, &error), c.ok) << c.index << " = " << c.value;
        EXPECT_NE(error.find(c.message_has), std::string::npos)
            << c.index << " = " << c.value << " gave message: " << error;
    }
    // The last accepted period was 10, from the second case; every later period case was refused.
    EXPECT_EQ(host.param_defs()[T_PERIOD].u.fs_d.value, 10.0) << "a rejected value leaves the last good one";
    EXPECT_EQ(host.param_defs()[T_PATTERN].u.pd.value, 3);
    // ForceParamValue skips the range check, so 5000 is stored.
    host.ForceParamValue(T_PERIOD, 5000);
    EXPECT_EQ(host.param_defs()[T_PERIOD].u.fs_d.value, 5000.0);
}

TEST(HostParams, UiUpdateChangesTheHostsDefinitionAndIsRecorded) {
    Rig rig;
    Host &host = rig.host;
    host.ClearCalls();
    // Enable starts off, so the first update disables the period.
    ASSERT_EQ(host.Send(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    EXPECT_TRUE(host.param_defs()[T_PERIOD].ui_flags & PF_PUI_DISABLED);
    ASSERT_TRUE(host.SetParamValue(T_ENABLE, 1));
    ASSERT_EQ(host.Send(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    EXPECT_FALSE(host.param_defs()[T_PERIOD].ui_flags & PF_PUI_DISABLED);
    const auto updates = host.ui_updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].index, T_PERIOD);
    EXPECT_TRUE(updates[0].def.ui_flags & PF_PUI_DISABLED);
    EXPECT_FALSE(updates[1].def.ui_flags & PF_PUI_DISABLED);
    EXPECT_EQ(countOps(host, "PF_UpdateParamUI"), 2);
    EXPECT_TRUE(host.ledger().empty()) << host.ledger().describe();
    // The choices are the host's own copy, not a pointer into the effect.
    EXPECT_STREQ(host.param_defs()[T_PATTERN].u.pd.u.namesptr, "Random Dots|Random Color Dots|Texture");
}

TEST(HostAnnounce, RecordsWhatTheEffectAnnouncesAndPassesFaultsBack) {
    Rig rig;
    Host::Announcement a;
    // Announce runs TestEntry and records what it passes to the host's callback.
    ASSERT_EQ(rig.host.Announce(&a), PF_Err_NONE);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.name, "Test");
    EXPECT_EQ(a.match_name, "KV Test");
    EXPECT_EQ(a.category, "Tests");
    EXPECT_EQ(a.entry_point, "EffectMain");
    EXPECT_EQ(a.api_version, 13);
    EXPECT_EQ(a.api_subversion, 25);
    EXPECT_EQ(a.reserved_info, 8);
    // The first call of plugin_data_callback after this fails, and Announce returns its error.
    rig.host.AddFault({"plugin_data_callback", 1, PF_Err_OUT_OF_MEMORY});
    EXPECT_EQ(rig.host.Announce(&a), PF_Err_OUT_OF_MEMORY);
}

// ---------------------------------------------------------------- frames

TEST(HostFrames, RenderAtHalfResolutionDeliversLayersDownsampledAndClipsTheRequest) {
    Rig rig;
    Host &host = rig.host;
    const int input = host.AddLayer({{solid(9, 5, 255, 10, 20, 30)}});
    const int depth = host.AddLayer({{solid(21, 11, 255, 128, 128, 128)}});
    host.SetInputLayer(input);
    host.SetLayerParam(T_DEPTH, depth);

    vbhost::FrameRequest req;
    req.downsample = 2;
    // The rect is left, top, right, bottom; right 40 lies far beyond the layer.
    req.rect = PF_LRect{1, 1, 40, 2};
    const vbhost::FrameResult r = host.RenderFrame(req);
    ASSERT_EQ(r.pre_render_err, PF_Err_NONE) << r.message;
    ASSERT_EQ(r.render_err, PF_Err_NONE) << r.message;
    // At half resolution the 9x5 input gives 5x3, rounding up, and the 21x11 depth layer gives
    // 11x6.
    EXPECT_EQ(r.output.width, 5);
    EXPECT_EQ(r.output.height, 3);
    EXPECT_EQ(r.message, "depth 11x6 period 100 pattern 1 downsample 1/2");
    EXPECT_EQ(r.result_rect.left, 1);
    EXPECT_EQ(r.result_rect.right, 5);
    EXPECT_EQ(r.result_rect.bottom, 2);
    EXPECT_EQ(r.max_result_rect.right, 5);
    EXPECT_EQ(r.max_result_rect.bottom, 3);
    // Channel 3 is blue, and 30 is the blue given to solid for the input.
    EXPECT_EQ(r.output.at(4, 2)[3], 30.0f);
    EXPECT_TRUE(host.ledger().empty()) << host.ledger().describe();
}

TEST(HostFrames, FailedPreRenderIsNotFollowedByARender) {
    Rig rig;
    Host &host = rig.host;
    host.SetInputLayer(host.AddLayer({{solid(4, 4, 255, 1, 2, 3)}}));
    // The first checkout_layer is the input checkout in preRender.
    host.AddFault({"checkout_layer", 1, PF_Err_OUT_OF_MEMORY});
    const vbhost::FrameResult r = host.RenderFrame({});
    EXPECT_EQ(r.pre_render_err, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(countOps(host, "checkout_output"), 0);
    EXPECT_EQ(countOps(host, "checkout_layer_pixels"), 0);
    // The test effect handed its handle over before the failure; nobody released it, and the ledger says so.
    EXPECT_EQ(host.ledger().handles, 1);
}

TEST(HostFrames, OutputNeverCheckedOutIsTransparentBlackAlsoWhenPacked) {
    for (Depth depth : {Depth::k8, Depth::k32}) {
        Rig rig;
        Host &host = rig.host;
        host.SetProjectDepth(depth);
        host.SetInputLayer(host.AddLayer({{solid(6, 3, 255, 1, 2, 3)}}));
        // With checkout_output failing, the effect never gets an output world.
        host.AddFault({"checkout_output", 1, PF_Err_OUT_OF_MEMORY});
        vbhost::FrameRequest req;
        req.packed_output = true;
        const vbhost::FrameResult r = host.RenderFrame(req);
        EXPECT_EQ(r.render_err, PF_Err_OUT_OF_MEMORY);
        EXPECT_TRUE(r.output.argb.empty());
        EXPECT_EQ(r.packed_output.width, 6);
        EXPECT_EQ(r.packed_output.height, 3);
        EXPECT_EQ(r.packed_output.depth, depth);
        // 6*3*4 = 72 bytes at 8-bit and 6*3*16 = 288 bytes at 32-bit.
        const std::size_t bytes = std::size_t(6 * 3) * (depth == Depth::k8 ? 4 : 16);
        EXPECT_EQ(r.packed_output.bytes, std::vector<unsigned char>(bytes, 0));
    }
}

TEST(HostFrames, UnreleasedRenderInfoHandleShowsInTheLedger) {
    Rig rig;
    Host &host = rig.host;
    host.SetInputLayer(host.AddLayer({{solid(4, 4, 255, 1, 2, 3)}}));
    g_release_note = false;
    const vbhost::FrameResult r = host.RenderFrame({});
    g_release_note = true;
    EXPECT_EQ(r.render_err, PF_Err_NONE);
    const vbhost::Ledger l = host.ledger();
    // The render unlocked the handle before skipping the dispose, so it is held but not locked.
    EXPECT_EQ(l.handles, 1) << l.describe();
    EXPECT_EQ(l.locked_handles, 0) << l.describe();
}

TEST(HostFrames, SeveralThreadsRenderDifferentFramesOfASequence) {
    Rig rig;
    Host &host = rig.host;
    vbhost::Layer sequence;
    const int frames = 12;
    // Frame i has red i*20 and green i, so each output pixel shows which frame it came from.
    for (int i = 0; i < frames; ++i) sequence.frames.push_back(solid(33, 17, 255, float(i * 20), float(i), 7));
    host.SetInputLayer(host.AddLayer(sequence));
    host.SetLayerParam(T_DEPTH, host.AddLayer({{solid(8, 8, 255, 50, 50, 50)}}));

    // 4 threads of 6 renders each make 24 frames.
    const int threads = 4, per_thread = 6;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int k = 0; k < per_thread; ++k) {
                // (t*6 + k) mod 14 runs through 0..13; for example t = 2, k = 0 gives 12, which
                // shows frame 11.
                const int frame = (t * per_thread + k) % (frames + 2);  // beyond the end holds the last frame
                vbhost::FrameRequest req;
                req.time = frame * host.options().time_step;
                const vbhost::FrameResult r = host.RenderFrame(req);
                const int shown = std::min(frame, frames - 1);
                // One pixel at each corner must carry the expected frame's red and green.
                if (r.pre_render_err || r.render_err || r.output.width != 33 ||
                    r.output.at(32, 16)[1] != float(shown * 20) || r.output.at(0, 0)[2] != float(shown)) {
                    // Each thread writes only its own string, so no lock is needed and the results
                    // are checked after the join.
                    failures[t] += "frame " + std::to_string(frame) + " (" + r.message + "); ";
                }
            }
        });
    }
    for (auto &th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    // One output checkout per render: 24 in all.
    EXPECT_EQ(countOps(host, "checkout_output"), threads * per_thread);
    EXPECT_TRUE(host.ledger().empty()) << host.ledger().describe();
}

TEST(HostFrames, DeepProjectsGetLayersWidenedAndOutputsInTheirDepth) {
    for (Depth d : {Depth::k16, Depth::k32}) {
        vbhost::HostOptions o;
        // The project depth is set before the Rig's parameter setup.
        o.project_depth = d;
        Rig rig(o);
        Host &host = rig.host;
        host.SetInputLayer(host.AddLayer({{solid(3, 2, 255, 1, 128, 254)}}));
        const vbhost::FrameResult r = host.RenderFrame({});
        ASSERT_EQ(r.render_err, PF_Err_NONE) << "depth " << int(d);
        EXPECT_EQ(r.output.depth, d);
        const float *p = r.output.at(2, 1);
        // Narrowing back to 8-bit must give the 1 and 128 that solid put in red and green.
        const A_u_char red = d == Depth::k16 ? Narrow16To8(A_u_short(p[1])) : NarrowFloatTo8(p[1]);
        const A_u_char green = d == Depth::k16 ? Narrow16To8(A_u_short(p[2])) : NarrowFloatTo8(p[2]);
        EXPECT_EQ(red, 1) << "depth " << int(d);
        EXPECT_EQ(green, 128) << "depth " << int(d);
    }
}

// ---------------------------------------------------------------- modules

TEST(HostModule, SaysWhyAModuleCannotBeUsed) {
    // A path in the temp directory that nothing creates.
    const std::string missing = ::testing::TempDir() + "vellumbra_no_such_module.so";
    vbhost::Module absent(missing);
    EXPECT_FALSE(absent.ok());
    EXPECT_EQ(absent.effect_main(), nullptr);
    EXPECT_NE(absent.error().find("cannot load"), std::string::npos) << absent.error();
    EXPECT_NE(absent.error().find(missing), std::string::npos) << absent.error();

    const std::string text = ::testing::TempDir() + "vellumbra_not_a_module.so";
    // A file that exists but is not a library, so loading it fails too.
    std::ofstream(text) << "this is not a shared library\n";
    vbhost::Module garbage(text);
    EXPECT_FALSE(garbage.ok());
    EXPECT_NE(garbage.error().find("cannot load"), std::string::npos) << garbage.error();
    // The text file is removed after the check.
    std::remove(text.c_str());

#if defined(__linux__)
    // A real library without the two entry points.
    vbhost::Module libm("libm.so.6");
    EXPECT_FALSE(libm.ok());
    EXPECT_EQ(libm.entry(), nullptr);
    EXPECT_NE(libm.error().find("lacks the entry point EffectMain"), std::string::npos) << libm.error();
#endif
}

}  // namespace
