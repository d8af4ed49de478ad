// Frame-number patterns, frame ranges and frame lists.
#include "cli/job/frames.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vbcli {
namespace {

// Where a name's pattern sits: pos is npos when there is none, len is how many characters it
// replaces, and width is the zero padding given to the number.
struct PatternSpan {
    std::size_t pos = std::string::npos;
    std::size_t len = 0;
    int width = 0;
};

// The last pattern in the name, so that a '#' or '%' in a directory name earlier on is left alone.
PatternSpan findPattern(const std::string &s) {
    PatternSpan span;
    // Each pattern found replaces the one before, so the last one wins: "a_####.png" gives pos 2,
    // len 4, width 4.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '#') {
            std::size_t j = i;
            while (j < s.size() && s[j] == '#') ++j;
            span = {i, j - i, int(j - i)};
            i = j - 1;
        } else if (s[i] == '%') {
            std::size_t j = i + 1;
            int width = 0;
            bool zero = j < s.size() && s[j] == '0';
            if (zero) ++j;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9' && width < 100) width = width * 10 + (s[j++] - '0');
            if (j < s.size() && s[j] == 'd') {
                span = {i, j + 1 - i, zero ? width : 0};
                i = j;
            }
        }
    }
    return span;
}

}  // namespace

bool HasFramePattern(const std::string &name) { return findPattern(name).pos != std::string::npos; }

std::string ExpandFramePattern(const std::string &name, int frame) {
    PatternSpan span = findPattern(name);
    if (span.pos == std::string::npos) return name;
    std::string digits = std::to_string(frame);
    // Padding only widens the number: "f_%04d.exr" with 7 gives "f_0007.exr", while "###" with
    // 12345 gives "12345", not cut.
    if (int(digits.size()) < span.width) digits.insert(0, std::size_t(span.width) - digits.size(), '0');
    return name.substr(0, span.pos) + digits + name.substr(span.pos + span.len);
}

bool ParseFrameRange(const std::string &text, FrameRange *range, std::string *error) {
    // Frames are numbered from 0 to kLastFrame; a number of more digits than that is out of range, not garbage.
    constexpr long kLastFrame = 999999999;
    bool too_large = false;
    auto number = [&too_large](const std::string &s, int *out) {
        if (s.empty()) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        // Leading zeros are not counted, so "0000001" is 1; more than nine significant digits is
        // marked too large before atoi could overflow.
        const std::size_t first = s.find_first_not_of('0');
        if (first != std::string::npos && s.size() - first > 9) {
            too_large = true;
            return false;
        }
        *out = std::atoi(s.c_str());
        return true;
    };
    // A lone number is both ends. Only the first dash splits, so "1-2-3" and "-5" fail as numbers.
    // The && stops at the first failure, so "abc-1234567890" is reported as no frame range, not as
    // too large.
    std::size_t dash = text.find('-');
    FrameRange r;
    bool ok = dash == std::string::npos ? number(text, &r.first) && number(text, &r.last)
                                        : number(text.substr(0, dash), &r.first) && number(text.substr(dash + 1), &r.last);
    if (!ok && too_large) {
        *error = "frame range '" + text + "' goes beyond the last frame number, " + std::to_string(kLastFrame);
        return false;
    }
    if (!ok) {
        *error = "'" + text + "' is not a frame range (expected A-B, e.g. 1-100)";
        return false;
    }
    if (r.first > r.last) {
        *error = "frame range '" + text + "' ends before it starts";
        return false;
    }
    *range = r;
    return true;
}

int FrameOfName(const std::string &pattern, const std::string &name) {
    PatternSpan span = findPattern(pattern);
    if (span.pos == std::string::npos) return -1;
    const std::size_t tail = pattern.size() - span.pos - span.len;
    // The name must match the pattern's text before and after the pattern and leave at least one
    // character between them for the number.
    if (name.size() < span.pos + tail + 1 || name.compare(0, span.pos, pattern, 0, span.pos) != 0 ||
        name.compare(name.size() - tail, tail, pattern, span.pos + span.len, tail) != 0)
        return -1;
    const std::string digits = name.substr(span.pos, name.size() - tail - span.pos);
    // At most ten digits are read, which atoll holds, so a value above the last frame is caught
    // before it could overflow an int.
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    const long long frame = std::atoll(digits.c_str());
    if (frame > 999999999) return -1;
    // Only the padding the pattern gives: "0012" is frame 12 of "####", "012" is no frame of it.
    return ExpandFramePattern(pattern, int(frame)) == name ? int(frame) : -1;
}

std::int64_t FrameSet::count() const {
    std::int64_t n = 0;
    for (const FrameRun &r : runs) n += r.count();
    return n;
}

int FrameSet::at(std::int64_t i) const {
    for (const FrameRun &r : runs) {
        // Runs are skipped by their counts. With runs 1-5 and 10-20x5, position 6 passes the first
        // run's 5 frames and gives 10 + 1 × 5 = 15. A position past the end gives the last frame.
        if (i < r.count()) return int(r.first + i * r.step);
        i -= r.count();
    }
    return runs.back().last;
}

bool ParseFrameSet(const std::string &text, FrameSet *set, std::string *error) {
    // Built in a local, so *set is left as it was when parsing fails.
    FrameSet parsed;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        FrameRun run;
        const std::size_t x = item.find('x');
        if (x != std::string::npos) {
            const std::string step = item.substr(x + 1);
            item.resize(x);
            // A step needs a range before it and 1 to 9 digits with a value of at least 1.
            if (step.empty() || step.size() > 9 || step.find_first_not_of("0123456789") != std::string::npos ||
                std::atoi(step.c_str()) < 1 || item.find('-') == std::string::npos) {
                *error = "'" + text + "' is not a frame list: a step is written A-BxN with N at least 1, e.g. 1-100x2";
                return false;
            }
            run.step = std::atoi(step.c_str());
        }
        FrameRange range;
        if (!ParseFrameRange(item, &range, error)) return false;
        run.first = range.first;
        // The last frame is pulled down onto the step: 1-10x4 ends at 10 - 9 % 4 = 9, which gives
        // frames 1, 5 and 9.
        run.last = range.last - int((std::int64_t(range.last) - range.first) % run.step);
        // Order is checked against the pulled-down last frame, so "1-10x4,10" is accepted.
        if (!parsed.runs.empty() && run.first <= parsed.runs.back().last) {
            *error = "frame list '" + text + "': '" + item + "' does not come after the frames before it (list "
                     "frames in increasing order, each once)";
            return false;
        }
        parsed.runs.push_back(run);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *set = std::move(parsed);
    return true;
}

std::string FrameSetText(const std::vector<FrameRun> &runs) {
    std::string text;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // Only a step-1 run joins a step-1 run that starts one past its last: {1-3}, {4}, {5-8}
        // give "1-8". A lone frame of step 2, as FramesMissing can make, neither joins nor is
        // joined: {1-1x2}, {7-9x2} give "1,7-9x2".
        FrameRun r = runs[i];
        // Single frames and runs of one step that follow each other make one run, as FrameList did.
        while (r.step == 1 && i + 1 < runs.size() && runs[i + 1].step == 1 && runs[i + 1].first == r.last + 1)
            r.last = runs[++i].last;
        if (r.first == r.last) r.step = 1;
        text += (text.empty() ? "" : ",") + std::to_string(r.first);
        if (r.last != r.first) text += "-" + std::to_string(r.last);
        // The step is written only for runs of more than one frame, since ParseFrameSet takes an
        // 'x' only after a range.
        if (r.step != 1 && r.last != r.first) text += "x" + std::to_string(r.step);
    }
    return text;
}

}  // namespace vbcli
