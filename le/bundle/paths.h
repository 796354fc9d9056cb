// Small POSIX path helpers of the bundle code. Strings in, strings out; no
// normalisation beyond what each call states.
#pragma once
#include <string>

namespace le {

// s without trailing '/', keeping at least one byte ("/" stays "/").
std::string rstripSlash(const std::string& s);
// What follows the last '/' of rstripSlash(s), or the whole of it.
std::string baseName(const std::string& s);
// What precedes the last '/' of rstripSlash(s): "." when there is no '/', "/"
// when the only one is the first byte.
std::string dirName(const std::string& s);
// Creates p and its missing parents with mode 0755. Another process creating
// the same directory at the same time is not an error. Returns whether p is a
// directory afterwards.
bool mkdirs(const std::string& p);
// Removes a file, a symbolic link (never what it points to) or a directory
// tree. Errors are ignored.
void rmTree(const std::string& p);
// Whether p can be opened for reading right now as a regular file or a
// directory. Never blocks: a FIFO or a device is not openable here.
bool canOpen(const std::string& p);
// Whether p, links followed, lies inside dir (links followed). A path that
// does not resolve (missing) counts as inside: opening it fails on its own.
bool within(const std::string& dir, const std::string& p);
// Whether p exists (a symbolic link counts, dangling or not).
bool exists(const std::string& p);
// Whether p is a directory (following links).
bool isDir(const std::string& p);

}  // namespace le
