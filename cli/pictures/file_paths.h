// Where a file name leads: the names that output files and the render driver's clash checks compare.
#pragma once

#include <string>

namespace vbcli {

// The name a path comes to once its existing folders are resolved: absolute, with "." and ".." and symbolic
// links of the folders that exist followed, so that two spellings of one file, existing or not, compare equal.
std::string CanonicalPath(const std::string &path);

// The file a write to `path` lands in: a symbolic link as the last component is followed (as far as it leads,
// even to a file that does not exist yet), and the folders above are resolved as far as they exist.
std::string ResolveOutputPath(const std::string &path);

}  // namespace vbcli
