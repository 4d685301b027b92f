// What the console's page shows, as the JSON its script reads: the app's resources kind by kind,
// one record, the newest operations and the faults in force. Read through the caller's access,
// as the API reads them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sandbox/core/world.h"

namespace sandbox {

// Per kind of resource of the caller's app: {kind, title, columns, rows: [{id, cells, command}]}.
nlohmann::json AppTablesJSON(World& w, const Caller& c);
// The record of a kind the page lists (or an operation), as JSON; none for another kind or an
// id not in the caller's app.
std::optional<nlohmann::json> RecordJSON(World& w, const Caller& c, const std::string& kind,
                                         const std::string& id);
// The newest operations of the caller's app, with their progress now, and the total.
nlohmann::json OperationsJSON(World& w, const Caller& c);
nlohmann::json FaultsJSON(const Faults& f);

}  // namespace sandbox
