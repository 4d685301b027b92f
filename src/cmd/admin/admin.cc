// The admin group: the operators' catalog commands, one subgroup per area.
#include "cmd/admin/admin.h"

namespace cmd {

namespace admin {

std::string* shownDraftState(command::Command& cmd) {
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

std::unique_ptr<command::Command> App::adminCmd() {
  std::vector<std::unique_ptr<command::Command>> children;
  children.push_back(adminInstanceTypeCmd());
  children.push_back(adminProviderInstanceTypeCmd());
  children.push_back(adminFamilyCmd());
  children.push_back(adminRegionCmd());
  children.push_back(adminMachineImageCmd());
  children.push_back(adminProviderMachineImageCmd());
  children.push_back(adminManualActionCmd());
  children.push_back(adminMigrateCmd());
  children.push_back(adminDrainCmd());
  children.push_back(adminMigrationsCmd());
  children.push_back(adminInventoryCmd());
  children.push_back(adminPoolPolicyCmd());
  children.push_back(adminEntitlementCmd());
  return newGroup("admin", "Operator/admin commands", {}, std::move(children));
}

}  // namespace cmd
