/*
 * Makes an output appear under its name only once it is complete, and turns SIGINT and SIGTERM
 * into a polled stop. PendingFile creates a hidden temporary file beside its target and publishes
 * it by rename on commit. The signal handler shares the fixed g_pending table with PendingFile, so
 * a second signal can delete unfinished files before exiting.
 */
#include "apps/lecli/output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace lecli {
namespace {

// Holds the first signal received. The work loops read it through interruptedBy.
volatile sig_atomic_t g_signal = 0;

// Paths the signal handler may unlink: fixed storage, since a handler may not
// allocate. A slot is live while its first byte is set.
constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;
char g_pending[kSlots][kPathMax];

// The first signal only records itself, leaving the loops to stop and unwind. A second signal
// removes every registered temporary file and exits at once with 128 + its number.
void onSignal(int sig) {
  if (g_signal == 0) {
    g_signal = sig;
    return;
  }
  for (auto& p : g_pending)
    if (p[0]) ::unlink(p);
  ::_exit(128 + sig);
}

// Returns the directory part of a path: "out/a.mp4" gives "out", "a.mp4" gives ".", and "/a.mp4"
// gives "/".
std::string dirOf(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

bool hasExtension(const std::string& path, const char* ext) {
  const size_t n = std::strlen(ext);
  // Requires at least one character before the extension that is not a slash, so ".mp4" and
  // "dir/.mp4" are false while "clip.MP4" is true.
  return path.size() > n && path[path.size() - n - 1] != '/' && strcasecmp(path.c_str() + path.size() - n, ext) == 0;
}

PendingFile::PendingFile(std::string target) : target_(std::move(target)) {
  const size_t slash = target_.find_last_of('/');
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
  // For example, target "out/clip.mp4" in process 4242 gives "out/.clip.mp4.lecli-4242.part.mp4".
  // A leading-dot name such as ".x" gets no extension.
  tmp_ = dirOf(target_) + "/." + base + ".lecli-" + std::to_string(::getpid()) + ".part" + ext;
  // O_EXCL makes creation fail if the temporary name already exists. A directory that cannot be
  // written fails here, before any work is done.
  int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + target_ + ": " + std::strerror(errno));
  ::close(fd);
  // When all 8 slots are taken or the path does not fit, slot_ stays -1. The file is then still
  // removed by the destructor, but not by a second signal.
  for (int i = 0; i < kSlots && tmp_.size() < kPathMax; ++i)
    if (!g_pending[i][0]) {
      // The first byte last: the handler never sees half a path.
      std::memcpy(g_pending[i] + 1, tmp_.c_str() + 1, tmp_.size());
      g_pending[i][0] = tmp_[0];
      slot_ = i;
      break;
    }
}

// Without a commit the temporary file is deleted. The slot is cleared in either case so the
// handler will not touch the path again.
PendingFile::~PendingFile() {
  if (!done_) ::unlink(tmp_.c_str());
  if (slot_ >= 0) g_pending[slot_][0] = 0;
}

void PendingFile::commit() {
  if (done_) return;
  // rename replaces an existing target. On failure done_ stays false, so the destructor still
  // deletes the temporary file.
  if (::rename(tmp_.c_str(), target_.c_str()) != 0)
    throw std::runtime_error("cannot write " + target_ + ": " + std::strerror(errno));
  done_ = true;
}

void installSignalHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART, system calls interrupted by the first signal resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A helper that exits early (espeak-ng) shows as a write error, not a kill.
  signal(SIGPIPE, SIG_IGN);
}

int interruptedBy() { return g_signal; }

int reportInterrupt(const std::string& output) {
  const int sig = g_signal;
  // Any signal other than SIGINT is reported as SIGTERM, since only those two are installed.
  std::fprintf(stderr, "\nlecli: interrupted by %s; %s left unwritten\n", sig == SIGINT ? "SIGINT" : "SIGTERM",
               output.empty() ? "the output" : output.c_str());
  return 128 + sig;
}

}  // namespace lecli
