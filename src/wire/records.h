// The REST API's records, and each record's fields as the API names them, listed once: the
// client's decoder reads them, the CLI's JSON output and the sandbox's answers write them, so a
// field's name is never spelt twice. Neither side's code is here: the sandbox includes this
// without the HTTP client.
//
// Fields(record, visit) calls visit(name, field) in the API's order, for a const record too,
// and answers the record's name in decoding errors ("Service" for rest.Service). A new record
// is its struct and its Fields.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "text/timefmt.h"

namespace wire {

using Time = std::chrono::system_clock::time_point;

struct AppInfo {
  std::string ID, Name, ParentID, TenantID;
};
struct TenantAccess {
  std::string ID, Name, Kind;
  bool Home = false;
  std::vector<AppInfo> Apps;
};
struct Me {
  std::string ID, Email, Tenant, App;
  bool Admin = false;
  std::vector<TenantAccess> Tenants;
};
struct Tenant {
  std::string ID, Name, Kind, SignupMode;
};
struct Service {
  std::string ID, Name, App, Kind, Region, InstanceType, State, Hostname, PublicIP;
};
struct ServiceRef {
  std::string ID, Name, App, Tenant, Kind;
};
struct Domain {
  std::string Host, Path;
  int64_t Port = 0;
  bool HTTPS = false;
  std::string Service;
};
struct Workload {
  std::string Mode, Image, RegistryURL, RegistryUser;
  std::string RegistryPassword;  // memory only: never printed or stored
  std::string Env, Compose;
  std::vector<Domain> Domains;
};
struct Container {
  std::string Name, Image;
};
struct WorkloadView {
  ServiceRef Service;
  wire::Workload Workload;
  std::vector<Container> Containers;
  std::string WebhookURL, PublicIP, ClusterHost;
};
struct Pod {
  std::string Name, Phase;
  bool Ready = false;
  int64_t Restarts = 0;
  std::string Reason, Message, CPU, Memory;
};
struct Event {
  std::string Type, Reason, Object, Message;
  int64_t Count = 0;
  std::optional<Time> LastSeen;  // none: not set
};
struct Deployment {
  std::string ID, Role, Status, Summary, Host;
  std::optional<Time> CreatedAt;
};
// R is T, const or not.
template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

template <Is<AppInfo> R, typename V>
const char* Fields(R& a, V&& v) {
  v("id", a.ID), v("name", a.Name), v("parentId", a.ParentID), v("tenantId", a.TenantID);
  return "AppInfo";
}
template <Is<TenantAccess> R, typename V>
const char* Fields(R& t, V&& v) {
  v("id", t.ID), v("name", t.Name), v("kind", t.Kind), v("home", t.Home), v("apps", t.Apps);
  return "TenantAccess";
}
template <Is<Me> R, typename V>
const char* Fields(R& m, V&& v) {
  v("id", m.ID), v("email", m.Email), v("tenant", m.Tenant), v("app", m.App), v("admin", m.Admin),
      v("tenants", m.Tenants);
  return "Me";
}
template <Is<Tenant> R, typename V>
const char* Fields(R& t, V&& v) {
  v("id", t.ID), v("name", t.Name), v("kind", t.Kind), v("signupMode", t.SignupMode);
  return "Tenant";
}
template <Is<Service> R, typename V>
const char* Fields(R& s, V&& v) {
  v("id", s.ID), v("name", s.Name), v("app", s.App), v("kind", s.Kind), v("region", s.Region),
      v("instanceType", s.InstanceType), v("state", s.State), v("hostname", s.Hostname),
      v("publicIp", s.PublicIP);
  return "Service";
}
template <Is<ServiceRef> R, typename V>
const char* Fields(R& s, V&& v) {
  v("id", s.ID), v("name", s.Name), v("app", s.App), v("tenant", s.Tenant), v("kind", s.Kind);
  return "ServiceRef";
}
template <Is<Domain> R, typename V>
const char* Fields(R& d, V&& v) {
  v("host", d.Host), v("path", d.Path), v("port", d.Port), v("https", d.HTTPS),
      v("service", d.Service);
  return "Domain";
}
// Read only: the CLI prints a workload its own way (names of the environment, never the
// registry password).
template <Is<Workload> R, typename V>
const char* Fields(R& w, V&& v) {
  v("mode", w.Mode), v("image", w.Image), v("registryUrl", w.RegistryURL),
      v("registryUser", w.RegistryUser), v("registryPassword", w.RegistryPassword), v("env", w.Env),
      v("compose", w.Compose), v("domains", w.Domains);
  return "Workload";
}
template <Is<Container> R, typename V>
const char* Fields(R& c, V&& v) {
  v("name", c.Name), v("image", c.Image);
  return "Container";
}
template <Is<WorkloadView> R, typename V>
const char* Fields(R& w, V&& v) {
  v("service", w.Service), v("workload", w.Workload), v("containers", w.Containers),
      v("webhookUrl", w.WebhookURL), v("publicIp", w.PublicIP), v("clusterHost", w.ClusterHost);
  return "WorkloadView";
}
template <Is<Pod> R, typename V>
const char* Fields(R& p, V&& v) {
  v("name", p.Name), v("phase", p.Phase), v("ready", p.Ready), v("restarts", p.Restarts),
      v("reason", p.Reason), v("message", p.Message), v("cpu", p.CPU), v("memory", p.Memory);
  return "Pod";
}
template <Is<Event> R, typename V>
const char* Fields(R& e, V&& v) {
  v("type", e.Type), v("reason", e.Reason), v("object", e.Object), v("message", e.Message),
      v("count", e.Count), v("lastSeen", e.LastSeen);
  return "Event";
}
template <Is<Deployment> R, typename V>
const char* Fields(R& d, V&& v) {
  v("id", d.ID), v("role", d.Role), v("status", d.Status), v("summary", d.Summary),
      v("host", d.Host), v("createdAt", d.CreatedAt);
  return "Deployment";
}

// A type with a Fields list.
template <typename T>
concept Record = requires(T& t) {
  {
    Fields(t, [](const char*, auto&) {})
    } -> std::same_as<const char*>;
};

// A record's name, as its Fields answers it.
template <Record T>
const char* RecordName() {
  static T probe;
  return Fields(probe, [](const char*, auto&) {});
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

}  // namespace wire
