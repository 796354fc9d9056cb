// Outputs written whole or not at all, and the signals that stop a run.
#pragma once
#include <string>

namespace lecli {

// A file that appears under its name only once it is complete. Writers write
// to path(), a hidden file beside the target with the same extension (so
// format guessing sees the real one); commit() renames it over the target.
// Without a commit (a failure, an exception, an interrupt) the destructor
// removes it, and a second SIGINT/SIGTERM removes it before the process exits.
class PendingFile {
 public:
  // Creates the temporary file; throws naming `target` when its directory
  // cannot take it.
  explicit PendingFile(std::string target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::string& path() const { return tmp_; }
  const std::string& target() const { return target_; }
  void commit();  // throws naming the target

 private:
  std::string target_, tmp_;
  int slot_ = -1;
  bool done_ = false;
};

// SIGINT and SIGTERM set a flag the work loops poll; a second one removes the
// pending files and ends the process at once.
void installSignalHandlers();
// The signal that asked the run to stop, 0 while none did.
int interruptedBy();
// Prints why the run stopped and returns the exit status for it (128 + signal).
int reportInterrupt(const std::string& output);

// True when `path` ends with `ext` (".mp4"), compared without case.
bool hasExtension(const std::string& path, const char* ext);

}  // namespace lecli
