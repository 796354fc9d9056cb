// Shared by the fuzz targets over readers that take a path: one scratch file
// per process, rewritten with each input and removed at exit.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace le::fuzz {

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/le-fuzz-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    path = tmpl;
  }
  ~TempFile() { std::remove(path.c_str()); }
  void write(const uint8_t* data, size_t size) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size)) std::abort();
    std::fclose(f);
  }
};

}  // namespace le::fuzz
