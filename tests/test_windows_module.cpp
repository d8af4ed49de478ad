// The Windows deliverable as the host meets it: Vellumbra.aex loaded from its file by the system loader, its
// exports, imports and resources, and frames rendered through the loaded module in the stand-in host.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "resources/pipl.h"
#include "shell/identity.h"
#include "shell/param_index.h"

namespace {

using vbhost::Depth;
using vbhost::FrameResult;
using vbhost::Host;
using vbhost::Image;
using vbhost::Layer;

const char *const kPluginPath = VELLUMBRA_PLUGIN_PATH;

// The module as the system loader maps it, for reading its headers and resources.
struct LoadedImage {
    // Loading happens when the member is initialised, and `module` stays null if it fails. Every
    // test asserts that it is non-null before calling the accessors, because they dereference
    // `base()` without checking.
    HMODULE module = LoadLibraryA(kPluginPath);
    ~LoadedImage() {
        if (module) FreeLibrary(module);
    }
    // An HMODULE holds the base address of the mapped image, so adding a relative virtual address
    // to it gives a pointer into the loaded module.
    const std::uint8_t *base() const { return reinterpret_cast<const std::uint8_t *>(module); }
    const IMAGE_NT_HEADERS64 *nt() const {
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base());
        // `e_lfanew` is the offset from the start of the image to the NT headers. Reading them as
        // IMAGE_NT_HEADERS64 assumes a 64-bit (PE32+) module.
        return reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base() + dos->e_lfanew);
    }
    // `index` is an IMAGE_DIRECTORY_ENTRY_* constant. A directory whose VirtualAddress is 0 is
    // absent, which the tests check before reading it.
    const IMAGE_DATA_DIRECTORY &directory(int index) const { return nt()->OptionalHeader.DataDirectory[index]; }
    // Turns a relative virtual address into a typed pointer into the mapped image, so names and
    // descriptors are read in place, without copying.
    template <typename T>
    const T *at(DWORD rva) const { return reinterpret_cast<const T *>(base() + rva); }
};

// The module is loaded through vbhost::Module here, not LoadedImage. Its announcement is compared
// field by field with vellumbra::kIdentity, so the file on disk and the identity compiled into
// this test must agree.
TEST(WindowsModule, LoadsFromItsFileAndFindsBothEntryPoints) {
    vbhost::Module module(kPluginPath);
    ASSERT_TRUE(module.ok()) << module.error();
    EXPECT_NE(module.effect_main(), nullptr);
    EXPECT_NE(module.entry(), nullptr);

    Host host;
    host.SetEffect(module.effect_main(), module.entry());
    Host::Announcement a;
    ASSERT_EQ(host.Announce(&a), PF_Err_NONE);
    const vellumbra::EffectIdentity &id = vellumbra::kIdentity;
    EXPECT_EQ(a.name, id.name);
    EXPECT_EQ(a.match_name, id.match_name);
    EXPECT_EQ(a.category, id.category);
    EXPECT_EQ(a.entry_point, "EffectMain");
    EXPECT_EQ(a.kind, vellumbra::FourCharCode("eFKT"));
    EXPECT_EQ(a.calls, 1);
}

TEST(WindowsModule, ExportsExactlyTheTwoEntryPointsUndecorated) {
    LoadedImage image;
    ASSERT_NE(image.module, nullptr) << "LoadLibrary failed: " << GetLastError();
    const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(dir.VirtualAddress, 0u) << "no export directory";
    const auto *exports = image.at<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
    std::set<std::string> names;
    const auto *name_rvas = image.at<DWORD>(exports->AddressOfNames);
    // AddressOfNames is an array of NumberOfNames relative addresses, each pointing to a
    // NUL-terminated name. The names are compared exactly, so a decorated form such as a leading
    // underscore or an @-suffix fails the set comparison.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(image.at<char>(name_rvas[i]));
    EXPECT_EQ(names, (std::set<std::string>{"EffectMain", "PluginDataEntryFunction"}));
    // NumberOfFunctions counts every exported address, including those with no name. Requiring
    // exactly 2 catches extra exports that the name list alone would miss.
    EXPECT_EQ(exports->NumberOfFunctions, 2u) << "exports by ordinal only";
}

// Lower-case DLL name, for comparisons that Windows makes case-insensitively.
std::string Lower(std::string s) {
    // Folds only ASCII A to Z; every other byte passes through unchanged.
    for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

TEST(WindowsModule, ImportsOnlySystemLibraries) {
    LoadedImage image;
    ASSERT_NE(image.module, nullptr);
    const IMAGE_DATA_DIRECTORY &dir = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(dir.VirtualAddress, 0u) << "no import directory: not even KERNEL32";
    std::set<std::string> dlls;
    // The import descriptors form an array that ends with an all-zero entry, so the loop stops at
    // the first descriptor whose Name is 0.
    for (const auto *d = image.at<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress); d->Name != 0; ++d) {
        dlls.insert(Lower(image.at<char>(d->Name)));
    }
    EXPECT_TRUE(dlls.count("kernel32.dll")) << "KERNEL32 not among the imports";
    for (const std::string &dll : dlls) {
        // The allowed imports are KERNEL32, msvcrt, ucrtbase and any api-ms-win-crt-* set.
        // `rfind(prefix, 0) == 0` is a starts-with test.
        const bool system = dll == "kernel32.dll" || dll == "msvcrt.dll" || dll == "ucrtbase.dll" ||
                            dll.rfind("api-ms-win-crt-", 0) == 0;
        EXPECT_TRUE(system) << "the module imports " << dll
                            << ": the C++ runtime, libgcc and winpthread must be linked in statically";
    }
}

// If the file cannot be opened, this returns an empty vector, so the comparison against it fails
// with its message instead of crashing.
std::vector<std::uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WindowsModule, CarriesThePropertyListAsNamedResourcePIPL16000InUsEnglish) {
    LoadedImage image;
    ASSERT_NE(image.module, nullptr);
    // The resource type is the string "PIPL" and the name is an integer id.
    // MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) is language 1033, and the resource must exist
    // in that exact language.
    HRSRC found = FindResourceExA(image.module, "PIPL", MAKEINTRESOURCEA(vellumbra::kPiplResourceId),
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(found, nullptr) << "no resource PIPL 16000 in language 1033";
    HGLOBAL loaded = LoadResource(image.module, found);
    ASSERT_NE(loaded, nullptr);
    // LockResource returns a pointer into the loaded image. The bytes are copied into `resource`
    // while `image` still holds the module.
    const auto *bytes = static_cast<const std::uint8_t *>(LockResource(loaded));
    const std::vector<std::uint8_t> resource(bytes, bytes + SizeofResource(image.module, found));

    // Checking against three references separates the failures: a fixed length, the bytes
    // BuildPipl produces at test time, and the generated file. A stale file, or a builder change,
    // then each shows up on its own line.
    EXPECT_EQ(resource.size(), 286u);
    EXPECT_EQ(resource, vellumbra::BuildPipl()) << "differs from the builder's Windows property list";
    EXPECT_EQ(resource, ReadFile(VELLUMBRA_PIPL_FILE)) << "differs from the generated file " << VELLUMBRA_PIPL_FILE;
}

TEST(WindowsModule, CarriesTheManifestAndAVersionResourceFromTheIdentity) {
    LoadedImage image;
    ASSERT_NE(image.module, nullptr);
    HRSRC manifest = FindResourceA(image.module, MAKEINTRESOURCEA(2), MAKEINTRESOURCEA(24));  // RT_MANIFEST
    ASSERT_NE(manifest, nullptr) << "no manifest under ISOLATIONAWARE_MANIFEST_RESOURCE_ID";
    // Resource data is not NUL-terminated, so the string's length comes from SizeofResource rather
    // than from the text.
    const char *text = static_cast<const char *>(LockResource(LoadResource(image.module, manifest)));
    const std::string manifest_text(text, SizeofResource(image.module, manifest));
    EXPECT_NE(manifest_text.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos);

    DWORD ignored = 0;
    // GetFileVersionInfoSizeA reads the file on disk, not the mapped module, and returns 0 when
    // there is no version resource.
    const DWORD size = GetFileVersionInfoSizeA(kPluginPath, &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(kPluginPath, 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // The root query "\\" yields the VS_FIXEDFILEINFO block.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    const A_u_long v = vellumbra::kIdentity.my_version;
    // The high word of dwFileVersionMS is the 4 bits from 26 upward, shifted left by 3 and OR'd
    // with the 3 bits from 19. If those fields are 1 and 2, for example, the word is 1<<3|2 = 10.
    // The lines below place bits 15–18, 11–14 and 0–8 in the remaining words.
    const DWORD version = ((v >> 26) & 0xF) << 3 | ((v >> 19) & 0x7);
    EXPECT_EQ(fixed->dwFileVersionMS, version << 16 | ((v >> 15) & 0xF));
    EXPECT_EQ(fixed->dwFileVersionLS, ((v >> 11) & 0xF) << 16 | (v & 0x1FF));

    char *product = nullptr;
    // 040904B0 selects language 0x0409 with code page 0x04B0, which is UTF-16.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\ProductName",
                               reinterpret_cast<void **>(&product), &length));
    EXPECT_STREQ(product, vellumbra::kIdentity.name);
}

// ---------------------------------------------------------------------------------------------------------
// Frames through the loaded module.

Image Flat(int w, int h, float value) {
    // Each pixel is opaque with equal RGB channels set to `value`, so 0–255 runs from black to
    // white in this 8-bit image.
    Image img(w, h, Depth::k8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float *p = img.at(x, y);
            p[0] = 255.0f, p[1] = p[2] = p[3] = value;
        }
    return img;
}

// A texture with no repetition of its own, so that a stereogram drawn from it shows only the effect's.
Image Texture(int w, int h) {
    Image img(w, h, Depth::k8);
    // The fixed seed makes every call produce the same texture. Each channel takes the top 8 bits
    // of the next linear-congruential step, a value from 0 to 255.
    std::uint32_t state = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float *p = img.at(x, y);
            p[0] = 255.0f;
            for (int c = 1; c < 4; ++c) {
                state = state * 1664525u + 1013904223u;
                p[c] = float(state >> 24);
            }
        }
    return img;
}

// The stand-in host driving the module loaded from its file, with input, depth and texture layers.
struct ModuleScene {
    // 400 pixels holds at least two full repeats even at the largest expected separation, 149. The
    // few rows only repeat the per-row check.
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 6;

    // `module` is declared before `host`, so it is constructed first and destroyed after `host`,
    // which calls into the module's entry points until then.
    vbhost::Module module{kPluginPath};
    Host host;
    int depth_id = 0;

    // The host is built from the static Options helper because it must be ready in the initialiser
    // list before the constructor body runs.
    explicit ModuleScene(Depth project) : host(Options(project)) {
        host.SetEffect(module.effect_main(), module.entry());
        EXPECT_EQ(host.Send(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
        EXPECT_EQ(host.Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
        host.SetInputLayer(host.AddLayer(Layer{{Flat(kWidth, kHeight, 40.0f)}}));
        host.SetLayerParam(PARAM_TEXTURE_LAYER, host.AddLayer(Layer{{Texture(150, 40)}}));
        // These defaults are a white depth map, period 100 and oversampling 1. The tests change
        // only the parameters they vary.
        SetDepth(255.0f);
        Set(PARAM_PERIOD, 100);
        Set(PARAM_OVERSAMPLING, 1);
    }
    static vbhost::HostOptions Options(Depth project) {
        vbhost::HostOptions options;
        options.project_depth = project;
        return options;
    }
    void SetDepth(float luminance) {
        // Each call adds a new layer and points the depth parameter at it; earlier depth layers
        // stay in the host.
        host.SetLayerParam(PARAM_DEPTH_LAYER, host.AddLayer(Layer{{Flat(kWidth, kHeight, luminance)}}));
    }
    void Set(int index, double value) {
        std::string error;
        EXPECT_TRUE(host.SetParamValue(index, value, &error)) << error;
    }
    // Renders one frame and returns it narrowed to 8 bits, failing the test on any error or leak.
    Image Render(const std::string &what) {
        FrameResult r = host.RenderFrame({});
        EXPECT_EQ(r.pre_render_err, PF_Err_NONE) << what;
        EXPECT_EQ(r.render_err, PF_Err_NONE) << what;
        EXPECT_TRUE(host.ledger().empty()) << what << ": " << host.ledger().describe();
        EXPECT_EQ(r.output.width, kWidth) << what;
        EXPECT_EQ(r.output.height, kHeight) << what;
        // Narrowing to 8 bits lets renders from 8-bit, 16-bit and float projects be compared
        // directly.
        return r.output.depth == Depth::k8 ? r.output : vbhost::ConvertImage(r.output, Depth::k8);
    }
};

bool SamePixel(const Image &img, int x1, int x2, int y) {
    for (int c = 0; c < 4; ++c)
        if (img.at(x1, y)[c] != img.at(x2, y)[c]) return false;
    return true;
}

// The smallest shift s with row[x] == row[x - s] for every x of the row: the repetition a flat depth map gives.
int RowPeriod(const Image &img, int y) {
    // Shifts are tried from 1 upward, and the result is 0 if no shift repeats across the whole
    // row. For the row ABCABCAB, shift 1 fails at x=1, shift 2 fails at x=2, and shift 3 holds, so
    // it returns 3.
    for (int s = 1; s < img.width; ++s) {
        bool repeats = true;
        for (int x = s; x < img.width && repeats; ++x) repeats = SamePixel(img, x, x - s, y);
        if (repeats) return s;
    }
    return 0;
}

const char *DepthName(Depth d) { return d == Depth::k8 ? "8-bit" : d == Depth::k16 ? "16-bit" : "float"; }

TEST(WindowsModuleRender, FlatDepthMapsRepeatAtTheSeparationOfTheirDepthInEveryProjectDepthAndPattern) {
    struct Case {
        int type;
        float luminance;
        int separation;
    };
    // All cases use period 100. For divergence, mid-grey at 91 lies between white at 70 and black
    // at 109. For convergence the order reverses: white gives 149 and black gives 96.
    const Case cases[] = {
        {STEREOGRAM_DIVERGENCE, 255.0f, 70},  {STEREOGRAM_DIVERGENCE, 0.0f, 109},
        {STEREOGRAM_DIVERGENCE, 128.0f, 91},  {STEREOGRAM_CONVERGENCE, 255.0f, 149},
        {STEREOGRAM_CONVERGENCE, 0.0f, 96},
    };
    for (Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
        // One scene serves every pattern and case at this depth. Each case resets the type and the
        // depth map, so only those two change between renders.
        ModuleScene scene(depth);
        ASSERT_TRUE(scene.module.ok()) << scene.module.error();
        for (int pattern : {PATTERN_RANDOM_DOTS, PATTERN_RANDOM_COLOR_DOTS, PATTERN_TEXTURE}) {
            scene.Set(PARAM_PATTERN, pattern);
            for (const Case &c : cases) {
                const std::string what = std::string(DepthName(depth)) + ", pattern " + std::to_string(pattern) +
                                         ", type " + std::to_string(c.type) + ", luminance " +
                                         std::to_string(int(c.luminance));
                scene.Set(PARAM_STEREOGRAM_TYPE, c.type);
                scene.SetDepth(c.luminance);
                const Image out = scene.Render(what);
                for (int y = 0; y < out.height; ++y) {
                    EXPECT_EQ(RowPeriod(out, y), c.separation) << what << ", row " << y;
                }
                // With plain random dots, every pixel of row 0 must be opaque and either pure
                // black or pure white.
                if (pattern == PATTERN_RANDOM_DOTS) {
                    for (int x = 0; x < out.width; ++x) {
                        const float *p = out.at(x, 0);
                        EXPECT_EQ(p[0], 255.0f) << what << ": alpha at " << x;
                        EXPECT_TRUE(p[1] == p[2] && p[2] == p[3] && (p[1] == 0.0f || p[1] == 255.0f))
                            << what << ": not a black or white dot at " << x;
                    }
                }
            }
        }
    }
}

// Bundles the post-processing switch with the blur and sharpen values passed to the parameters.
struct Post {
    bool on;
    double blur, sharpen;
};

// One frame of the texture pattern (cropped, so deterministic) over a mid-grey depth map.
Image RenderTexture(Depth depth, const Image &texture, const Post &post) {
    // A fresh scene for every render, so renders at different depths share no host state.
    ModuleScene scene(depth);
    EXPECT_TRUE(scene.module.ok()) << scene.module.error();
    scene.host.SetLayerParam(PARAM_TEXTURE_LAYER, scene.host.AddLayer(Layer{{texture}}));
    scene.Set(PARAM_PATTERN, PATTERN_TEXTURE);
    scene.Set(PARAM_TEXTURE_TRANSFORM, TEXTURE_CROPPING);
    scene.SetDepth(128.0f);
    scene.Set(PARAM_POST_ENABLE, post.on ? 1 : 0);
    scene.Set(PARAM_BLUR, post.blur);
    scene.Set(PARAM_SHARPEN, post.sharpen);
    return scene.Render(DepthName(depth));
}

TEST(WindowsModuleRender, TexturePatternAndPostProcessingAgreeAcrossProjectDepths) {
    const Image texture = Texture(150, 40);
    for (const Post post : {Post{false, 0, 0}, Post{true, 2.0, 0}, Post{true, 1.5, 1.0}}) {
        const std::string what = "post-processing " + std::string(post.on ? "on" : "off") + ", blur " +
                                 std::to_string(post.blur) + ", sharpen " + std::to_string(post.sharpen);
        const Image p8 = RenderTexture(Depth::k8, texture, post);
        const Image p16 = RenderTexture(Depth::k16, texture, post);
        const Image p32 = RenderTexture(Depth::k32, texture, post);
        // The comparison covers every channel of every pixel, after each render has been narrowed
        // to 8 bits.
        EXPECT_EQ(p32.argb, p8.argb) << what << ": float differs from 8-bit";
        // Post-processing starts from the stereogram's own 8-bit values in a 16-bit project too.
        EXPECT_EQ(p16.argb, p8.argb) << what << ": 16-bit differs from 8-bit";
        if (!post.on) {
            // This is the same 91 that the flat-depth test expects for divergence at luminance
            // 128.
            EXPECT_EQ(RowPeriod(p8, 0), 91) << what;
            continue;
        }
        // A post-processed frame must differ from a plain render of the same texture, so enabled
        // settings that change nothing fail here.
        EXPECT_NE(p8.argb, RenderTexture(Depth::k8, texture, Post{false, 0, 0}).argb)
            << what << ": post-processing left the frame unchanged";
    }
}

}  // namespace
