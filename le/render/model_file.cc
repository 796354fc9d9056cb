/*
 * Reads a whole regular file into memory with POSIX calls, sized from fstat. It throws when the
 * path cannot be opened or is not a regular file, and when fewer bytes arrive than fstat reported.
 */
#include "le/render/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace le {

std::vector<uint8_t> readModelFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Directories, devices and pipes are refused here, since their st_size cannot be used as a
  // content length.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("Renderer: cannot open " + path);
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A read interrupted by a signal is retried instead of being treated as a failure.
    if (r < 0 && errno == EINTR) continue;
    // End of file before st_size bytes, or a read error, stops the loop; the size check below
    // turns either case into an exception.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != bytes.size()) throw std::runtime_error("Renderer: short read on " + path);
  return bytes;
}

}  // namespace le
