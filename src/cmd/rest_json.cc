#include "cmd/rest_json.h"

#include "cmd/output.h"
#include "text/timefmt.h"

namespace cmd {

using nlohmann::ordered_json;

namespace {
// A time as the API writes it; null when the API gave none.
ordered_json instant(const std::optional<rest::Time>& t) {
  return t ? ordered_json(text::FormatRFC3339(*t)) : ordered_json(nullptr);
}
}  // namespace

ordered_json ToJSON(const rest::Service& s) {
  return {{"id", s.ID},         {"name", s.Name},
          {"app", s.App},       {"kind", s.Kind},
          {"region", s.Region}, {"instanceType", s.InstanceType},
          {"state", s.State},   {"hostname", s.Hostname},
          {"publicIp", s.PublicIP}};
}

ordered_json ToJSON(const rest::TenantAccess& t) {
  ordered_json apps = ordered_json::array();
  for (const auto& a : t.Apps) {
    apps.push_back(
        {{"id", a.ID}, {"name", a.Name}, {"parentId", a.ParentID}, {"tenantId", a.TenantID}});
  }
  return {{"id", t.ID}, {"name", t.Name}, {"kind", t.Kind}, {"home", t.Home}, {"apps", apps}};
}

ordered_json ToJSON(const rest::Tenant& t) {
  return {{"id", t.ID}, {"name", t.Name}, {"kind", t.Kind}, {"signupMode", t.SignupMode}};
}

ordered_json ToJSON(const rest::WorkloadView& v) {
  ordered_json domains = ordered_json::array();
  for (const auto& d : v.Workload.Domains) {
    domains.push_back({{"host", d.Host},
                       {"path", d.Path},
                       {"port", d.Port},
                       {"https", d.HTTPS},
                       {"service", d.Service}});
  }
  ordered_json containers = ordered_json::array();
  for (const auto& c : v.Containers) containers.push_back({{"name", c.Name}, {"image", c.Image}});
  const rest::ServiceRef& s = v.Service;
  return {{"service",
           {{"id", s.ID}, {"name", s.Name}, {"app", s.App}, {"tenant", s.Tenant}, {"kind", s.Kind}}},
          {"workload",
           {{"mode", v.Workload.Mode},
            {"image", v.Workload.Image},
            {"registryUrl", v.Workload.RegistryURL},
            {"registryUser", v.Workload.RegistryUser},
            {"envNames", envKeys(v.Workload.Env)},
            {"domains", domains}}},
          {"containers", containers},
          {"webhook", !v.WebhookURL.empty()},
          {"publicIp", v.PublicIP},
          {"clusterHost", v.ClusterHost}};
}

ordered_json ToJSON(const rest::Pod& p) {
  return {{"name", p.Name},         {"phase", p.Phase},     {"ready", p.Ready},
          {"restarts", p.Restarts}, {"reason", p.Reason},   {"message", p.Message},
          {"cpu", p.CPU},           {"memory", p.Memory}};
}

ordered_json ToJSON(const rest::Event& e) {
  return {{"type", e.Type},       {"reason", e.Reason}, {"object", e.Object},
          {"message", e.Message}, {"count", e.Count},   {"lastSeen", instant(e.LastSeen)}};
}

ordered_json ToJSON(const rest::Deployment& d) {
  return {{"id", d.ID},           {"role", d.Role}, {"status", d.Status},
          {"summary", d.Summary}, {"host", d.Host}, {"createdAt", instant(d.CreatedAt)}};
}

}  // namespace cmd
