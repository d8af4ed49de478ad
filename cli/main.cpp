// `vellumbra`: the program's usage and version, and the dispatch to its commands (render, demo, decode, info).
#include "cli/commands.h"
#include "cli/job/render_job.h"
#include "cli/pictures/picture.h"
#include "cli/pictures/signals.h"
#include "shell/identity.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace vbcli {
namespace {

const char *kUsage =
    "usage: vellumbra <command> [options]\n"
    "\n"
    "commands:\n"
    "  render DEPTH     render the stereogram of a depth map (or a numbered sequence of them)\n"
    "  demo             render the built-in demo scene\n"
    "  decode IMAGE     recover the depth map from a stereogram\n"
    "  info             show the plug-in's identity, parameters and exports\n"
    "\n"
    "`vellumbra --version` prints the program's version and the effect's.\n"
    "`vellumbra <command> --help` describes each command's options.\n"
    "\n"
    "exit status: 0 done; 1 the effect failed; 2 a file or option error (a picture that cannot be read or\n"
    "written, a clash of files, a lack of memory, a bad option); killed by a signal (128+N in a shell) when\n"
    "interrupted, with unfinished files removed.\n";

}  // namespace
}  // namespace vbcli

int main(int argc, char **argv) {
    using namespace vbcli;
    // The arguments after the program name; args[0] is the command word, or a help or version
    // request.
    std::vector<std::string> args(argv + 1, argv + argc);
    // With no arguments at all the usage goes to standard error and the exit is 2, an error of
    // use; an explicit help request prints the same text to standard output and exits 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version" || args[0] == "version") {
        // The program's version, then the effect's identity; the API numbers are cast to int so
        // they match the %d conversions.
        std::printf("vellumbra %s\n%s effect %s (%s), effect API %d.%d\n", VELLUMBRA_VERSION,
                    vellumbra::kIdentity.name, vellumbra::kIdentity.about_version, vellumbra::kIdentity.match_name,
                    int(vellumbra::kIdentity.api_version), int(vellumbra::kIdentity.api_subversion));
        return 0;
    }
    std::string command = args[0];
    // The command word is dropped so that each command receives only its own options and
    // positional arguments.
    args.erase(args.begin());
    // Called before dispatch, so it is in place for whichever command runs.
    RemoveUnfinishedFilesOnInterrupt();
    try {
        if (command == "render") return RenderCommand(args);
        if (command == "demo") return DemoCommand(args);
        if (command == "decode") return DecodeCommand(args);
        if (command == "info") return InfoCommand(args);
        // An unknown command is thrown rather than returned so that it gets the same "vellumbra: "
        // message and exit status as any other CliError.
        throw CliError(2, "unknown command '" + command + "' (commands: render, demo, decode, info)");
    } catch (const CliError &e) {
        std::fprintf(stderr, "vellumbra: %s\n", e.what());
        // CliError carries its own exit status.
        return e.exit_code;
    } catch (const ImageError &e) {
        std::fprintf(stderr, "vellumbra: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vellumbra: %s\n", e.what());
        return 2;
    }
}
