// The root command: the global --app flag, the factory wrappers that apply it, and the groups.
#include "cmd/root.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/error.h"
#include "base/file.h"
#include "cliconf/config.h"
#include "cmd/kit/app.h"
#include "cmd/kit/complete.h"
#include "cmd/kit/format.h"
#include "cmd/kit/names.h"
#include "cmd/kit/verbs.h"
#include "net/http.h"
#include "text/controls.h"
#include "text/strings.h"
#include "wire/contract.h"

namespace cmd {
namespace {

constexpr const char* kAppUsage =
    "app to act in for this command (default: the one chosen with `orbelin app use`)";
constexpr const char* kProfileUsage =
    "configuration profile for this command (default: ORBELIN_PROFILE, else the one chosen with "
    "`orbelin profile use`)";

// Applies --app to API calls: the call context's x-orbelin-app becomes the flag's value.
// Reads app->app when a command runs, after the flags were parsed.
ClientFunc WrapClient(App* app, ClientFunc inner) {
  return [app, inner = std::move(inner)]() {
    ClientCall call = inner();
    if (!app->app.empty()) actIn(call, app->app);
    call.before_write = [app] { app->beforeWrite(); };
    return call;
  };
}

// Applies --app to REST requests.
RESTFunc WrapREST(App* app, RESTFunc inner) {
  return [app, inner = std::move(inner)]() {
    std::shared_ptr<rest::Client> client = inner();
    if (!app->app.empty()) client->App = app->app;
    client->BeforeWrite = [app] { app->beforeWrite(); };
    return client;
  };
}

// Where the parser's "Error:" line goes: the output, as always, unless a JSON document was
// asked for; then standard output stays empty on a failure and main's line on standard error
// is the report.
class ErrorLineStream : public std::ostream {
 public:
  ErrorLineStream(std::ostream& target, const App& app) : std::ostream(&buf_), buf_(target, app) {}

 private:
  class Buf : public std::streambuf {
   public:
    Buf(std::ostream& target, const App& app) : target_(target), app_(app) {}

   protected:
    int_type overflow(int_type ch) override {
      if (ch != traits_type::eof() && Shown()) target_.put(static_cast<char>(ch));
      return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (Shown()) target_.write(s, n);
      return n;
    }
    // Left out as well when both outputs are one terminal: main's line says it there.
    bool Shown() const { return !app_.documentRequested() && !app_.one_screen; }
    int sync() override {
      target_.flush();
      return 0;
    }

   private:
    std::ostream& target_;
    const App& app_;
  };
  Buf buf_;
};

// What the root keeps alive: the filtered writer every command prints through, the parser's
// error writer, and the App.
struct RootState {
  explicit RootState(std::ostream& out) : filtered(out), app(filtered), errors(filtered, app) {}
  ~RootState() { cliconf::UnsetProfileFlag(&profile); }
  std::string profile;  // the global --profile flag, read by cliconf when a command runs
  text::ControlFilterStream filtered;
  App app;
  ErrorLineStream errors;
};

// What to check before a write whose answer was lost is tried again: the group's list, where
// it has one, and the operations.
std::string inDoubtNote(const cli::Command& cmd) {
  std::string check;
  if (const cli::Command* group = cmd.Parent(); group != nullptr && group->Parent() != nullptr) {
    for (const auto& child : group->Commands()) {
      if (child->Name() == "list") check = "orbelin " + group->Name() + " list or ";
    }
  }
  return fmt::format(
      "note: the request may have reached the server; check with {}orbelin operation list "
      "before retrying\n",
      check);
}

// The stored session was refused (expired, revoked, or of another service): how to get a new one
// for the profile in force. A token given in ORBELIN_TOKEN is the script's to renew.
std::string signInHint(const orbelin::Error& e) {
  if (orbelinsdk::StatusCodeOf(e) != grpc::StatusCode::UNAUTHENTICATED ||
      !orbelin::Getenv("ORBELIN_TOKEN").empty()) {
    return "";
  }
  return "the session was refused; sign in again with: " + cliconf::SignInCommand();
}

bool jsonErrors(const App& app) {
  const std::string name = !app.output.empty() ? app.output : orbelin::Getenv("ORBELIN_OUTPUT");
  return name == jsonOutput().name();
}

// The HTTP status a gRPC code stands for, as gateways map them.
int httpStatus(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return 200;
    case grpc::StatusCode::CANCELLED:
      return 499;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
      return 400;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return 504;
    case grpc::StatusCode::NOT_FOUND:
      return 404;
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::ABORTED:
      return 409;
    case grpc::StatusCode::PERMISSION_DENIED:
      return 403;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return 429;
    case grpc::StatusCode::UNIMPLEMENTED:
      return 501;
    case grpc::StatusCode::UNAVAILABLE:
      return 503;
    case grpc::StatusCode::UNAUTHENTICATED:
      return 401;
    default:
      return 500;
  }
}

}  // namespace

bool JSONErrors(cli::Command& root) { return jsonErrors(AppOf(root)); }

void Finish(std::unique_ptr<cli::Command> root) {
  AppOf(*root).filtered.reset();
  static cli::Command* const kept = root.release();
  (void)kept;
}

std::string ErrorObject(const std::exception& e) {
  const auto* error = dynamic_cast<const orbelin::Error*>(&e);
  std::optional<grpc::StatusCode> code;
  if (error != nullptr) code = orbelinsdk::StatusCodeOf(*error);
  const bool unavailable = code.has_value() && *code == grpc::StatusCode::UNAVAILABLE;
  const bool in_doubt = error != nullptr && orbelin::Is(*error, net::ErrInDoubt());
  std::string hint;
  if (error != nullptr) hint = signInHint(*error);
  if (in_doubt) {
    hint =
        "the request may have reached the server; check with orbelin operation list before "
        "retrying";
  }
  nlohmann::ordered_json body = {
      {"code", code ? wire::CodeName(*code) : "Unknown"},
      {"message", text::EscapeControls(e.what())},
      {"status", code ? httpStatus(*code) : 0},
      {"request_id", error != nullptr ? error->RequestID() : ""},
      {"in_doubt", in_doubt},
      // What the retry policy retries: a read refused as Unavailable (a write may be done).
      {"retryable", unavailable && !in_doubt},
      {"hint", hint},
  };
  return nlohmann::ordered_json{{"error", body}}.dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace) +
         "\n";
}

// The groups' builders, each defined in its group's file under src/cmd/.
using Builder = std::unique_ptr<cli::Command> (*)(App&);
std::unique_ptr<cli::Command> loginCmd(App&), logoutCmd(App&), tokenCmd(App&), instanceCmd(App&),
    imageCmd(App&), volumeCmd(App&), snapshotCmd(App&), backupPolicyCmd(App&), sshKeyCmd(App&),
    firewallCmd(App&), floatingIPCmd(App&), operationCmd(App&), catalogCmd(App&), adminCmd(App&),
    appCmd(App&), tenantCmd(App&), serviceCmd(App&), apiCmd(App&), profileCmd(App&),
    statusCmd(App&), stackCmd(App&);

App& AppOf(cli::Command& root) { return static_cast<RootState*>(root.keep_alive.get())->app; }

namespace {

// The tree, or (words given) the root with the groups up to the one the words name, the rest
// being of no use to the command (a tenth of a short call's time). Words that name no group
// (help, completion, a mistake) build every group.
std::unique_ptr<cli::Command> newTree(std::ostream& out, ClientFunc newClient, RESTFunc newREST,
                                      const std::vector<std::string>* words) {
  // Names, messages and logs from servers reach the terminal through a filter that shows
  // control characters escaped; ordinary text passes unchanged.
  auto state = std::make_shared<RootState>(out);
  App* app = &state->app;
  // Completion uses given factories as they are (tests), else the stored session only.
  app->quick_rest = WrapREST(app, newREST ? newREST : RESTFunc(RESTStored));
  app->quick_client = WrapClient(app, newClient ? newClient : ClientFunc(DialStored));
  app->rest = WrapREST(app, newREST ? std::move(newREST) : RESTFunc(RESTFromConfig));
  app->client = WrapClient(app, newClient ? std::move(newClient) : ClientFunc(DialFromConfig));

  auto root = std::make_unique<cli::Command>("orbelin", "Provider-agnostic cloud orbelin CLI");
  root->SetOut(&app->out);
  root->SetErr(&state->errors);
  root->PersistentFlags().StringVar(&app->app, "app", kAppUsage);
  root->PersistentFlags().Lookup("app")->value_name = "id";
  root->PersistentFlags().StringVar(&state->profile, "profile", kProfileUsage);
  root->PersistentFlags().Lookup("profile")->value_name = "name";
  root->PersistentFlags().Lookup("profile")->complete = [](const std::string&) {
    return cliconf::Profiles();
  };
  cliconf::SetProfileFlag(&state->profile);
  root->PersistentFlags().StringVar(&app->output, "output", "output format: " + outputFormatList());
  root->PersistentFlags().Lookup("output")->shorthand = "o";
  root->PersistentFlags().Lookup("output")->value_name = "format";
  root->PersistentFlags().Lookup("output")->complete = [](const std::string&) {
    std::vector<std::string> names;
    for (const Output* f : outputFormats()) names.push_back(f->name());
    return names;
  };
  root->PersistentFlags().StringVar(
      &app->jq, "jq",
      "filter the JSON output with a jq program; strings print raw (implies -o json)");
  root->PersistentFlags().Lookup("jq")->value_name = "program";
  bool* debug = root->PersistentFlags().Bool(
      "debug", false, "trace every request on standard error, secrets hidden (ORBELIN_DEBUG=1)");
  root->keep_alive = state;

  // Every top-level group in help order: its builder, and the ids its commands take as their
  // first argument (completed from the API). A new group is its file and one row here.
  struct Row {
    Builder build;
    std::optional<Ids> ids;
  };
  const Row rows[] = {
      {loginCmd, {}},
      {logoutCmd, {}},
      {tokenCmd, {}},
      {instanceCmd, Ids::Instance},
      {imageCmd, Ids::Image},
      {volumeCmd, Ids::Volume},
      {snapshotCmd, Ids::Snapshot},
      {backupPolicyCmd, Ids::BackupPolicy},
      {sshKeyCmd, Ids::SshKey},
      {firewallCmd, Ids::Firewall},
      {floatingIPCmd, Ids::FloatingIp},
      {stackCmd, {}},
      {operationCmd, Ids::Operation},
      {catalogCmd, {}},
      {adminCmd, {}},  // operators' ids name catalog rows, not resources
      {appCmd, Ids::App},
      {tenantCmd, Ids::Tenant},
      {serviceCmd, Ids::Service},
      {apiCmd, {}},
      {profileCmd, {}},
      {statusCmd, {}},
  };
  std::map<const cli::Command*, Ids> ids;
  for (const Row& row : rows) {
    cli::Command* group = root->AddCommand(row.build(*app));
    if (row.ids) ids[group] = *row.ids;
    if (words == nullptr) continue;
    // Found as the command line will be (the root's flags and their values passed over).
    try {
      if (root->Find(*words).first != root.get()) break;
    } catch (const orbelin::Error&) {
      // A word that names no group built yet.
    }
  }
  addCompletions(*app, *root, ids);
  acceptNames(*app, *root, ids);

  std::vector<cli::Command*> todo = {root.get()};
  while (!todo.empty()) {
    cli::Command* c = todo.back();
    todo.pop_back();
    for (const auto& child : c->Commands()) todo.push_back(child.get());
    if (!c->Runnable()) continue;
    c->run = [app, debug, run = std::move(c->run)](cli::Command& self, const Args& args) {
      // A write that may have been carried out though its answer was lost: a script that
      // simply tries again could make a second one.
      if (*debug || !orbelin::Getenv("ORBELIN_DEBUG").empty()) net::SetTrace(1);
      app->running = &self;
      app->running_args = args;
      app->format_asked = false;
      app->write_confirmed = false;
      try {
        run(self, args);
      } catch (const orbelin::Error& e) {
        if (orbelin::Is(e, net::ErrInDoubt())) *app->err << inDoubtNote(self);
        // The stored session was refused (expired, revoked, or of another service): how to
        // get a new one for the profile in force. A token given in ORBELIN_TOKEN is the
        // script's to renew.
        if (orbelinsdk::StatusCodeOf(e) == grpc::StatusCode::UNAUTHENTICATED &&
            orbelin::Getenv("ORBELIN_TOKEN").empty()) {
          *app->err << "the session was refused; sign in again with: " << cliconf::SignInCommand()
                    << "\n";
        }
        throw;
      }
    };
  }
  return root;
}

}  // namespace

std::unique_ptr<cli::Command> NewRootWithREST(std::ostream& out, ClientFunc newClient,
                                              RESTFunc newREST) {
  return newTree(out, std::move(newClient), std::move(newREST), nullptr);
}

std::unique_ptr<cli::Command> NewRoot(std::ostream& out, const std::vector<std::string>& words,
                                      bool progress, bool ask, bool one_screen, bool pretty_json) {
  auto root = newTree(out, nullptr, nullptr, &words);
  App& app = AppOf(*root);
  app.progress = progress;
  app.ask = ask;
  app.one_screen = one_screen;
  app.pretty_json = pretty_json;
  return root;
}

}  // namespace cmd
