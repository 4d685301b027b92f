// The REST records as JSON under the API's own member names, for --output json. What the
// program never shows is left out: a registry password, environment values (their names are
// given instead), the compose file and the deploy hook's address (its presence is given).
#pragma once

#include <nlohmann/json.hpp>

#include "rest/client.h"

namespace cmd {

nlohmann::ordered_json ToJSON(const rest::Service& s);
nlohmann::ordered_json ToJSON(const rest::TenantAccess& t);
nlohmann::ordered_json ToJSON(const rest::Tenant& t);
nlohmann::ordered_json ToJSON(const rest::WorkloadView& v);
nlohmann::ordered_json ToJSON(const rest::Pod& p);
nlohmann::ordered_json ToJSON(const rest::Event& e);
nlohmann::ordered_json ToJSON(const rest::Deployment& d);

// A list of records as a JSON array.
template <typename T>
nlohmann::ordered_json ToJSON(const std::vector<T>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : list) out.push_back(ToJSON(item));
  return out;
}

}  // namespace cmd
