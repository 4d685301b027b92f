// Reading local files with the operating system's words in errors ("open x: no such file or
// directory"), as users see them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orbelin {

// The environment variable's value, "" when unset.
std::string Getenv(const char* name);

// The whole file, bytes unchanged, read with a bound: a file (or device, or pipe) holding more
// than limit bytes fails with too_large as the message, without reading further. With
// regular_only, anything but a regular file fails with "open <path>: not a regular file" and is
// never read (a FIFO would block, a device would never end). Throws Error "open <path>:
// <reason>" or "read <path>: <reason>".
std::string ReadFile(const std::string& path, size_t limit, const std::string& too_large,
                     bool regular_only = false);

// A file that is written in full or not at all. The constructor creates a temporary file beside
// path at once, so a path that cannot be written is known before anything else happens; Commit
// writes the data, syncs it and renames it over path (replacing a file or a symbolic link there,
// never writing through one) with the given mode. Without Commit the temporary file is removed.
// Errors name path: "open <path>: permission denied".
class AtomicFile {
 public:
  AtomicFile(std::string path, unsigned mode);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // With replace false, Commit fails ("create <path>: file exists") when path exists by then,
  // whatever it is, and leaves it as it was.
  void Commit(std::string_view data, bool replace = true);

 private:
  std::string path_;
  std::string tmp_;
  unsigned mode_;
  int fd_ = -1;
  bool done_ = false;
};

// Creates dir and its missing parents with mode; existing ones keep theirs. Throws
// "mkdir <dir>: <reason>".
void MakeDirs(const std::string& dir, unsigned mode);

// "<op> <path>: <reason>" with the reason of errno err in lower case.
class Error;
Error SystemError(const std::string& op, const std::string& path, int err);

}  // namespace orbelin
