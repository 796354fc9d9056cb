/*
 * Path helpers shared by the bundle code. The string functions split purely on '/', with no
 * normalisation, while the filesystem checks use stat, lstat, open and realpath. mkdirs climbs
 * with dirName and isDir and then creates downwards; rmTree uses lstat and recurses, so links are
 * removed and never followed.
 */
#include "le/bundle/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace le {

std::string rstripSlash(const std::string& s) {
  size_t n = s.size();
  while (n > 1 && s[n - 1] == '/') --n;
  return s.substr(0, n);
}

std::string baseName(const std::string& s) {
  const std::string t = rstripSlash(s);
  const size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

std::string dirName(const std::string& s) {
  const std::string t = rstripSlash(s);
  const size_t slash = t.rfind('/');
  // E.g. "a/b/" gives "a", "/a" gives "/" and "a" gives ".".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return t.substr(0, slash);
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool canOpen(const std::string& p) {
  // O_NONBLOCK makes opening a FIFO with no writer return at once instead of waiting.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool plain = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
  ::close(fd);
  return plain;
}

bool within(const std::string& dir, const std::string& p) {
  char* d = ::realpath(dir.c_str(), nullptr);
  char* q = ::realpath(p.c_str(), nullptr);
  // Starts true, so a path or directory that realpath cannot resolve counts as inside.
  bool inside = true;
  if (d && q) {
    const std::string base = d, real = q;
    // The prefix must end at a '/' boundary, so "/data/bundle2" is not inside "/data/bundle".
    inside = real.compare(0, base.size(), base) == 0 && (base == "/" || real.size() == base.size() || real[base.size()] == '/');
  }
  std::free(d);
  std::free(q);
  return inside;
}

bool mkdirs(const std::string& p) {
  // Walk up to the first ancestor that exists, then create downwards: a loop
  // rather than recursion, since member names may hold thousands of parts.
  std::vector<std::string> missing;
  std::string cur = p;
  // Stops at "", ".", "/" or the first existing directory; dirName of a bare name is ".", so
  // relative paths end there.
  while (!(cur.empty() || cur == "." || cur == "/") && !isDir(cur)) {
    missing.push_back(cur);
    const std::string up = dirName(cur);
    if (up == cur) break;
    cur = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A mkdir that fails because another process just created the directory is accepted once the
    // path is a directory.
    if (::mkdir(it->c_str(), 0755) != 0 && !isDir(*it)) return false;
  }
  return p.empty() || p == "." || p == "/" || isDir(p);
}

void rmTree(const std::string& p) {
  struct stat st;
  // lstat, so a symbolic link to a directory is unlinked rather than descended into.
  if (::lstat(p.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(p.c_str());
    return;
  }
  if (DIR* d = ::opendir(p.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Recursion goes as deep as the tree itself.
      rmTree(p + "/" + name);
    }
    ::closedir(d);
  }
  ::rmdir(p.c_str());
}

}  // namespace le
