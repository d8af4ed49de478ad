// What the host sees of the effect: property list bytes, the announcement, command dispatch, global setup,
// About, the parameter set, the enabling of controls, and the module's exports.
#include "api/effect_api.h"
#include "api/effect_suites.h"
#include "host/host.h"
#include "resources/pipl.h"
#include "entry/entry.h"
#include "shell/param_index.h"
#include "shell/params.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------------------------
// A minimal host of our own, for calls the stand-in host cannot make: callbacks that throw, suites that go missing
// on the nth acquisition, ui_flags words with foreign bits already set.
struct MiniHost {
    // The in-data and out-data records handed to EffectMain by Send. The constructor points the
    // in-data at the utility callbacks, the basic suite and add_param below, so every call the
    // effect makes lands in this object's recorders.
    PF_InData in{};
    PF_OutData out{};
    PF_UtilCallbacks utils{};
    SPBasicSuite basic{};
    PF_ParamUtilsSuite3 param_utils{};

    // The host's own parameter definitions, with params pointing at each one. Whatever the effect
    // writes through the params array therefore lands in defs, and the tests can compare defs
    // before and after a command.
    std::array<PF_ParamDef, PARAM_COUNT> defs{};
    std::array<PF_ParamDef *, PARAM_COUNT> params{};

    std::vector<PF_ParamDef> added;  // every definition add_param received, in order
    std::vector<std::string> added_names;  // the popup/checkbox strings behind each definition's pointer
    struct Update { PF_ParamIndex index; const PF_ParamDef *def; A_long ui_flags; };
    // ui_flags is copied at the moment of each PF_UpdateParamUI call, because def may point at a
    // copy that the effect changes or drops afterwards.
    std::vector<Update> updates;

    int acquisitions = 0;  // AcquireSuite calls
    int held = 0;          // acquired and not yet released
    // Both counters are compared with the running count after it is incremented. With
    // fail_acquisition = 4, the first three acquisitions succeed and the fourth fails.
    int fail_acquisition = 0;  // 1-based acquisition that fails; 0 for none
    int fail_add_param = 0;    // 1-based add_param that fails with kAddParamError
    static constexpr PF_Err kAddParamError = 77;

    // Run inside the matching callback when set; used to throw from below EffectMain.
    std::function<void()> in_sprintf, in_add_param, in_update;

    // Sprintf, Acquire and Release receive no effect reference, so they reach the live host
    // through this pointer. Only one MiniHost can be live per thread, which is why each test loop
    // builds and destroys one host per iteration.
    static thread_local MiniHost *current;

    MiniHost() {
        current = this;
        std::memset(&out, 0, sizeof out);
        utils.ansi.sprintf = &Sprintf;
        utils.ansi.strcpy = &Strcpy;
        in.utils = &utils;
        // AddParam and UpdateParamUI get effect_ref back as their first argument and cast it to
        // MiniHost, so this must stay the object's own address.
        in.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
        in.inter.add_param = &AddParam;
        basic.AcquireSuite = &Acquire;
        basic.ReleaseSuite = &Release;
        in.pica_basicP = &basic;
        param_utils.PF_UpdateParamUI = &UpdateParamUI;
        // Each definition's id equals its index, which the expected definitions repeat. A
        // parameter copied to the wrong slot therefore shows up.
        for (int i = 0; i < PARAM_COUNT; ++i) {
            defs[i].uu.id = i;
            params[i] = &defs[i];
        }
    }
    ~MiniHost() { current = nullptr; }

    PF_Err Send(PF_Cmd cmd, void *extra = nullptr) {
        return EffectMain(cmd, &in, &out, params.data(), nullptr, extra);
    }
    void SetChoices(A_long pattern, PF_ParamValue enable) {
        defs[PARAM_PATTERN].u.pd.value = pattern;
        defs[PARAM_POST_ENABLE].u.bd.value = enable;
    }

    static int Sprintf(A_char *dst, const A_char *fmt, ...) {
        if (current->in_sprintf) current->in_sprintf();
        va_list ap;
        va_start(ap, fmt);
        // The output is cut at PF_MAX_EFFECT_MSG_LEN + 1 bytes, whatever buffer the effect passes.
        // The return value is vsnprintf's full would-be length.
        const int n = std::vsnprintf(dst, PF_MAX_EFFECT_MSG_LEN + 1, fmt, ap);
        va_end(ap);
        return n;
    }
    static A_char *Strcpy(A_char *dst, const A_char *src) { return std::strcpy(dst, src); }
    static PF_Err AddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDef *def) {
        auto *self = reinterpret_cast<MiniHost *>(ref);
        if (self->in_add_param) self->in_add_param();
        EXPECT_EQ(index, -1) << "parameters are appended";
        // The definition is recorded before the failure check, so the failing add is still
        // counted. With fail_add_param = 5, added ends with five entries.
        self->added.push_back(*def);
        if (self->fail_add_param == int(self->added.size())) return kAddParamError;
        return PF_Err_NONE;
    }
    static SPErr Acquire(const char *name, int32_t version, const void **suite) {
        MiniHost *self = current;
        ++self->acquisitions;
        // The acquisition counter rises even for failing calls. A request for any other suite name
        // or version fails as missing, just like the planned nth failure.
        if (self->acquisitions == self->fail_acquisition || std::string(name) != kPFParamUtilsSuite ||
            version != kPFParamUtilsSuiteVersion3) {
            *suite = nullptr;
            return A_Err_MISSING_SUITE;
        }
        // held counts only successful acquisitions, and Release lowers it. A test's held == 0
        // therefore means every suite obtained was given back.
        ++self->held;
        *suite = &self->param_utils;
        return 0;
    }
    static SPErr Release(const char *, int32_t) {
        --current->held;
        return 0;
    }
    static PF_Err UpdateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef *def) {
        auto *self = reinterpret_cast<MiniHost *>(ref);
        if (self->in_update) self->in_update();
        // def is kept as a pointer only so that a test can check it is not the host's own
        // definition. Its flags are read now because the pointed-to object may not outlive the
        // call.
        self->updates.push_back({index, def, def->ui_flags});
        return PF_Err_NONE;
    }
};
// Null between hosts; it is set by the constructor and cleared by the destructor.
thread_local MiniHost *MiniHost::current = nullptr;

// ---------------------------------------------------------------------------------------------------------------
// Property list

struct PiplProperty {
    // vendor and key are the four-character codes as Code returns them; id and length are read as
    // signed 32-bit values.
    std::string vendor, key;
    std::int32_t id = -1, length = -1;
    std::vector<std::uint8_t> value;  // as stored, padding included
};

struct PiplReader {
    const std::vector<std::uint8_t> &bytes;
    bool big_endian;
    std::size_t pos = 0;

    // Reads n bytes at pos as an unsigned value in the chosen byte order and advances pos. For
    // big-endian, bytes {0,0,0,12} give 12; for little-endian, {12,0,0,0} give 12. Running past
    // the end throws instead of reading out of bounds.
    std::uint32_t Read(int n) {
        if (pos + n > bytes.size()) throw std::out_of_range("property list ends early at " + std::to_string(pos));
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint32_t b = bytes[pos + i];
            v |= big_endian ? b << (8 * (n - 1 - i)) : b << (8 * i);
        }
        pos += n;
        return v;
    }
    // The four bytes are read as one integer and emitted most significant byte first. A code
    // therefore appears reversed in a little-endian file, as in the WindowsLayout test's raw
    // "MIB8dnik" bytes.
    std::string Code() {
        const std::uint32_t v = Read(4);
        return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    }
};

// Reads at an offset inside one property's stored value, so a field past the declared length but
// within the padding can still be read.
std::int32_t ValueI32(const PiplProperty &p, bool big_endian, std::size_t at = 0) {
    PiplReader r{p.value, big_endian, at};
    return std::int32_t(r.Read(4));
}
std::int16_t ValueI16(const PiplProperty &p, bool big_endian, std::size_t at) {
    PiplReader r{p.value, big_endian, at};
    return std::int16_t(r.Read(2));
}

// Walks the list layout: an int16 version, a 32-bit reserved word, a 32-bit property count, then
// for each property a vendor code, a key code, an id, a length and the padded value. Header
// mismatches are reported as failures but do not stop the walk; a truncated list throws, which
// gtest reports as a failure of the calling test.
std::vector<PiplProperty> ParsePipl(const std::vector<std::uint8_t> &bytes, bool big_endian) {
    PiplReader r{bytes, big_endian};
    EXPECT_EQ(std::int16_t(r.Read(2)), 1) << "format version";
    EXPECT_EQ(r.Read(4), 0u) << "reserved";
    const std::uint32_t count = r.Read(4);
    std::vector<PiplProperty> props;
    for (std::uint32_t i = 0; i < count; ++i) {
        PiplProperty p;
        p.vendor = r.Code();
        p.key = r.Code();
        p.id = std::int32_t(r.Read(4));
        p.length = std::int32_t(r.Read(4));
        // The value area is the length rounded up to a multiple of four. Length 2 takes 4 bytes,
        // 12 takes 12, and 13 would take 16.
        const std::size_t stored = (std::size_t(p.length) + 3) / 4 * 4;
        if (r.pos + stored > bytes.size()) throw std::out_of_range("property " + p.key + " runs past the end");
        p.value.assign(bytes.begin() + r.pos, bytes.begin() + r.pos + stored);
        r.pos += stored;
        props.push_back(p);
    }
    // Any bytes after the last counted property are reported, so an extra or miscounted property
    // cannot hide.
    EXPECT_EQ(r.pos, bytes.size()) << "bytes after the last property";
    return props;
}

// Builds the stored form of a name: one length byte, the characters, then zeros up to a multiple
// of four. "Vellumbra" gives 1 + 9 = 10 bytes, padded to 12; "KV Vellumbra" gives 1 + 12 = 13,
// padded to 16. These are the declared lengths 12 and 16 below.
std::vector<std::uint8_t> PascalPadded(const std::string &s) {
    std::vector<std::uint8_t> v(1, std::uint8_t(s.size()));
    for (char c : s) v.push_back(std::uint8_t(c));
    while (v.size() % 4) v.push_back(0);
    return v;
}

TEST(PropertyList, WindowsLayoutStartsWithKindAndIs286Bytes) {
    const auto bytes = vellumbra::BuildPipl();
    // 286 is the 10-byte header, plus 16 bytes of codes, id and length for each of the 12
    // properties (192), plus 84 bytes of padded values.
    ASSERT_EQ(bytes.size(), 286u);
    // Header: version 1, reserved 0, 12 properties.
    const std::vector<std::uint8_t> header = {1, 0, 0, 0, 0, 0, 12, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 10), header);
    // The first property's vendor code, key code, id 0 and length 4, followed by its four value
    // bytes.
    const std::string first(bytes.begin() + 10, bytes.begin() + 30);
    EXPECT_EQ(first, std::string("MIB8dnik\0\0\0\0\4\0\0\0TKFe", 20));
}

// The Windows property list as it has always been, byte for byte: the macOS bundle's second code property must
// not reach it.
TEST(PropertyList, WindowsBytesAreUnchanged) {
    // The complete expected list as lowercase hex, two digits per byte. Comparing the whole string
    // shows the first differing byte in the failure message.
    const std::string expected_hex =
        "0100000000000c0000004d494238646e696b0000000004000000544b46654d494238656d616e000000000c0000000956656c6c"
        "756d62726100004d49423867746163000000000c000000094b6f72726976616e6500004d49423834363638000000000c000000"
        "4566666563744d61696e00004d494238525650650000000004000000020000004d4942385256536500000000040000000d0019"
        "004d494238524556650000000004000000010608004d494238464e49650000000002000000000000004d4942384f4c47650000"
        "000004000000000000024d494238324c47650000000004000000001400084d494238414e4d6500000000100000000c4b562056"
        "656c6c756d6272610000004d4942384c466561000000000400000000000000";
    // Each byte becomes its high nibble's digit followed by its low nibble's, matching the layout
    // of expected_hex.
    std::string hex;
    for (std::uint8_t b : vellumbra::BuildPipl()) {
        const char *digits = "0123456789abcdef";
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    EXPECT_EQ(hex, expected_hex);
}

TEST(PropertyList, EveryPropertyInItsPlaceForBothTargets) {
    // One row per build target. entry_keys holds the code properties that name the entry point,
    // and size is the expected total length in bytes.
    struct Target {
        const char *label;
        vellumbra::PiplOptions options;
        bool big_endian;
        std::vector<std::string> entry_keys;  // the code properties, each naming the entry point
        std::size_t size;
    } targets[] = {
        {"windows", {vellumbra::PiplByteOrder::kLittleEndian, vellumbra::PiplEntryTarget::kWindowsX64}, false,
         {"8664"}, 286},
        // The universal bundle: the x86_64 code's entry point, then the arm64 code's.
        {"macos", {vellumbra::PiplByteOrder::kBigEndian, vellumbra::PiplEntryTarget::kMacUniversal}, true,
         {"mi64", "ma64"}, 314},
    };
    // Both targets share one ordered key list and one length list. They differ only in the byte
    // order and in how many entry-point properties appear.
    for (const Target &t : targets) {
        SCOPED_TRACE(t.label);
        const auto bytes = vellumbra::BuildPipl(t.options);
        // The macOS list is 28 bytes longer than the Windows one: one more property of 16 header
        // bytes and a 12-byte value.
        EXPECT_EQ(bytes.size(), t.size);
        const auto props = ParsePipl(bytes, t.big_endian);
        std::vector<std::string> keys = {"kind", "name", "catg"};
        std::vector<std::int32_t> lengths = {4, 12, 12};
        for (const std::string &key : t.entry_keys) {
            keys.push_back(key);
            lengths.push_back(12);
        }
        // These keys and the lengths on the next line pair up by position. eINF declares 2 bytes
        // but stores 4, per the rounding in ParsePipl.
        for (const char *key : {"ePVR", "eSVR", "eVER", "eINF", "eGLO", "eGL2", "eMNA", "aeFL"}) keys.push_back(key);
        for (std::int32_t length : {4, 4, 4, 2, 4, 4, 16, 4}) lengths.push_back(length);
        ASSERT_EQ(props.size(), keys.size());
        std::map<std::string, PiplProperty> by_key;
        for (std::size_t i = 0; i < props.size(); ++i) {
            EXPECT_EQ(props[i].vendor, "8BIM") << "property " << i;
            EXPECT_EQ(props[i].key, keys[i]) << "property " << i;
            // Every property's id is expected to be zero.
            EXPECT_EQ(props[i].id, 0) << keys[i];
            EXPECT_EQ(props[i].length, lengths[i]) << keys[i];
            // Later lookups go by key. The order has already been checked above, so a misplaced
            // property has failed before this map hides it.
            by_key[props[i].key] = props[i];
        }
        const bool be = t.big_endian;
        EXPECT_EQ(ValueI32(by_key["kind"], be), 0x65464B54) << "kind 'eFKT'";
        EXPECT_EQ(by_key["name"].value, PascalPadded("Vellumbra"));
        EXPECT_EQ(by_key["catg"].value, PascalPadded("Korrivane"));
        // Each entry-point property holds the same 12 bytes, the entry name padded with two zeros,
        // and carries no length prefix, unlike name and catg.
        for (const std::string &key : t.entry_keys) {
            EXPECT_EQ(std::string(by_key[key].value.begin(), by_key[key].value.end()),
                      std::string("EffectMain\0\0", 12))
                << key;
        }
        // The two int16 halves of eSVR below hold 13 and 25, the same pair the announcement passes
        // as api_version and api_subversion.
        EXPECT_EQ(ValueI16(by_key["ePVR"], be, 0), 2);
        EXPECT_EQ(ValueI16(by_key["ePVR"], be, 2), 0);
        EXPECT_EQ(ValueI16(by_key["eSVR"], be, 0), 13);
        EXPECT_EQ(ValueI16(by_key["eSVR"], be, 2), 25);
        // The same number that global setup writes into my_version.
        EXPECT_EQ(ValueI32(by_key["eVER"], be), 525825);
        EXPECT_EQ(by_key["eINF"].value, std::vector<std::uint8_t>(4, 0)) << "eINF: int16 0 and two padding bytes";
        EXPECT_EQ(ValueI32(by_key["eGLO"], be), 0x2000000);
        EXPECT_EQ(ValueI32(by_key["eGL2"], be), 0x8001400);
        EXPECT_EQ(by_key["eMNA"].value, PascalPadded("KV Vellumbra"));
        EXPECT_EQ(ValueI32(by_key["aeFL"], be), 0);
    }
}

#ifdef VELLUMBRA_PIPL_FILE
// The resource file produced by the build must equal the default builder output, the 286-byte
// little-endian list.
TEST(PropertyList, BuiltResourceFileHoldsTheBuilderBytes) {
    std::ifstream f(VELLUMBRA_PIPL_FILE, std::ios::binary);
    ASSERT_TRUE(f) << "cannot open " << VELLUMBRA_PIPL_FILE;
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, vellumbra::BuildPipl());
}
#endif

// ---------------------------------------------------------------------------------------------------------------
// Announcement, global setup, About, commands outside the table

struct Announced {
    // data records the pointer the entry function passed, so the test can check it is the host's
    // own pointer, unchanged.
    void *data = nullptr;
    std::vector<std::string> names;
    std::vector<A_long> numbers;
    int calls = 0;
};

// Stands in for the host's registration callback. It reads its record through inPtr, so the entry
// function must forward that pointer untouched.
A_Err RecordAnnouncement(PF_PluginDataPtr inPtr, const A_u_char *name, const A_u_char *match_name, const A_u_char *category,
                          const A_u_char *entry_point_name, A_long kind, A_long api_version, A_long api_subversion,
                          A_long reserved_info) {
    auto *rec = reinterpret_cast<Announced *>(inPtr);
    ++rec->calls;
    rec->data = inPtr;
    // The four strings are stored in argument order, so a swapped name and match name fail the
    // comparison.
    for (const A_u_char *s : {name, match_name, category, entry_point_name}) {
        rec->names.emplace_back(reinterpret_cast<const char *>(s));
    }
    rec->numbers = {kind, api_version, api_subversion, reserved_info};
    return 9191;  // an error of the host's: must come back unchanged
}

TEST(EntryPoints, AnnouncementPassesIdentityInOrderAndReturnsCallbackResult) {
    Announced rec;
    // The returned 9191 shows the callback's result goes straight back to the caller, with no
    // mapping or reset to success.
    const PF_Err err = PluginDataEntryFunction(reinterpret_cast<PF_PluginDataPtr>(&rec), &RecordAnnouncement, nullptr, "host", "1.0");
    EXPECT_EQ(err, 9191);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.data, &rec);
    EXPECT_EQ(rec.names, (std::vector<std::string>{"Vellumbra", "KV Vellumbra", "Korrivane", "EffectMain"}));
    EXPECT_EQ(rec.numbers, (std::vector<A_long>{0x65464B54, 13, 25, 8}));
}

TEST(EntryPoints, CommandsOutsideTheTableReturnNoneAndTouchNothing) {
    // Command values the effect must ignore, together with the ranges added below. Each run
    // presets the out-data and extra with fill patterns, so any write shows as a memcmp mismatch.
    std::vector<PF_Cmd> commands = {2, 3, 25, 26, 40, 1000, 0x7FFFFFFF, -1};
    for (PF_Cmd c = 5; c <= 12; ++c) commands.push_back(c);
    for (PF_Cmd c = 15; c <= 22; ++c) commands.push_back(c);
    for (PF_Cmd cmd : commands) {
        MiniHost host;
        std::memset(&host.out, 0xA5, sizeof host.out);
        unsigned char extra[64];
        std::memset(extra, 0x5A, sizeof extra);
        const PF_OutData out_before = host.out;
        const auto defs_before = host.defs;
        EXPECT_EQ(host.Send(cmd, extra), PF_Err_NONE) << "command " << cmd;
        EXPECT_EQ(std::memcmp(&host.out, &out_before, sizeof out_before), 0) << "out-data changed by command " << cmd;
        EXPECT_EQ(std::memcmp(host.defs.data(), defs_before.data(), sizeof defs_before), 0)
            << "parameters changed by command " << cmd;
        // No suite may be acquired for an ignored command.
        EXPECT_EQ(host.acquisitions, 0) << "command " << cmd;
        // Not even a host that passes nothing is looked at.
        EXPECT_EQ(EffectMain(cmd, nullptr, nullptr, nullptr, nullptr, nullptr), PF_Err_NONE) << "command " << cmd;
    }
}

TEST(GlobalSetup, WritesVersionAndFlagsEqualToPropertyListAndNothingElse) {
    MiniHost host;
    // The 0xA5 fill lets the final memcmp catch a write to any out-data field other than the three
    // patched into expected.
    std::memset(&host.out, 0xA5, sizeof host.out);
    PF_OutData expected = host.out;
    ASSERT_EQ(host.Send(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    EXPECT_EQ(host.out.my_version, 525825u);
    EXPECT_EQ(host.out.out_flags, 0x2000000);
    EXPECT_EQ(host.out.out_flags2, 0x8001400);
    EXPECT_EQ(host.out.out_flags & PF_OutFlag_SEND_UPDATE_PARAMS_UI, 0);

    // In the Windows order, indexes 6, 8 and 9 are eVER, eGLO and eGL2. Global setup and the
    // property list must agree on each value.
    const auto props = ParsePipl(vellumbra::BuildPipl(), false);
    ASSERT_EQ(props.size(), 12u);
    EXPECT_EQ(std::uint32_t(ValueI32(props[6], false)), host.out.my_version) << "eVER";
    EXPECT_EQ(ValueI32(props[8], false), host.out.out_flags) << "eGLO";
    EXPECT_EQ(ValueI32(props[9], false), host.out.out_flags2) << "eGL2";

    expected.my_version = host.out.my_version;
    expected.out_flags = host.out.out_flags;
    expected.out_flags2 = host.out.out_flags2;
    EXPECT_EQ(std::memcmp(&host.out, &expected, sizeof expected), 0) << "global setup wrote other out-data fields";
}

TEST(About, MessageIsExactlyNameVersionAndDescription) {
    MiniHost host;
    // The 'x' fill means a message that was never written, or was written without a terminator,
    // cannot match the expected text.
    std::memset(host.out.return_msg, 'x', sizeof host.out.return_msg);
    ASSERT_EQ(host.Send(PF_Cmd_ABOUT), PF_Err_NONE);
    EXPECT_STREQ(host.out.return_msg, "Vellumbra, v1.0.18\r\rCreate vellumbra from depth map.");
}

// ---------------------------------------------------------------------------------------------------------------
// Parameter set

// One parameter as the host must receive it, written out from the effect's documented controls.
struct ExpectedParam {
    // index is the parameter's slot in the host's array. Slot 0 is the input layer, which the
    // effect never adds, so the table starts at 1.
    int index;
    PF_ParamType type;
    const char *name;
    PF_ParamFlags flags;
    double valid_min, valid_max, slider_min, slider_max, dephault;
    int precision, display_flags;
    // Popup choices as one '|'-separated string, whose entry count equals num_choices. For a
    // checkbox, the text its nameptr must point at.
    const char *choices;
    int num_choices;
};

// Pattern's default 1 selects its first choice, Stereogram Type's default 2 its second. Group end
// carries no name.
const ExpectedParam kExpectedParams[] = {
    {1, PF_Param_LAYER, "Depth Map Layer", 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0},
    {2, PF_Param_POPUP, "Pattern", 0x40, 0, 0, 0, 0, 1, 0, 0, "Random Dots|Random Color Dots|Texture", 3},
    {3, PF_Param_FLOAT_SLIDER, "Dot Contrast", 0x20, 0, 100, 0, 100, 50, 0, 1, nullptr, 0},
    {4, PF_Param_LAYER, "Texture Layer", 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0},
    {5, PF_Param_POPUP, "Texture Transform", 0, 0, 0, 0, 0, 1, 0, 0, "Cropping|Resizing", 2},
    {6, PF_Param_POPUP, "Stereogram Type", 0, 0, 0, 0, 0, 2, 0, 0, "Convergence (cross-eyed)|Divergence (normal)",
     2},
    {7, PF_Param_FLOAT_SLIDER, "Repetition Period (px)", 0, 10, 400, 10, 300, 100, 0, 0, nullptr, 0},
    {8, PF_Param_SLIDER, "Oversampling", 0, 1, 10, 1, 10, 4, 0, 0, nullptr, 0},
    {9, PF_Param_GROUP_START, "Post-Processing", 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0},
    {10, PF_Param_CHECKBOX, "Enable", 0x40, 0, 0, 0, 0, 0, 0, 0, "", 0},
    {11, PF_Param_FLOAT_SLIDER, "Blur", 0, 0, 100, 0, 5, 0, 1, 0, nullptr, 0},
    {12, PF_Param_FLOAT_SLIDER, "Sharpen", 0, 0, 100, 0, 5, 0, 1, 0, nullptr, 0},
    {13, PF_Param_GROUP_END, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0},
};

// The whole definition the host should see, every field not named left zero; string pointers are compared as
// strings by the caller and left null here.
PF_ParamDef ExpectedDefinition(const ExpectedParam &e) {
    // Zeroing the whole record, padding included, lets the caller compare byte for byte. Any field
    // or padding the effect leaves non-zero then shows up.
    PF_ParamDef d;
    std::memset(&d, 0, sizeof d);
    d.uu.id = e.index;
    d.param_type = e.type;
    d.flags = e.flags;
    if (e.name) std::strcpy(d.name, e.name);
    switch (e.type) {
    case PF_Param_POPUP:
        // A popup keeps its default in both value and dephault. For Pattern both hold 1.
        d.u.pd.value = A_long(e.dephault);
        d.u.pd.dephault = A_short(e.dephault);
        d.u.pd.num_choices = A_short(e.num_choices);
        break;
    case PF_Param_FLOAT_SLIDER:
        d.u.fs_d.value = e.dephault;
        d.u.fs_d.dephault = float(e.dephault);
        d.u.fs_d.valid_min = float(e.valid_min);
        d.u.fs_d.valid_max = float(e.valid_max);
        d.u.fs_d.slider_min = float(e.slider_min);
        d.u.fs_d.slider_max = float(e.slider_max);
        d.u.fs_d.precision = A_short(e.precision);
        d.u.fs_d.display_flags = A_short(e.display_flags);
        // Every float slider is expected to carry this curve tolerance; no row of the table sets
        // it.
        d.u.fs_d.curve_tolerance = 0.05f;
        break;
    case PF_Param_SLIDER:
        d.u.sd.value = d.u.sd.dephault = PF_ParamValue(e.dephault);
        d.u.sd.valid_min = PF_ParamValue(e.valid_min);
        d.u.sd.valid_max = PF_ParamValue(e.valid_max);
        d.u.sd.slider_min = PF_ParamValue(e.slider_min);
        d.u.sd.slider_max = PF_ParamValue(e.slider_max);
        break;
    case PF_Param_CHECKBOX:
        d.u.bd.value = PF_ParamValue(e.dephault);
        d.u.bd.dephault = PF_Boolean(e.dephault);
        break;
    default:
        break;
    }
    return d;
}

// Compares one received definition with the expected one: strings behind pointers by content, the rest byte for
// byte (so stray non-zero fields show).
void ExpectDefinition(const PF_ParamDef &got, const ExpectedParam &e) {
    SCOPED_TRACE("parameter " + std::to_string(e.index) + " " + (e.name ? e.name : "(group end)"));
    // The choice pointers point into the effect's own storage, so they are checked as strings and
    // then nulled. Only then can the rest of the record be compared bytes against the expected
    // record.
    PF_ParamDef copy = got;
    if (e.type == PF_Param_POPUP) {
        ASSERT_NE(copy.u.pd.u.namesptr, nullptr);
        EXPECT_STREQ(copy.u.pd.u.namesptr, e.choices);
        copy.u.pd.u.namesptr = nullptr;
    } else if (e.type == PF_Param_CHECKBOX) {
        ASSERT_NE(copy.u.bd.u.nameptr, nullptr);
        EXPECT_STREQ(copy.u.bd.u.nameptr, e.choices);
        copy.u.bd.u.nameptr = nullptr;
    }
    const PF_ParamDef want = ExpectedDefinition(e);
    // Field-by-field checks come first because they give readable messages; the closing memcmp
    // catches everything else.
    EXPECT_EQ(copy.uu.id, want.uu.id);
    EXPECT_EQ(copy.param_type, want.param_type);
    EXPECT_STREQ(copy.name, want.name);
    EXPECT_EQ(copy.flags, want.flags);
    EXPECT_EQ(copy.ui_flags, 0);
    EXPECT_EQ(std::memcmp(&copy, &want, sizeof want), 0) << "some field differs from the expected definition";
}

TEST(ParamsSetup, AddsEveryDefinitionInOrderAndCountsTheInputLayer) {
    MiniHost host;
    // The -5 preset shows that num_params is written: 13 added definitions plus the input layer
    // give 14.
    host.out.num_params = -5;
    ASSERT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    ASSERT_EQ(host.added.size(), std::size(kExpectedParams));
    for (std::size_t i = 0; i < host.added.size(); ++i) ExpectDefinition(host.added[i], kExpectedParams[i]);
    EXPECT_EQ(host.out.num_params, 14);
}

TEST(ParamsSetup, AddParamErrorStopsAtOnceWithoutSettingCount) {
    // Failures at the first, a middle and the last definition. In each case the effect must return
    // the host's error at once, add nothing further, and leave num_params unset.
    for (int failing : {1, 5, 13}) {
        MiniHost host;
        host.fail_add_param = failing;
        host.out.num_params = -5;
        EXPECT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), MiniHost::kAddParamError) << "failing add " << failing;
        EXPECT_EQ(int(host.added.size()), failing) << "no parameter after the failing one";
        EXPECT_EQ(host.out.num_params, -5) << "failing add " << failing;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Enabling of controls

constexpr A_long kForeignBits = 0x1 | 0x4 | 0x100 | 0x4000;  // bits of the host's that must survive

TEST(HandleChangedParam, EnableMatrixOverPatternAndSwitchKeepsOtherBits) {
    // Dot Contrast is enabled only for pattern 2, and the two texture controls only for pattern 3.
    // Blur and Sharpen follow the Enable switch alone.
    struct Case { A_long pattern; PF_ParamValue enable; bool contrast, texture, post; } cases[] = {
        {1, 0, false, false, false}, {1, 1, false, false, true}, {2, 0, true, false, false},
        {2, 1, true, false, true},   {3, 0, false, true, false}, {3, 1, false, true, true},
    };
    // The order in which the effect is expected to update the five dependent controls.
    // expect_enabled lines up with it: contrast, texture, texture, post, post.
    const ParamIndex order[] = {PARAM_DOT_CONTRAST, PARAM_TEXTURE_LAYER, PARAM_TEXTURE_TRANSFORM, PARAM_BLUR,
                                PARAM_SHARPEN};
    for (PF_Cmd cmd : {PF_Cmd_USER_CHANGED_PARAM, PF_Cmd_UPDATE_PARAMS_UI}) {
        for (const Case &c : cases) {
            const std::string label = "cmd " + std::to_string(cmd) + " pattern " + std::to_string(c.pattern) +
                                      " enable " + std::to_string(c.enable);
            const bool expect_enabled[] = {c.contrast, c.texture, c.texture, c.post, c.post};
            MiniHost host;
            host.SetChoices(c.pattern, c.enable);
            // Start every control in the opposite state so a skipped update shows.
            for (int k = 0; k < 5; ++k) {
                host.defs[order[k]].ui_flags = kForeignBits | (expect_enabled[k] ? PF_PUI_DISABLED : 0);
            }
            // USER_CHANGED_PARAM gets the changed index through this extra. UPDATE_PARAMS_UI is
            // sent with none, and both must produce the same five updates.
            PF_UserChangedParamExtra extra{PARAM_PATTERN};
            ASSERT_EQ(host.Send(cmd, cmd == PF_Cmd_USER_CHANGED_PARAM ? &extra : nullptr), PF_Err_NONE) << label;
            ASSERT_EQ(host.updates.size(), 5u) << label;
            for (int k = 0; k < 5; ++k) {
                // Only PF_PUI_DISABLED may change. The host's bits in kForeignBits must reach each
                // update untouched.
                const A_long want = kForeignBits | (expect_enabled[k] ? 0 : PF_PUI_DISABLED);
                const A_long before = kForeignBits | (expect_enabled[k] ? PF_PUI_DISABLED : 0);
                // The host's own definitions keep their starting flags. The effect changes a copy
                // and hands only that copy to PF_UpdateParamUI.
                EXPECT_EQ(host.defs[order[k]].ui_flags, before) << label << " param " << order[k]
                                                                << ": the host's own definition stays as it was";
                EXPECT_EQ(host.updates[k].index, order[k]) << label << " update " << k;
                EXPECT_NE(host.updates[k].def, host.params[order[k]]) << label << " passes a copy";
                EXPECT_EQ(host.updates[k].ui_flags, want) << label << " flags at the update " << k;
            }
            EXPECT_EQ(host.held, 0) << label << ": suite not released";
        }
    }
}

TEST(HandleChangedParam, MissingParamUtilsSuiteGives13WithMessage) {
    // Fails at the first acquisition (nothing changed) and at the fourth (three updates already done stay done).
    for (int failing : {1, 4}) {
        MiniHost host;
        host.SetChoices(PATTERN_TEXTURE, 1);
        // All controls start disabled. With the texture pattern and Enable on, each update that
        // runs would clear that bit.
        for (auto &d : host.defs) d.ui_flags = PF_PUI_DISABLED;
        host.fail_acquisition = failing;
        EXPECT_EQ(host.Send(PF_Cmd_USER_CHANGED_PARAM), 13) << "failing acquisition " << failing;
        EXPECT_STREQ(host.out.return_msg, "Not able to acquire AEFX Suite.");
        EXPECT_NE(host.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
        EXPECT_EQ(int(host.updates.size()), failing - 1) << "failing acquisition " << failing;
        EXPECT_EQ(host.acquisitions, failing) << "nothing more is tried after the failure";
        EXPECT_EQ(host.held, 0) << "failing acquisition " << failing;
        // The parameter whose suite was missing keeps its disabled bit.
        const ParamIndex order[] = {PARAM_DOT_CONTRAST, PARAM_TEXTURE_LAYER, PARAM_TEXTURE_TRANSFORM, PARAM_BLUR,
                                    PARAM_SHARPEN};
        // For failing = 4 this is Blur, which keeps its disabled bit because its update never ran.
        EXPECT_EQ(host.defs[order[failing - 1]].ui_flags, PF_PUI_DISABLED) << "failing acquisition " << failing;
    }
}

TEST(HandleChangedParam, DamagedParameterArrayIsRefusedBeforeAnyUpdate) {
    // -1 stands for a null params array; the other values null one entry. Sharpen is the last
    // control updated, yet its missing entry must still stop the command before the first update.
    for (int missing : {-1, int(PARAM_PATTERN), int(PARAM_POST_ENABLE), int(PARAM_DOT_CONTRAST), int(PARAM_SHARPEN)}) {
        MiniHost host;
        host.SetChoices(PATTERN_TEXTURE, 1);
        PF_ParamDef **params = host.params.data();
        if (missing < 0) {
            params = nullptr;
        } else {
            host.params[missing] = nullptr;
        }
        const auto defs_before = host.defs;
        for (PF_Cmd cmd : {PF_Cmd_USER_CHANGED_PARAM, PF_Cmd_UPDATE_PARAMS_UI}) {
            EXPECT_EQ(EffectMain(cmd, &host.in, &host.out, params, nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM)
                << "missing entry " << missing << " cmd " << cmd;
        }
        EXPECT_TRUE(host.updates.empty()) << "missing entry " << missing;
        // Neither command may write to any definition when the array is refused.
        EXPECT_EQ(std::memcmp(host.defs.data(), defs_before.data(), sizeof defs_before), 0) << "missing " << missing;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Exceptions never reach the host

struct ThrowCase {
    const char *label;
    PF_Cmd cmd;
    // arm sets one of the host's hooks to throw, so the exception starts inside a host callback
    // called by the effect.
    std::function<void(MiniHost &)> arm;
    PF_Err expected;
};

std::vector<ThrowCase> ThrowCases() {
    return {
        {"bad_alloc in sprintf (About)", PF_Cmd_ABOUT,
         [](MiniHost &h) { h.in_sprintf = [] { throw std::bad_alloc(); }; }, PF_Err_OUT_OF_MEMORY},
        {"runtime_error in add_param", PF_Cmd_PARAMS_SETUP,
         [](MiniHost &h) { h.in_add_param = [] { throw std::runtime_error("host broke"); }; },
         PF_Err_INTERNAL_STRUCT_DAMAGED},
        {"integer in add_param", PF_Cmd_PARAMS_SETUP, [](MiniHost &h) { h.in_add_param = [] { throw A_long(42); }; },
         42},
        {"string in PF_UpdateParamUI", PF_Cmd_UPDATE_PARAMS_UI,
         [](MiniHost &h) { h.in_update = [] { throw std::string("odd"); }; }, PF_Err_INTERNAL_STRUCT_DAMAGED},
        {"bad_alloc in PF_UpdateParamUI", PF_Cmd_USER_CHANGED_PARAM,
         [](MiniHost &h) { h.in_update = [] { throw std::bad_alloc(); }; }, PF_Err_OUT_OF_MEMORY},
    };
}

// Takes the entry point as a pointer so the same cases run against the linked EffectMain and the
// one loaded from the built module.
void ExpectNothingEscapes(PF_FilterProc effect_main, const char *which) {
    for (const ThrowCase &c : ThrowCases()) {
        MiniHost host;
        c.arm(host);
        // -1 is kept if the call throws, so an escaped exception also fails the error-code check.
        PF_Err err = -1;
        bool escaped = false;
        try {
            err = effect_main(c.cmd, &host.in, &host.out, host.params.data(), nullptr, nullptr);
        } catch (...) {
            escaped = true;
        }
        EXPECT_FALSE(escaped) << which << ": " << c.label;
        EXPECT_EQ(err, c.expected) << which << ": " << c.label;
        // The throw in PF_UpdateParamUI happens while the suite is held, so unwinding must still
        // release it.
        EXPECT_EQ(host.held, 0) << which << ": " << c.label << " left a suite acquired";
    }
}

TEST(EffectMain, NoExceptionFromBelowReachesTheHost) { ExpectNothingEscapes(&EffectMain, "linked"); }

// A host that leaves out callbacks gets an error code back, never a crash.
TEST(EffectMain, DamagedHostRecordsGiveErrorsNotCrashes) {
    struct Case {
        const char *label;
        PF_Cmd cmd;
        std::function<void(MiniHost &)> damage;
        PF_Err expected;
    } cases[] = {
        {"About without utils", PF_Cmd_ABOUT, [](MiniHost &h) { h.in.utils = nullptr; }, PF_Err_INVALID_CALLBACK},
        {"About without sprintf", PF_Cmd_ABOUT, [](MiniHost &h) { h.utils.ansi.sprintf = nullptr; },
         PF_Err_INVALID_CALLBACK},
        {"ParamsSetup without add_param", PF_Cmd_PARAMS_SETUP, [](MiniHost &h) { h.in.inter.add_param = nullptr; },
         PF_Err_INVALID_CALLBACK},
        {"ParamsSetup without strcpy", PF_Cmd_PARAMS_SETUP, [](MiniHost &h) { h.utils.ansi.strcpy = nullptr; },
         PF_Err_INVALID_CALLBACK},
        {"UI update without basic suite", PF_Cmd_UPDATE_PARAMS_UI, [](MiniHost &h) { h.in.pica_basicP = nullptr; },
         A_Err_MISSING_SUITE},
        {"UI update with an empty suite table", PF_Cmd_UPDATE_PARAMS_UI,
         [](MiniHost &h) { h.param_utils.PF_UpdateParamUI = nullptr; }, PF_Err_INVALID_CALLBACK},
    };
    for (const Case &c : cases) {
        MiniHost host;
        c.damage(host);
        EXPECT_EQ(host.Send(c.cmd), c.expected) << c.label;
        // Only a missing basic suite sets the user-facing message and the display flag. The other
        // cases return the code alone.
        if (c.expected == A_Err_MISSING_SUITE) {
            EXPECT_STREQ(host.out.return_msg, "Not able to acquire AEFX Suite.") << c.label;
            EXPECT_NE(host.out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0) << c.label;
        }
        EXPECT_TRUE(host.added.empty()) << c.label << ": nothing added";
        EXPECT_TRUE(host.updates.empty()) << c.label << ": no control updated";
        EXPECT_EQ(host.held, 0) << c.label;
    }
    // A null in-data or out-data is refused for each command that uses them.
    for (PF_Cmd cmd : {PF_Cmd_ABOUT, PF_Cmd_GLOBAL_SETUP, PF_Cmd_PARAMS_SETUP, PF_Cmd_UPDATE_PARAMS_UI}) {
        MiniHost host;
        EXPECT_EQ(EffectMain(cmd, nullptr, &host.out, host.params.data(), nullptr, nullptr),
                  PF_Err_BAD_CALLBACK_PARAM)
            << "no in-data, command " << cmd;
        EXPECT_EQ(EffectMain(cmd, &host.in, nullptr, host.params.data(), nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM)
            << "no out-data, command " << cmd;
    }
    Announced rec;
    // With no registration callback, the entry function returns an error instead of calling
    // through null.
    EXPECT_EQ(PluginDataEntryFunction(reinterpret_cast<PF_PluginDataPtr>(&rec), nullptr, nullptr, nullptr, nullptr), PF_Err_BAD_CALLBACK_PARAM);
}

// ---------------------------------------------------------------------------------------------------------------
// The module as the host loads it

#if defined(__linux__)
// The ELF dynamic symbol table as nm reads it; the Windows module's export table has its own test.
std::set<std::string> DefinedDynamicSymbols(const std::string &path, std::string *error) {
    std::set<std::string> names;
    // stderr is merged into the output, so a failure message from nm reaches the error text.
    const std::string command = "nm -D --defined-only '" + path + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *error = "cannot run nm";
        return names;
    }
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    const int status = pclose(pipe);
    // A non-zero exit status from pclose is reported with nm's output, and no names are returned.
    if (status != 0) {
        *error = "nm failed: " + output;
        return names;
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        // nm prints a value, a type letter and a name for each defined symbol, so the name is the
        // third field. Lines with fewer fields are skipped.
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() >= 3) names.insert(f[2]);
    }
    return names;
}

TEST(Module, ExportsExactlyTheTwoEntryPoints) {
    std::string error;
    const auto names = DefinedDynamicSymbols(VELLUMBRA_PLUGIN_PATH, &error);
    ASSERT_TRUE(error.empty()) << error;
    // Set equality means any extra exported symbol fails the test, not just a missing one.
    EXPECT_EQ(names, (std::set<std::string>{"EffectMain", "PluginDataEntryFunction"}));
}
#endif

TEST(Module, LoadedFromItsFileAnswersTheHost) {
    // The built plug-in file is loaded at run time. ok() and error() report whether loading
    // succeeded and why not.
    vbhost::Module module(VELLUMBRA_PLUGIN_PATH);
    ASSERT_TRUE(module.ok()) << module.error();

    vbhost::Host host;
    host.SetEffect(module.effect_main(), module.entry());
    vbhost::Host::Announcement a;
    ASSERT_EQ(host.Announce(&a), PF_Err_NONE);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.name, "Vellumbra");
    EXPECT_EQ(a.match_name, "KV Vellumbra");
    EXPECT_EQ(a.category, "Korrivane");
    EXPECT_EQ(a.entry_point, "EffectMain");
    EXPECT_EQ(a.kind, 0x65464B54);
    EXPECT_EQ(a.api_version, 13);
    EXPECT_EQ(a.api_subversion, 25);
    EXPECT_EQ(a.reserved_info, 8);

    ASSERT_EQ(host.Send(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    EXPECT_EQ(host.out_data().my_version, 525825u);
    EXPECT_EQ(host.out_data().out_flags, 0x2000000);
    EXPECT_EQ(host.out_data().out_flags2, 0x8001400);

    ASSERT_EQ(host.Send(PF_Cmd_ABOUT), PF_Err_NONE);
    EXPECT_STREQ(host.out_data().return_msg, "Vellumbra, v1.0.18\r\rCreate vellumbra from depth map.");

    // The throwing cases run again through the loaded module's entry point, so the exception
    // catching is checked in the shipped build as well.
    ExpectNothingEscapes(module.effect_main(), "module");
}

// ---------------------------------------------------------------------------------------------------------------
// The parameter set and its UI state through the stand-in host

const ParamIndex kDependents[] = {PARAM_DOT_CONTRAST, PARAM_TEXTURE_LAYER, PARAM_TEXTURE_TRANSFORM, PARAM_BLUR,
                                  PARAM_SHARPEN};

// Unlike MiniHost, this host keeps the parameter table itself. Definitions are looked up by their
// index, with slot 0 the input layer.
TEST(StandInHost, ReceivesTheWholeParameterTableAllEnabled) {
    vbhost::Host host;
    host.SetEffect(&EffectMain, &PluginDataEntryFunction);
    ASSERT_EQ(host.Send(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    ASSERT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    EXPECT_EQ(host.out_data().num_params, 14);
    const auto &defs = host.param_defs();
    ASSERT_EQ(defs.size(), 14u) << "the input layer and the 13 added definitions";
    for (const ExpectedParam &e : kExpectedParams) {
        ExpectDefinition(defs[e.index], e);
        EXPECT_EQ(defs[e.index].ui_flags & PF_PUI_DISABLED, 0) << "parameter " << e.index << " starts enabled";
    }
}

// Each bound comes from kExpectedParams. Period's slider stops at 300 but its valid range reaches
// 400, so 301 and 400 pass while 401 and 9 fail. Blur passes 6, above its slider's 5. A popup
// accepts only values 1 to its choice count, so Texture Transform rejects 3.
TEST(StandInHost, TypedValuesBeyondTheSliderWithinTheValidRangeAreAccepted) {
    struct Case { ParamIndex index; double value; bool accepted; } cases[] = {
        {PARAM_PERIOD, 400, true},     {PARAM_PERIOD, 301, true},  {PARAM_PERIOD, 401, false},
        {PARAM_PERIOD, 9, false},      {PARAM_BLUR, 100, true},    {PARAM_BLUR, 6, true},
        {PARAM_BLUR, 101, false},      {PARAM_SHARPEN, 100, true}, {PARAM_SHARPEN, -1, false},
        {PARAM_DOT_CONTRAST, 100, true}, {PARAM_DOT_CONTRAST, 101, false},
        {PARAM_OVERSAMPLING, 10, true}, {PARAM_OVERSAMPLING, 0, false}, {PARAM_OVERSAMPLING, 11, false},
        {PARAM_PATTERN, 3, true},      {PARAM_PATTERN, 4, false},  {PARAM_TEXTURE_TRANSFORM, 3, false},
    };
    vbhost::Host host;
    host.SetEffect(&EffectMain, &PluginDataEntryFunction);
    ASSERT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(host.SetParamValue(c.index, c.value, &error), c.accepted)
            << "parameter " << c.index << " value " << c.value << ": " << error;
    }
}

TEST(StandInHost, UiUpdatesFollowPatternAndSwitch) {
    // The last case returns to pattern 1 after pattern 3, so controls once enabled must be
    // disabled again.
    struct Case { A_long pattern; PF_ParamValue enable; bool enabled[5]; } cases[] = {
        {1, 0, {false, false, false, false, false}},
        {2, 1, {true, false, false, true, true}},
        {3, 1, {false, true, true, true, true}},
        {1, 1, {false, false, false, true, true}},
    };
    vbhost::Host host;
    host.SetEffect(&EffectMain, &PluginDataEntryFunction);
    ASSERT_EQ(host.Send(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    ASSERT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    // The update log grows across runs. Each run's five updates are read after the count left by
    // the previous run.
    std::size_t updates_before = host.ui_updates().size();
    for (const Case &c : cases) {
        const std::string label = "pattern " + std::to_string(c.pattern) + " enable " + std::to_string(c.enable);
        std::string error;
        ASSERT_TRUE(host.SetParamValue(PARAM_PATTERN, c.pattern, &error)) << label << ": " << error;
        ASSERT_TRUE(host.SetParamValue(PARAM_POST_ENABLE, c.enable, &error)) << label << ": " << error;
        PF_UserChangedParamExtra extra{PARAM_PATTERN};
        ASSERT_EQ(host.Send(PF_Cmd_USER_CHANGED_PARAM, &extra), PF_Err_NONE) << label;
        const auto updates = host.ui_updates();
        ASSERT_EQ(updates.size(), updates_before + 5) << label << ": five updates per run";
        for (int k = 0; k < 5; ++k) {
            const auto &u = updates[updates_before + k];
            EXPECT_EQ(u.index, kDependents[k]) << label;
            // Both the flags passed in each update and the host's stored definition must show the
            // expected state.
            EXPECT_EQ((u.def.ui_flags & PF_PUI_DISABLED) == 0, c.enabled[k]) << label << " update " << k;
            EXPECT_EQ((host.param_defs()[kDependents[k]].ui_flags & PF_PUI_DISABLED) == 0, c.enabled[k])
                << label << " host definition " << kDependents[k];
        }
        updates_before = updates.size();
        // The ledger must be empty after each run; describe() prints what is left in it.
        EXPECT_TRUE(host.ledger().empty()) << label << ": " << host.ledger().describe();
    }
}

TEST(StandInHost, MissingParamUtilsSuiteEndsTheCommandWith13) {
    vbhost::Host host;
    host.SetEffect(&EffectMain, &PluginDataEntryFunction);
    ASSERT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    host.SetSuiteMissing(kPFParamUtilsSuite);
    // PF_Cmd_UPDATE_PARAMS_UI is sent without first sending a changed-parameter command.
    EXPECT_EQ(host.Send(PF_Cmd_UPDATE_PARAMS_UI), 13);
    EXPECT_STREQ(host.out_data().return_msg, "Not able to acquire AEFX Suite.");
    EXPECT_NE(host.out_data().out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
    EXPECT_TRUE(host.ui_updates().empty());
    // PARAMS_SETUP left every control enabled, and the failed command must not change that.
    EXPECT_EQ(host.param_defs()[PARAM_DOT_CONTRAST].ui_flags & PF_PUI_DISABLED, 0) << "left as it was";
    EXPECT_TRUE(host.ledger().empty()) << host.ledger().describe();
}

}  // namespace
