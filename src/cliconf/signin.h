// Browser sign-in: the authorisation-code flow with PKCE through the system browser and a
// one-shot loopback HTTP server that receives the provider's redirect.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "cliconf/config.h"
#include "net/context.h"

namespace cliconf {

// Opens a URL in a browser; its failure is not the sign-in's.
using BrowserOpener = std::function<void(const std::string& url)>;

// Prints the sign-in address to status, opens it with open_browser when given, waits for the
// callback until ctx ends ("sign-in timed out"), and exchanges the code. The loopback server
// listens on 127.0.0.1 only and is closed on every way out; a slow or flooding client cannot
// hold the sign-in past ctx's deadline.
Session SignIn(const net::Context& ctx, const std::string& rest_endpoint,
               const BrowserOpener& open_browser, std::ostream& status);

// The page the browser shows after the redirect.
std::string callbackPage(const std::string& message);

}  // namespace cliconf
