// The backup-policy group: scheduled volume backups.
#include "cmd/kit/verbs.h"
#include "orbelin/v1/storage.grpc.pb.h"

namespace cmd {

using namespace orbelin::v1;
using Storage = StorageService::Stub;

namespace {

// Defines the commands that manage backup policies and run one on demand. PolicyFlags ties create
// and update together: policyFlags declares the same five flags for both, create sends them all
// through setPolicy, and update lays only the given ones over the stored policy. List and get
// print the wire columns through one shared lambda, while create and update answer with policyLine
// and its four named values.
constexpr const char* kScheduleHelp = "hourly | daily | weekly | '@every <dur>'";
constexpr const char* kKeepHelp = "keep N most recent backups (0 = unlimited)";
constexpr const char* kDaysHelp = "expire backups older than N days (0 = no expiry)";

// The flags create and update share; update sends only those given over the policy's values.
struct PolicyFlags {
  // The members point at the flag values, so copying the struct into a lambda copies pointers, and
  // a read at call time sees what the user typed.
  std::string* name;
  std::string* schedule;
  int32_t* keep;
  int32_t* days;
  bool* enabled;
};

PolicyFlags policyFlags(Command& cmd, const char* enabled_help) {
  auto& f = cmd.Flags();
  // The braces fill the members by position. name and schedule share a type, as do keep and days,
  // so a swapped pair would still compile and send one flag's value as the other.
  return PolicyFlags{f.String("name", "", "policy name"),
                     f.String("schedule", "daily", kScheduleHelp), f.Int32("keep", 7, kKeepHelp),
                     f.Int32("days", 0, kDaysHelp), f.Bool("enabled", true, enabled_help)};
}

// Sends the defaults too: create with only --name nightly and --volume vol-1 asks for daily, keep
// 7, 0 days and enabled. Update must not use it, or those defaults would replace the policy's
// values.
template <typename Request>
void setPolicy(Request& r, const PolicyFlags& p) {
  r.set_name(*p.name);
  r.set_schedule(*p.schedule);
  r.set_retention_keep(*p.keep);
  r.set_retention_days(*p.days);
  r.set_enabled(*p.enabled);
}

std::string policyLine(const BackupPolicy& p, const Rows& rows) {
  return rows.kvLine(p.id(), {{"name", p.name()},
                              {"schedule", p.schedule()},
                              {"enabled", fmt::format("{}", p.enabled())},
                              {"next", timestampText(p.next_run_at())}});
}

}  // namespace

std::unique_ptr<Command> backupPolicyCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  const auto line = [](const BackupPolicy& p, const Rows& rows) {
    return rows.kvLine(p.id(), wire::BackupPolicyColumns(), p);
  };
  auto list = newCmd("list", "List backup policies");
  list->example = R"(  orbelin backup-policy list)";
  onCall(app, *list, &Storage::ListBackupPolicies, noFields<ListBackupPoliciesRequest>,
         [&app, line](const ListBackupPoliciesResponse& r, const Rows& rows) {
           printLines(app.out, rows, r.policies(), line);
         });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show a backup policy", ExactArgs(1));
  get->example = R"(  orbelin backup-policy get bp-1)";
  onCall(app, *get, &Storage::GetBackupPolicy, idFromArg<GetBackupPolicyRequest>,
         [&app, line](const BackupPolicy& p, const Rows& rows) { app.out << line(p, rows); });
  cmds.push_back(std::move(get));

  // The copies held by create and update refer to app, not to locals of this function, so they
  // still work after it returns.
  const auto print_policy = [&app](const BackupPolicy& p, const Rows& rows) {
    app.out << policyLine(p, rows);
  };

  auto create = newCmd("create", "Create a backup policy");
  create->example =
      R"(  orbelin backup-policy create --name nightly --volume vol-1 --schedule daily --keep 7)";
  {
    auto* volume = create->Flags().String("volume", "", "source volume id");
    // Update has no such flag, so the source volume is chosen here.
    create->MarkFlagRequired("volume");
    const PolicyFlags p = policyFlags(*create, "enable the schedule immediately");
    onCall(
        app, *create, &Storage::CreateBackupPolicy,
        [=](const Args&) {
          CreateBackupPolicyRequest r;
          r.set_source_volume_id(*volume);
          setPolicy(r, p);
          return r;
        },
        print_policy);
  }
  cmds.push_back(std::move(create));

  auto update = newCmd("update <id>", "Update a backup policy", ExactArgs(1));
  update->example = R"(  orbelin backup-policy update bp-1 --keep 14)";
  {
    // Read-then-write: a flag not given keeps the policy's value, not the flag's default.
    const PolicyFlags p = policyFlags(*update, "enable the schedule");
    onCall(app, *update, &Storage::UpdateBackupPolicy,
           readThenWrite<UpdateBackupPolicyRequest>(
               *update, getById(&Storage::GetBackupPolicy),
               [=](const Args&, const Given& given, UpdateBackupPolicyRequest& r) {
                 // r arrives holding the policy's values. For a weekly policy, update bp-1 --keep
                 // 14 sets only retention_keep; copying schedule unasked would turn weekly into
                 // the flag's default, daily.
                 if (given("name")) r.set_name(*p.name);
                 if (given("schedule")) r.set_schedule(*p.schedule);
                 if (given("keep")) r.set_retention_keep(*p.keep);
                 if (given("days")) r.set_retention_days(*p.days);
                 // --enabled=false counts as given, so it sets the field to false although the
                 // flag's default is true.
                 if (given("enabled")) r.set_enabled(*p.enabled);
               }),
           print_policy);
  }
  cmds.push_back(std::move(update));

  auto del = newCmd("delete <id>", "Delete a backup policy", ExactArgs(1));
  del->example = R"(  orbelin backup-policy delete bp-1 --yes)";
  onConfirm(app, *del, &Storage::DeleteBackupPolicy, idFromArg<DeleteBackupPolicyRequest>,
            [](const Args& a) { return fmt::format("deleted {}\n", a[0]); });
  // Both helpers work on *del, so they must run before the move below leaves del null.
  askFirst(app, *del, "Delete backup policy", nameOf(&Storage::GetBackupPolicy));
  cmds.push_back(std::move(del));

  auto run = newCmd("run <id>", "Trigger an on-demand backup now", ExactArgs(1));
  run->example = R"(  orbelin backup-policy run bp-1 --wait)";
  // The backup goes on as an operation after the call answers, so this uses onOperation, with a
  // help text for waiting, instead of onCall.
  onOperation(app, *run, &Storage::RunBackupPolicy, Report::WithResource,
              idFromArg<RunBackupPolicyRequest>,
              "wait for the backup snapshot operation to complete");
  cmds.push_back(std::move(run));

  return newGroup("backup-policy", "Manage scheduled volume backup policies",
                  {"backup-policies", "backup"}, std::move(cmds));
}

}  // namespace cmd
