// The command line's pieces shared by every command: options and their values, the effect's controls as flags,
// file names and the plug-in's default place.
#pragma once

#include "cli/job/effect_host.h"
#include "cli/job/render_job.h"
#include "cli/pictures/picture.h"
#include "shell/param_index.h"
#include "shell/param_table.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vbcli {

struct Option {
    std::string name;      // "--period" or "-o"
    std::string metavar;   // empty for a switch
    std::function<void(const std::string &)> set;
};

// Parses argv against the options; returns the positional arguments. "--help" prints help and exits 0.
std::vector<std::string> ParseArgs(const std::string &command, const std::vector<std::string> &args,
                                   const std::vector<Option> &options, const std::string &help);
// A finite number, or exit 2 naming the flag.
double ParseNumber(const std::string &flag, const std::string &text);
// A whole number from min to max, or exit 2 naming the flag.
long ParseWhole(const std::string &flag, const std::string &text, long min, long max);
// One of the choices, or exit 2 listing them.
std::string OneOf(const std::string &flag, const std::string &text, const std::vector<std::string> &choices);

// One command-line flag per effect control. Ranges and defaults are never restated here: the help reads them
// from the effect's parameter table, and the host checks values against the definitions the plug-in declared.
struct EffectFlag {
    const char *flag;
    ParamIndex index;
    const char *metavar;
    std::vector<std::pair<std::string, int>> choices;  // popups: command-line word and popup value
};
const std::vector<EffectFlag> &EffectFlags();
// A popup's choice by its value, as the effect names it.
std::string ChoiceName(const vellumbra::ParamDecl &decl, int value);
// The help lines of the effect's flags, with the ranges and defaults from the effect's parameter table.
std::string EffectFlagHelp();
// The setting a flag's value asks for; exit 2 for a value the control cannot take.
ParamSetting EffectSetting(const EffectFlag &f, const std::string &value);

std::string ExecutableDir();
// The plug-in module beside this program.
std::string DefaultPlugin();
// "dir/name.ext" -> "dir/name" + suffix (the extension replaced).
std::string ReplaceExtension(const std::string &path, const std::string &suffix);
// Whether two names denote one file (the same name, or the same existing file by another name).
bool SameFile(const std::string &a, const std::string &b);
// A file name given to an option: an empty one would silently stand for none.
std::string FileName(const std::string &flag, const std::string &text);
// The formats that can go to standard output, by the word --out-format takes.
FileFormat OutFormatOption(const std::string &text);
// Checks what goes with an output to standard output: --out-format only with it or with a name that has no
// extension to pick the format (/dev/null, a named pipe), and no terminal to receive it.
void CheckStandardOutput(const std::string &out, bool out_format_set);

}  // namespace vbcli
