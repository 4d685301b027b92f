// The program's version, the commit it was built from and the build date, from the build.
#pragma once

#include <string>

namespace orbelin {

extern const char* const kVersion;    // "0.1.0", from project() in CMakeLists.txt
extern const char* const kCommit;     // short commit id, "-dirty" with local changes, or "unknown"
extern const char* const kBuildDate;  // "YYYY-MM-DD", UTC

// "orbelin 0.1.0 (abc123def456, 2027-01-02)\n": what --version prints, program named.
inline std::string VersionLine(const std::string& program) {
  return program + " " + kVersion + " (" + kCommit + ", " + kBuildDate + ")\n";
}

}  // namespace orbelin
