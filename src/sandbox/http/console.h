// The sandbox's console: one page at /console that shows what the signed-in user may open (the
// tenant's apps, their resources and operations), the request log and the faults in force,
// signed in through the sandbox's own identity service.
#pragma once

#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sandbox {

class World;

class Console {
 public:
  virtual ~Console() = default;
  // Whether a path is the console's.
  static bool Serves(const std::string& path);
  // Runs before a console request's body is read: a change needs a session and its
  // anti-forgery token, and the console's own reads stay out of the request log. True when it
  // answered the request itself.
  virtual bool BeforeBody(const httplib::Request& req, httplib::Response& res) = 0;
};

// Adds the console's routes to http, serving from w. The console outlives http's serving.
std::unique_ptr<Console> NewConsole(World& w, httplib::Server& http);

}  // namespace sandbox
