// A stack's services: section: the app services it deploys (never creates or deletes), planned
// against each one's saved compose file and deployed after the servers, followed as service
// deploy --wait follows one.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cmd/kit/app.h"
#include "stack/file.h"

namespace cmd {

struct ServiceDeploy {
  std::string id, name, app;      // as the service is
  std::string compose;            // the stack file's
  std::vector<std::string> diff;  // the changed lines: "- old", "+ new"
  // "~ service svc-web: compose changes"
  std::string Line() const;
};

// The services of f in app whose saved compose file differs from the file's. Throws with the
// file's line for a service the app does not have (a stack never creates one) or a name two
// services share.
std::vector<ServiceDeploy> planServices(App& app, const stack::File& f, const std::string& app_id);
// Deploys each (in its own app) with the file's compose file and follows it to its end; lines
// go to out. A
// failed deployment is thrown, with its reason, after the others have ended.
void deployServices(App& app, std::ostream& out, const std::vector<ServiceDeploy>& deploys);

}  // namespace cmd
