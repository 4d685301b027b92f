/*
 * Wraps POSIX file calls so that their failures come out as Error values worded by SystemError.
 * ReadFile gathers a descriptor's bytes in memory under a size bound. AtomicFile holds a
 * descriptor and a temporary name from its constructor until Commit, and its destructor clears up
 * whatever stage was reached. Commit can succeed once, after which done_ tells the destructor to
 * leave the names alone.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

namespace orbelin {

Error SystemError(const std::string& op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  // The cast matters because tolower is undefined for a negative char.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(op + " " + path + ": " + msg);
}

void MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw SystemError("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_of('/');
  // Parents come first: "a/b/c" recurses into "a/b", then "a". A slash at position 0 stops the
  // recursion, so "/x" never asks for an empty parent.
  if (slash != std::string::npos && slash > 0) MakeDirs(dir.substr(0, slash), mode);
  // EEXIST is accepted because another process, or the recursive call for a name ending in a
  // slash, may have created the directory after the stat above.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw SystemError("mkdir", dir, errno);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string ReadFile(const std::string& path, size_t limit, const std::string& too_large,
                     bool regular_only) {
  // Non-blocking open: a FIFO without a writer must not hang us before we can look at it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) throw SystemError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (regular_only) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw SystemError("open", path, errno);
    if (!S_ISREG(st.st_mode)) throw Error("open " + path + ": not a regular file");
    // Non-blocking mode was needed for the open alone, so it is cleared once the file is known to
    // be regular.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError("read", path, errno);
    }
    if (n == 0) break;
    // Checked before appending, so data never exceeds limit: with limit 10 and 8 bytes held, 2
    // more pass and 3 throw.
    if (data.size() + static_cast<size_t>(n) > limit) throw Error(too_large);
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

AtomicFile::AtomicFile(std::string path, unsigned mode) : path_(std::move(path)), mode_(mode) {
  struct stat st;
  if (stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw SystemError("open", path_, EISDIR);
  tmp_ = path_ + ".tmp-XXXXXX";
  // mkstemp rewrites the X's in tmp_ in place, so tmp_ then holds the real name that Commit and
  // the destructor use.
  fd_ = mkstemp(tmp_.data());
  if (fd_ < 0) throw SystemError("open", path_, errno);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  if (!done_) unlink(tmp_.c_str());
}

void AtomicFile::Commit(std::string_view data, bool replace) {
  if (done_ || fd_ < 0) throw Error("write " + path_ + ": already written");
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError("write", path_, errno);
    }
    written += static_cast<size_t>(n);
  }
  // mkstemp creates the file private to its owner. Setting the mode on the descriptor gives
  // exactly mode_, whatever the umask.
  if (fchmod(fd_, mode_) != 0) throw SystemError("chmod", path_, errno);
  if (fsync(fd_) != 0) throw SystemError("sync", path_, errno);
  const int fd = fd_;
  // Cleared before close, so that a failing close cannot lead the destructor to close the same
  // number twice.
  fd_ = -1;
  if (close(fd) != 0) throw SystemError("close", path_, errno);
  if (replace) {
    if (rename(tmp_.c_str(), path_.c_str()) != 0) throw SystemError("rename", path_, errno);
  } else {
    // A hard link appears only where nothing is: a file created since the caller looked is
    // kept, and this one is left unwritten.
    if (link(tmp_.c_str(), path_.c_str()) != 0) throw SystemError("create", path_, errno);
    unlink(tmp_.c_str());
  }
  done_ = true;
  // Make the rename itself durable.
  const size_t slash = path_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path_.substr(0, slash);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

}  // namespace orbelin
