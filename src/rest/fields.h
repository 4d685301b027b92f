// Every REST record's fields as the API names them, listed once. The client's decoder reads
// them, the CLI's JSON output and the sandbox's answers write them, so a field's name is
// never spelt twice. Fields(record, visit) calls visit(name, field) in the API's order, for a
// const record too.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "rest/client.h"
#include "text/timefmt.h"

namespace rest {

// A record's name in the decoder's messages ("rest.Service"); null for anything else.
template <typename T>
inline constexpr const char* kRecordName = nullptr;
template <>
inline constexpr const char* kRecordName<AppInfo> = "AppInfo";
template <>
inline constexpr const char* kRecordName<TenantAccess> = "TenantAccess";
template <>
inline constexpr const char* kRecordName<Me> = "Me";
template <>
inline constexpr const char* kRecordName<Tenant> = "Tenant";
template <>
inline constexpr const char* kRecordName<Service> = "Service";
template <>
inline constexpr const char* kRecordName<ServiceRef> = "ServiceRef";
template <>
inline constexpr const char* kRecordName<Domain> = "Domain";
template <>
inline constexpr const char* kRecordName<Workload> = "Workload";
template <>
inline constexpr const char* kRecordName<Container> = "Container";
template <>
inline constexpr const char* kRecordName<WorkloadView> = "WorkloadView";
template <>
inline constexpr const char* kRecordName<Pod> = "Pod";
template <>
inline constexpr const char* kRecordName<Event> = "Event";
template <>
inline constexpr const char* kRecordName<Deployment> = "Deployment";

template <typename T>
concept Record = kRecordName<std::remove_const_t<T>>
!= nullptr;
// R is T, const or not.
template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

template <Is<AppInfo> R, typename V>
void Fields(R& a, V&& v) {
  v("id", a.ID), v("name", a.Name), v("parentId", a.ParentID), v("tenantId", a.TenantID);
}
template <Is<TenantAccess> R, typename V>
void Fields(R& t, V&& v) {
  v("id", t.ID), v("name", t.Name), v("kind", t.Kind), v("home", t.Home), v("apps", t.Apps);
}
template <Is<Me> R, typename V>
void Fields(R& m, V&& v) {
  v("id", m.ID), v("email", m.Email), v("tenant", m.Tenant), v("app", m.App), v("admin", m.Admin),
      v("tenants", m.Tenants);
}
template <Is<Tenant> R, typename V>
void Fields(R& t, V&& v) {
  v("id", t.ID), v("name", t.Name), v("kind", t.Kind), v("signupMode", t.SignupMode);
}
template <Is<Service> R, typename V>
void Fields(R& s, V&& v) {
  v("id", s.ID), v("name", s.Name), v("app", s.App), v("kind", s.Kind), v("region", s.Region),
      v("instanceType", s.InstanceType), v("state", s.State), v("hostname", s.Hostname),
      v("publicIp", s.PublicIP);
}
template <Is<ServiceRef> R, typename V>
void Fields(R& s, V&& v) {
  v("id", s.ID), v("name", s.Name), v("app", s.App), v("tenant", s.Tenant), v("kind", s.Kind);
}
template <Is<Domain> R, typename V>
void Fields(R& d, V&& v) {
  v("host", d.Host), v("path", d.Path), v("port", d.Port), v("https", d.HTTPS),
      v("service", d.Service);
}
// Read only: the CLI prints a workload its own way (names of the environment, never the
// registry password).
template <Is<Workload> R, typename V>
void Fields(R& w, V&& v) {
  v("mode", w.Mode), v("image", w.Image), v("registryUrl", w.RegistryURL),
      v("registryUser", w.RegistryUser), v("registryPassword", w.RegistryPassword), v("env", w.Env),
      v("compose", w.Compose), v("domains", w.Domains);
}
template <Is<Container> R, typename V>
void Fields(R& c, V&& v) {
  v("name", c.Name), v("image", c.Image);
}
template <Is<WorkloadView> R, typename V>
void Fields(R& w, V&& v) {
  v("service", w.Service), v("workload", w.Workload), v("containers", w.Containers),
      v("webhookUrl", w.WebhookURL), v("publicIp", w.PublicIP), v("clusterHost", w.ClusterHost);
}
template <Is<Pod> R, typename V>
void Fields(R& p, V&& v) {
  v("name", p.Name), v("phase", p.Phase), v("ready", p.Ready), v("restarts", p.Restarts),
      v("reason", p.Reason), v("message", p.Message), v("cpu", p.CPU), v("memory", p.Memory);
}
template <Is<Event> R, typename V>
void Fields(R& e, V&& v) {
  v("type", e.Type), v("reason", e.Reason), v("object", e.Object), v("message", e.Message),
      v("count", e.Count), v("lastSeen", e.LastSeen);
}
template <Is<Deployment> R, typename V>
void Fields(R& d, V&& v) {
  v("id", d.ID), v("role", d.Role), v("status", d.Status), v("summary", d.Summary),
      v("host", d.Host), v("createdAt", d.CreatedAt);
}

// A record as the API writes it: every field, in the API's order; a time the API gave none is
// null.
template <typename T>
nlohmann::ordered_json ToJSON(const T& value) {
  if constexpr (Record<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    Fields(value, [&out](const char* name, const auto& field) { out[name] = ToJSON(field); });
    return out;
  } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
    return value ? nlohmann::ordered_json(text::FormatRFC3339(*value))
                 : nlohmann::ordered_json(nullptr);
  } else if constexpr (requires {
                         value.begin();
                         value.end();
                       } &&
                       !std::is_same_v<T, std::string>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : value) out.push_back(ToJSON(e));
    return out;
  } else {
    return nlohmann::ordered_json(value);
  }
}

}  // namespace rest
