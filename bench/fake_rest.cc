// A loopback REST API for the whole-process benchmark of `service list`: a user with N apps,
// each holding one service. Keep-alive on. Prints its address; serves until stdin closes, then
// prints how many requests arrived over how many connections.
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/http_server.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 200;
  nlohmann::json apps = nlohmann::json::array();
  for (int i = 0; i < n; ++i)
    apps.push_back({{"id", "a" + std::to_string(i)}, {"name", "app-" + std::to_string(i)}});
  const std::string me =
      nlohmann::json{{"id", "u1"},
                     {"tenant", "t1"},
                     {"tenants", {{{"id", "t1"}, {"name", "Acme"}, {"apps", apps}}}}}
          .dump();
  support::FakeHttpServer server([&](const support::RecordedRequest& r) {
    if (r.path == "/api/auth/me") return support::Reply{200, me};
    const std::string app = r.Header("x-orbelin-app");
    return support::Reply{
        200, R"({"services":[{"id":"s-)" + app +
                 R"(","name":"web","kind":"compose","state":"RESOURCE_STATE_RUNNING"}]})"};
  });
  server.SetKeepAlive(true);
  std::cout << server.Base() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      const auto reqs = server.Requests();
      std::set<int> ports;
      for (const auto& r : reqs) ports.insert(r.remote_port);
      std::cerr << reqs.size() << " requests over " << ports.size() << " connection(s)"
                << std::endl;
    }
  }
  return 0;
}
