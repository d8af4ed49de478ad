// `vellumbra demo`: the built-in scene written as a depth map and a texture, then rendered as a stereogram.
#include "cli/commands.h"
#include "cli/demo/demo_scene.h"
#include "cli/job/render_job.h"
#include "cli/options.h"
#include "cli/pictures/picture.h"

#include <cstdio>
#include <string>
#include <vector>

namespace vbcli {

int DemoCommand(const std::vector<std::string> &args) {
    std::string out = "vellumbra-demo.png";
    std::string plugin = DefaultPlugin();
    bool quiet = false;
    std::vector<Option> options = {
        {"-o", "OUT", [&](const std::string &v) { out = FileName("-o", v); }},
        {"--plugin", "PATH", [&](const std::string &v) { plugin = v; }},
        {"--quiet", "", [&](const std::string &) { quiet = true; }},
    };
    std::string help =
        "usage: vellumbra demo [-o OUT]\n"
        "\n"
        "Renders a built-in scene (a torus and spheres over rippled ground, 1280x720) as a textured\n"
        "stereogram into OUT (default vellumbra-demo.png) and writes its depth map and texture beside it\n"
        "(OUT's name with .depth.png and .texture.png). View it in divergence: look through the picture, as if\n"
        "at something far behind it.\n"
        "\n"
        "  -o OUT          the stereogram file\n"
        "  --plugin PATH   plug-in module; default: Vellumbra.so beside this program\n"
        "  --quiet         print nothing\n";
    std::vector<std::string> pos = ParseArgs("demo", args, options, help);
    // The demo takes no positional arguments at all.
    if (!pos.empty()) throw CliError(2, "demo: unexpected argument '" + pos[0] + "'");
    try {
        // The result is discarded: this only makes sure OUT's extension names a known format
        // before any file is written.
        FormatFromPath(out);
    } catch (const ImageError &e) {
        throw CliError(2, e.what());
    }
    // The depth map and texture are named after OUT: "demo.png" gives "demo.depth.png" and
    // "demo.texture.png".
    std::string depth_path = ReplaceExtension(out, ".depth.png");
    std::string texture_path = ReplaceExtension(out, ".texture.png");
    try {
        // The scene is 1280x720 at 16 bits, and the texture a 128x128 tile at 8 bits.
        WritePicture(depth_path, MakeDemoDepth(1280, 720), 16);
        WritePicture(texture_path, MakeDemoTexture(128, 128), 8);
    } catch (const ImageError &e) {
        throw CliError(2, e.what());
    }
    RenderJob job;
    job.depth = depth_path;
    job.texture = texture_path;
    job.out = out;
    job.plugin = plugin;
    job.project_bits = 8;
    // The render itself is kept quiet; this command prints its own summary afterwards unless
    // --quiet was given.
    job.quiet = true;
    // The texture pattern is selected so the render uses the texture written above.
    job.params.push_back({PARAM_PATTERN, double(PATTERN_TEXTURE), "--pattern texture"});
    RunRender(job);
    if (!quiet) {
        std::printf("stereogram: %s\n", out.c_str());
        std::printf("depth map:  %s\n", depth_path.c_str());
        std::printf("texture:    %s\n", texture_path.c_str());
        // The hint names divergence, which is the mode the help tells the viewer to use.
        std::printf("To see it, look through the picture as if at something far behind it (divergence).\n");
    }
    return 0;
}

}  // namespace vbcli
