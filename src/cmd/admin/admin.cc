// The admin group: the operators' catalog commands, one subgroup per area.
#include "cmd/admin/admin.h"

namespace cmd {

namespace admin {

std::string* shownDraftState(cli::Command& cmd) {
  std::string* state =
      cmd.Flags().String("state", "draft", "ignored on create; the server stores draft");
  state->clear();
  return state;
}

std::string join(const google::protobuf::RepeatedPtrField<std::string>& texts,
                 std::string_view sep) {
  std::string out;
  for (int i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts.Get(i);
  }
  return out;
}

}  // namespace admin

// The subgroups' builders, each defined in its file under src/cmd/admin/.
using Builder = std::unique_ptr<cli::Command> (*)(App&);
std::unique_ptr<cli::Command> adminInstanceTypeCmd(App&), adminProviderInstanceTypeCmd(App&),
    adminFamilyCmd(App&), adminRegionCmd(App&), adminMachineImageCmd(App&),
    adminProviderMachineImageCmd(App&), adminManualActionCmd(App&), adminMigrateCmd(App&),
    adminDrainCmd(App&), adminMigrationsCmd(App&), adminInventoryCmd(App&),
    adminPoolPolicyCmd(App&), adminEntitlementCmd(App&);

std::unique_ptr<cli::Command> adminCmd(App& app) {
  // In help order; a new subgroup is its file and one entry here.
  const Builder subgroups[] = {
      adminInstanceTypeCmd, adminProviderInstanceTypeCmd, adminFamilyCmd,       adminRegionCmd,
      adminMachineImageCmd, adminProviderMachineImageCmd, adminManualActionCmd, adminMigrateCmd,
      adminDrainCmd,        adminMigrationsCmd,           adminInventoryCmd,    adminPoolPolicyCmd,
      adminEntitlementCmd,
  };
  std::vector<std::unique_ptr<cli::Command>> children;
  for (Builder build : subgroups) children.push_back(build(app));
  return newGroup("admin", "Operator/admin commands", {}, std::move(children));
}

}  // namespace cmd
