// Reading local files with the operating system's words in errors ("open x: no such file or
// directory"), as users see them.
#pragma once

#include <string>

namespace orbelin {

// The environment variable's value, "" when unset.
std::string Getenv(const char* name);

// The whole file, bytes unchanged. Throws Error "open <path>: <reason>" or "read <path>: ...".
std::string ReadFile(const std::string& path);

// Creates dir and its missing parents with mode; existing ones keep theirs. Throws
// "mkdir <dir>: <reason>".
void MakeDirs(const std::string& dir, unsigned mode);

// "<op> <path>: <reason>" with the reason of errno err in lower case.
class Error;
Error SystemError(const std::string& op, const std::string& path, int err);

}  // namespace orbelin
