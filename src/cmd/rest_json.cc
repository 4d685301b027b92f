#include "cmd/rest_json.h"

#include "cmd/output.h"
#include "rest/fields.h"

namespace cmd {

using nlohmann::ordered_json;

ordered_json ToJSON(const rest::Service& s) { return rest::ToJSON(s); }
ordered_json ToJSON(const rest::TenantAccess& t) { return rest::ToJSON(t); }
ordered_json ToJSON(const rest::Tenant& t) { return rest::ToJSON(t); }
ordered_json ToJSON(const rest::Pod& p) { return rest::ToJSON(p); }
ordered_json ToJSON(const rest::Event& e) { return rest::ToJSON(e); }
ordered_json ToJSON(const rest::Deployment& d) { return rest::ToJSON(d); }

// The view as the CLI shows it: the workload's environment by names only, never the registry
// password, and whether a deploy hook is set instead of its secret address.
ordered_json ToJSON(const rest::WorkloadView& v) {
  return {{"service", rest::ToJSON(v.Service)},
          {"workload",
           {{"mode", v.Workload.Mode},
            {"image", v.Workload.Image},
            {"registryUrl", v.Workload.RegistryURL},
            {"registryUser", v.Workload.RegistryUser},
            {"envNames", envKeys(v.Workload.Env)},
            {"domains", rest::ToJSON(v.Workload.Domains)}}},
          {"containers", rest::ToJSON(v.Containers)},
          {"webhook", !v.WebhookURL.empty()},
          {"publicIp", v.PublicIP},
          {"clusterHost", v.ClusterHost}};
}

}  // namespace cmd
