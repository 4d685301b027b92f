// Requests side by side: how many a command keeps in flight, over base's workers.
#pragma once

#include <cstddef>

#include "base/parallel.h"

namespace cmd {

// How many requests a command keeps in flight at most.
inline constexpr size_t kRequestsInFlight = 8;

using orbelin::sideBySide;

}  // namespace cmd
