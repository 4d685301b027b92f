// The REST API's calls, one row each: its method and path, written once for the client that
// builds its requests from them and the sandbox that binds its handlers to them. "{}" stands
// for an id in the path.
#pragma once

#include <initializer_list>
#include <string>

namespace wire {

struct RESTCall {
  const char* method;
  const char* path;  // "/api/paas/{}/logs"
};

inline constexpr RESTCall kMe{"GET", "/api/auth/me"};
inline constexpr RESTCall kRenameTenant{"PATCH", "/api/tenants/{}"};
inline constexpr RESTCall kListServices{"GET", "/v1/paas"};
inline constexpr RESTCall kGetWorkload{"GET", "/api/paas/{}/workload"};
inline constexpr RESTCall kListPods{"GET", "/api/paas/{}/pods"};
inline constexpr RESTCall kListEvents{"GET", "/api/paas/{}/events"};
inline constexpr RESTCall kGetLogs{"GET", "/api/paas/{}/logs"};
inline constexpr RESTCall kListDeployments{"GET", "/api/paas/{}/deployments"};
inline constexpr RESTCall kGetDeployment{"GET", "/api/paas/{}/deployments/{}"};
inline constexpr RESTCall kDeploy{"POST", "/api/paas/{}/deploy"};
inline constexpr RESTCall kRenameService{"PATCH", "/api/paas/{}"};
// Where a service's repository posts to deploy it: the address a workload view names as its
// webhook (the CLI shows it, nothing here calls it).
inline constexpr RESTCall kServiceHook{"POST", "/api/paas/{}/hook"};

// The call's path with ids in place of its "{}", each escaped as one path segment. Throws
// std::invalid_argument when the count differs.
std::string Path(const RESTCall& call, std::initializer_list<std::string> ids = {});
// The regular expression a server matches the call's paths with: each "{}" a capture of one
// segment, the rest literal.
std::string Pattern(const RESTCall& call);

}  // namespace wire
