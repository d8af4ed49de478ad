// Names of unfinished files that a signal ending the program removes on its way out.
#pragma once

#include <string>

namespace vbcli {

// Records a file being written under its own name; returns a slot for ReleaseUnfinished, or -1 when the table
// is full (the file is then left to the next run's clean-up).
int RegisterUnfinished(const std::string &path);
void ReleaseUnfinished(int slot);

// Makes a signal that ends the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, ...) remove the named temporary files
// being written before it does; a signal ignored when the program started stays ignored.
void RemoveUnfinishedFilesOnInterrupt();

// The signals whose default action ends the program, handled only if they were not ignored when it started.
// Exposed for the tests.
const int *TerminatingSignals(int *count);

}  // namespace vbcli
