// What the service group shares with the stacks that deploy services.
#pragma once

#include <functional>
#include <string>

#include "net/context.h"
#include "rest/client.h"
#include "text/strconv.h"

namespace cmd {

// Polls the deployment (every 3 seconds: the client's PollInterval) until it ends or ctx does.
// Returns the deployment as it succeeded. A failure is thrown; with reason_in_error its summary
// line is part of the error instead of being printed. The result lines go to say.
wire::Deployment followDeployment(const std::function<void(const std::string&)>& say,
                                  const net::Context& ctx, const rest::Client& client,
                                  const std::string& id, const std::string& deployment_id,
                                  text::Duration timeout, bool reason_in_error,
                                  const std::function<void(const wire::Deployment&)>& seen);

}  // namespace cmd
