// rest::Client: the client of the public REST API. Its requests and records grow with the
// service commands; the app it sends is set by the --app wrapper of the command tree.
#pragma once

#include <string>

namespace rest {

class Client {
 public:
  std::string App;  // sent as X-Orbelin-App with every request when not empty
};

}  // namespace rest
