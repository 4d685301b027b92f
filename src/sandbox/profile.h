// Pointing an orbelin profile at a running sandbox: created or updated through the orbelin
// program itself (no client code lives in the sandbox) and signed in through the sandbox's own
// sign-in page, as a person choosing a user there would.
#pragma once

#include <string>

#include "sandbox/control.h"

namespace sandbox {

// Makes the orbelin profile `profile` point at r (gRPC, REST, and under TLS dir/ca.pem) and
// signs it in as user, unless it points there already with a session. orbelin is looked for
// beside self, then on PATH. Returns what was done, as lines to print. Throws orbelin::Error
// with orbelin's own message when a step fails.
std::string PointProfile(const std::string& self, const Running& r, const std::string& dir,
                         const std::string& profile, const std::string& user);

}  // namespace sandbox
