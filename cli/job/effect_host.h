// The plug-in module loaded and a stand-in host set up with its effect, and what messages say of the effect's
// errors and values.
#pragma once

#include "cli/job/render_job.h"
#include "host/host.h"

#include <memory>
#include <string>
#include <vector>

namespace vbcli {

// Loads the plug-in module, or throws CliError(2) naming the file and what is wrong with it.
std::unique_ptr<vbhost::Module> LoadPlugin(const std::string &path);

// A host with the effect set up: announced, global setup and parameter setup sent. Throws CliError(1) with the
// effect's error code when one of those commands fails. The effect may spread a frame over `threads` threads
// (the host's pool, shared by all frames in flight), each row drawing its dots from the frame's seed and its own
// index alone.
std::unique_ptr<vbhost::Host> MakeEffectHost(const vbhost::Module &module, vbhost::Depth depth, int threads = 1);

// Applies the settings through the host, which rejects values out of range; throws CliError(2) naming the flag.
void ApplyParams(vbhost::Host &host, const std::vector<ParamSetting> &params);

// The shortest decimal text that reads back as the same double: 400.0001 stays 400.0001, 100 stays 100.
std::string NumberText(double v);

// An effect error code with its name where the host API gives it one: "-2 (out of memory)".
std::string DescribeError(PF_Err err);
// "text: message", or the text alone when the effect left no message.
std::string WithMessage(const std::string &text, const std::string &message);

}  // namespace vbcli
