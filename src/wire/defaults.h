// What an instance is made of when its creator names nothing else: the defaults of
// `instance create` and of a stack file's instances alike.
#pragma once

namespace wire {

inline constexpr const char* kDefaultInstanceType = "c1.small";
inline constexpr const char* kDefaultImage = "alpine-3.20";
inline constexpr const char* kDefaultRegion = "local";

}  // namespace wire
