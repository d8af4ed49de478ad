// The command line's pieces shared by every command: options and their values, the effect's controls as flags,
// file names and the plug-in's default place.
#include "cli/options.h"

#include "cli/job/render_job.h"
#include "shell/param_table.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace vbcli {

// Parses argv against the options; returns the positional arguments. "--help" prints help and exits 0.
std::vector<std::string> ParseArgs(const std::string &command, const std::vector<std::string> &args,
                                   const std::vector<Option> &options, const std::string &help) {
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Help is recognised at any position and exits at once, without checking the arguments
        // after it; setters for options before it have already run.
        if (arg == "--help" || arg == "-h") {
            std::fputs(help.c_str(), stdout);
            std::exit(0);
        }
        // A lone "-" (a standard stream), "--" and anything not starting with '-' are positional;
        // "--" does not end option parsing, and a bare "-5" is taken as an option and rejected as
        // unknown.
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
            positional.push_back(arg);
            continue;
        }
        std::string value;
        bool inline_value = false;
        std::size_t eq = arg.find('=');
        // Only long options take "--name=value"; a short option such as "-o=x" is looked up whole
        // and reported as unknown.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        const Option *opt = nullptr;
        // If two options share a name, the last one listed wins.
        for (const Option &o : options)
            if (o.name == arg) opt = &o;
        if (!opt) throw CliError(2, "unknown option '" + arg + "' for 'vellumbra " + command +
                                        "' (see vellumbra " + command + " --help)");
        // An empty metavar marks a switch: its setter receives "" and an inline value is refused.
        if (opt->metavar.empty()) {
            if (inline_value) throw CliError(2, arg + " takes no value");
            opt->set("");
            continue;
        }
        // Otherwise the next argument is taken as the value whatever it looks like, so "--period
        // -3" gives "-3" and "-o --help" names a file "--help".
        if (!inline_value) {
            if (i + 1 >= args.size()) throw CliError(2, arg + " needs a value (" + opt->metavar + ")");
            value = args[++i];
        }
        // A setter may throw CliError itself to reject a value it cannot use.
        opt->set(value);
    }
    return positional;
}

double ParseNumber(const std::string &flag, const std::string &text) {
    // errno is cleared first so that ERANGE reflects only this strtod call.
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Rejects empty text, trailing characters ("12px"), values out of range ("1e999"), and inf or
    // nan; strtod itself accepts leading spaces and hexadecimal such as "0x10".
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw CliError(2, flag + ": '" + text + "' is not a number");
    return v;
}

long ParseWhole(const std::string &flag, const std::string &text, long min, long max) {
    double v = ParseNumber(flag, text);
    // Checked on the parsed double, so "2.5" is refused while "1e3" is accepted as 1000.
    if (v != std::floor(v)) throw CliError(2, flag + ": '" + text + "' is not a whole number");
    // The range is tested in double before the conversion to long, so the cast cannot overflow;
    // with min 1 and max 8, "9" is refused.
    if (v < double(min) || v > double(max))
        throw CliError(2, flag + ": " + text + " is out of range (" + std::to_string(min) + " to " +
                              std::to_string(max) + ")");
    return long(v);
}

std::string OneOf(const std::string &flag, const std::string &text, const std::vector<std::string> &choices) {
    // The match is exact and case-sensitive, and the choice is returned as listed.
    for (const std::string &c : choices)
        if (c == text) return c;
    std::string list;
    // The choices are joined for the message, e.g. {"png", "jpg"} gives "png|jpg".
    for (const std::string &c : choices) list += (list.empty() ? "" : "|") + c;
    throw CliError(2, flag + ": '" + text + "' is not one of " + list);
}

// ---------------------------------------------------------------- effect controls

const std::vector<EffectFlag> &EffectFlags() {
    // Built once, on the first call, and shared afterwards. An empty metavar makes a switch
    // ("--post"), a list of choices makes a popup mapping words to the popup values, and anything
    // else is a number.
    static const std::vector<EffectFlag> flags = {
        {"--pattern", PARAM_PATTERN, "dots|color-dots|texture",
         {{"dots", PATTERN_RANDOM_DOTS}, {"color-dots", PATTERN_RANDOM_COLOR_DOTS}, {"texture", PATTERN_TEXTURE}}},
        {"--contrast", PARAM_DOT_CONTRAST, "PCT", {}},
        {"--texture-transform", PARAM_TEXTURE_TRANSFORM, "crop|resize",
         {{"crop", TEXTURE_CROPPING}, {"resize", TEXTURE_RESIZING}}},
        {"--mode", PARAM_STEREOGRAM_TYPE, "divergence|convergence",
         {{"divergence", STEREOGRAM_DIVERGENCE}, {"convergence", STEREOGRAM_CONVERGENCE}}},
        {"--period", PARAM_PERIOD, "PX", {}},
        {"--oversampling", PARAM_OVERSAMPLING, "N", {}},
        {"--post", PARAM_POST_ENABLE, "", {}},
        {"--blur", PARAM_BLUR, "R", {}},
        {"--sharpen", PARAM_SHARPEN, "S", {}},
    };
    return flags;
}

std::string ChoiceName(const vellumbra::ParamDecl &decl, int value) {
    // decl.choices is a '|'-separated list numbered from 1. For "A|B|C" and value 2, the first
    // pass finds the bar at 1 with i = 1; the second starts at 2 with i = 2 and returns "B". A
    // value of 0, or one past the last choice, gives "?".
    std::string all = decl.choices ? decl.choices : "";
    int i = 1;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = all.find('|', start);
        if (i == value) return all.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (bar == std::string::npos) return "?";
        start = bar + 1;
        ++i;
    }
}

std::string EffectFlagHelp() {
    std::string out;
    for (const EffectFlag &f : EffectFlags()) {
        // The declaration is used without a check, so every flag's index must be in the effect's
        // parameter table.
        const vellumbra::ParamDecl *decl = vellumbra::FindParamDecl(f.index);
        // The flag and its metavar are padded to column 38; a longer head ends its line, and the
        // text starts on the next line at column 38.
        std::string head = std::string("  ") + f.flag + (f.metavar[0] ? std::string(" ") + f.metavar : "");
        if (head.size() < 38) head.resize(38, ' ');
        else head += "\n" + std::string(38, ' ');
        std::string text = std::string("\"") + decl->name + "\"";
        if (!f.choices.empty()) {
            text += ": ";
            for (std::size_t i = 0; i < f.choices.size(); ++i)
                text += (i ? ", " : "") + f.choices[i].first + " = \"" + ChoiceName(*decl, f.choices[i].second) + "\"";
            // The default is named by the word whose popup value equals the declared default; no
            // default is named if none matches.
            for (const auto &c : f.choices)
                if (c.second == int(decl->dephault)) text += "; default " + c.first;
        } else if (decl->type == PF_Param_CHECKBOX) {
            // A checkbox is described under the post-processing group's name, followed by its own
            // quoted name.
            text = std::string("\"") + vellumbra::FindParamDecl(PARAM_POST_GROUP)->name + "\" " + text +
                   (decl->dephault != 0 ? ": on by default" : ": switches it on (default off)");
        } else {
            text += ": " + NumberText(decl->valid_min) + " to " + NumberText(decl->valid_max) + ", default " +
                    NumberText(decl->dephault);
        }
        out += head + text + "\n";
    }
    return out;
}

ParamSetting EffectSetting(const EffectFlag &f, const std::string &value) {
    ParamSetting s;
    s.index = f.index;
    s.flag = f.flag;
    // A switch sets the control to 1, on, and ignores the value text.
    if (f.metavar[0] == '\0') {
        s.value = 1.0;
    } else if (!f.choices.empty()) {
        std::vector<std::string> words;
        for (const auto &c : f.choices) words.push_back(c.first);
        // OneOf throws for any word not listed. s.flag records the flag and the word, e.g. "--mode
        // divergence", for later messages.
        std::string w = OneOf(f.flag, value, words);
        for (const auto &c : f.choices)
            if (c.first == w) s.value = c.second;
        s.flag += " " + w;
    } else {
        s.value = ParseNumber(f.flag, value);
        const vellumbra::ParamDecl *decl = vellumbra::FindParamDecl(f.index);
        // Sliders take only whole numbers, while other numeric controls take any finite number.
        // Ranges are not checked here.
        if (decl->type == PF_Param_SLIDER && s.value != std::floor(s.value))
            throw CliError(2, std::string(f.flag) + ": '" + value + "' is not a whole number");
        // The value is kept as typed, e.g. "--period 120".
        s.flag += " " + value;
    }
    return s;
}

// ---------------------------------------------------------------- helpers

std::string ExecutableDir() {
    char buf[4096];
    // readlink does not terminate the path, so one byte is kept for the '\0'; on failure the
    // current folder "." stands in.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string path(buf);
    std::size_t slash = path.find_last_of('/');
    // "/usr/bin/vellumbra" gives "/usr/bin"; a program directly under "/" gives "", so
    // DefaultPlugin still forms "/Vellumbra.so".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string DefaultPlugin() {
#if defined(_WIN32)
    return ExecutableDir() + "/Vellumbra.aex";
#else
    return ExecutableDir() + "/Vellumbra.so";
#endif
}

// "dir/name.ext" -> "dir/name" + suffix (the extension replaced).
std::string ReplaceExtension(const std::string &path, const std::string &suffix) {
    std::size_t slash = path.find_last_of('/');
    std::size_t dot = path.find_last_of('.');
    // A dot that falls only in a folder name does not count, so "a.d/name" becomes "a.d/name"
    // followed by the suffix.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + suffix;
    return path.substr(0, dot) + suffix;
}

// Whether two names denote one file (the same name, or the same existing file by another name).
bool SameFile(const std::string &a, const std::string &b) {
    if (a == b) return true;
    std::error_code ec;
    // equivalent reports an error, and therefore false, when either name does not exist, so a file
    // not yet written matches only by an identical name.
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// A file name given to an option: an empty one would silently stand for none.
std::string FileName(const std::string &flag, const std::string &text) {
    if (text.empty()) throw CliError(2, flag + ": the file name is empty");
    return text;
}

// The formats that can go to standard output, by the word --out-format takes.
FileFormat OutFormatOption(const std::string &text) {
    const std::string word = OneOf("--out-format", text, {"png", "pam", "ppm", "pgm", "jpg"});
    // A dummy name lets FormatFromPath choose by extension; "jpg" becomes "picture.jpg".
    return FormatFromPath("picture." + word);
}

// Checks what goes with an output to standard output: --out-format only with it or with a name that has no
// extension to pick the format (/dev/null, a named pipe), and no terminal to receive it.
void CheckStandardOutput(const std::string &out, bool out_format_set) {
    const std::size_t slash = out.rfind('/');
    const std::size_t dot = out.rfind('.');
    // An extension needs a dot after the last slash and not directly after it, so "./out",
    // "a.b/out" and "dir/.x" have none, while "out.png" has one.
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    // For example, "--out-format png -o out.jpg" is refused, while "--out-format png -o /dev/null"
    // is allowed.
    if (out_format_set && out != kStandardStream && has_extension)
        throw CliError(2, "--out-format applies to -o - (standard output) and to names without an extension; the "
                          "extension of '" + out + "' picks its format");
    // Descriptor 1 is tested, so writing to "-" is refused only when standard output really is a
    // terminal.
    if (out == kStandardStream && ::isatty(1))
        throw CliError(2, "standard output is a terminal: redirect it to a file or pipe, or give -o FILE");
}

}  // namespace vbcli
