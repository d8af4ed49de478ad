// The program's commands, one file each (cli/<command>_command.cpp): each takes the arguments after the command
// word and returns the exit code, throwing CliError for a failure that ends it.
#pragma once

#include <string>
#include <vector>

namespace vbcli {

// `vellumbra render`: the command's options, checks and summary around RunRender.
int RenderCommand(const std::vector<std::string> &args);
// `vellumbra demo`: the built-in scene's depth map and texture written, then rendered.
int DemoCommand(const std::vector<std::string> &args);
// `vellumbra decode`: the depth map recovered from a stereogram.
int DecodeCommand(const std::vector<std::string> &args);
// `vellumbra info`: the plug-in's identity, About text, parameters and exported symbols.
int InfoCommand(const std::vector<std::string> &args);

}  // namespace vbcli
