// `vellumbra render`: the command's options, checks and summary around RunRender.
#pragma once

#include <string>
#include <vector>

namespace vbcli {

// Runs `vellumbra render` with its arguments (after the command word); returns the exit code.
int cmdRender(const std::vector<std::string> &args);

}  // namespace vbcli
