// The file an output is written into until it is complete, then put in place under the output's name.
#pragma once

#include <cstdio>
#include <string>

namespace vbcli {

// Whether an output is written straight to its target as a stream: standard output, or a named pipe or a
// character device (also through a symbolic link), which a new file must never replace. False for a regular
// file or a name that does not exist yet. Throws ImageError naming the target for a folder, a block device or a
// socket, which no picture can take.
bool IsStreamTarget(const std::string &target);

// The refusal for an existing regular file that this user may not write ("'OUT' is write-protected ..."), as
// cp and ffmpeg refuse it, or "" when it may be replaced or SetReplaceWriteProtected(true) allows it.
std::string WriteProtection(const std::string &target);
void SetReplaceWriteProtected(bool replace);

class OutputFile {
public:
    // Prepares to write `target`: a symbolic link there is written through to the file it names, missing
    // folders are created, and named temporary files that dead earlier runs on this machine left for the same
    // output are removed. With allow_unnamed, the file is created without a name (Linux O_TMPFILE) where the
    // file system allows it, so that no death of the process can leave it behind; otherwise, or where that
    // fails, it is a hidden file beside the target. Throws ImageError naming the target.
    explicit OutputFile(const std::string &target, bool allow_unnamed = true);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // The name writers open and write (for an unnamed file, its /proc/self/fd entry).
    const std::string &path() const { return path_; }
    bool unnamed() const { return fd_ >= 0; }

    // Opens path() for writing from its start through the C library (nullptr and errno when it cannot). On Linux
    // every megabyte written is handed to the disk at once, so that the flush of Commit waits for the last of the
    // file, not for all of it: the disk writes while the picture is still being encoded.
    std::FILE *OpenStream() const;

    // Puts the complete file in place under the target's name, after flushing it to the disk, and flushes the
    // folder after, so that a crash leaves either the whole file or the old one; keeps the mode of a file it replaces. With
    // `replace` false an existing target is left alone and the commit fails (atomically: a file that appears
    // meanwhile is not replaced either). A write-protected target is refused (WriteProtection). Throws ImageError naming the target.
    void Commit(bool replace = true);

    // The hidden name of a temporary file for `target` made by this process: ".NAME.vellumbra-HOST-PID-N.tmp".
    static std::string TemporaryName(const std::string &target);

private:
    std::string target_;    // as the user named it, for messages
    std::string resolved_;  // where it lands
    std::string path_;
    int fd_ = -1;           // the unnamed file, or -1
    int slot_ = -1;         // the named file's entry in the signal handler's table
    bool committed_ = false;
};

}  // namespace vbcli
