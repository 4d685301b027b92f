/*
 * Builds the command tree of orbelin-sandbox and turns each command's flags into calls on the
 * server, state and profile functions. NewRoot assembles the tree; parsing fills the flags later,
 * and the run lambdas read them through pointers they captured while the tree was built. The data
 * folder is what the commands share: serve and start put a server on it, and the others find that
 * server or its state through the folder. The serve flags make a round trip: AddServeFlags
 * registers them, ServeOptions reads and checks them, and GivenServeFlags writes them out again as
 * arguments for a background server. Errors leave the commands as exceptions.
 */
#include "sandbox/commands.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/version.h"
#include "cli/docs.h"
#include "sandbox/control.h"
#include "sandbox/http/routes.h"
#include "sandbox/profile.h"
#include "sandbox/server.h"
#include "sandbox/state.h"
#include "text/controls.h"
#include "text/strconv.h"
#include "text/strings.h"

namespace sandbox {
namespace {

using cli::Command;
using cli::Flag;
using Args = std::vector<std::string>;

// Without HOME the result is ./.orbelin-sandbox, which depends on the current directory until
// Absolute is applied to it.
std::string DefaultData() {
  const std::string home = orbelin::Getenv("HOME");
  return (home.empty() ? std::string(".") : home) + "/.orbelin-sandbox";
}

// dir as an absolute path (the server and the exports must not depend on where they ran).
std::string Absolute(const std::string& dir) {
  // An absolute path is returned as it stands. Otherwise the current directory is put in front:
  // data, run from /work, gives /work/data. Nothing is normalised, so dots and links in the path
  // stay.
  if (!dir.empty() && dir[0] == '/') return dir;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) throw orbelin::SystemError("getcwd", ".", errno);
  return std::string(here) + "/" + dir;
}

// The --data flag a command for dir needs: none for the default folder.
std::string DataFlag(const std::string& dir) {
  // The comparison is of plain text, so dir must already have gone through Absolute. Another
  // spelling of the default folder, say with a slash at the end, only gets a flag it could do
  // without.
  return dir == Absolute(DefaultData()) ? "" : " --data " + dir;
}

// This program, to start its server from.
std::string Self() {
  char path[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length n. Asking
  // the kernel, not argv, gives the program's path even when it was started by bare name through
  // PATH.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw orbelin::SystemError("readlink", "/proc/self/exe", errno);
  return std::string(path, static_cast<size_t>(n));
}

// The data folder every command takes (--data, persistent on the root).
std::string DataDir(Command& cmd) {
  // The flag is registered with an empty default, so an empty value means "not given" and HOME is
  // looked up only when a command runs. The lookup relies on the root having declared --data as
  // persistent.
  const std::string given = cmd.FindFlag("data")->value->String();
  return given.empty() ? DefaultData() : given;
}

// The flags of a serving sandbox, on serve, start and the root (which serves when given no
// command). Read back into Options after parsing.
constexpr const char* kServeFlags[] = {
    "grpc",    "http",      "token-lifetime", "operation-duration", "refresh-reuse-interval",
    "latency", "fail-rate", "fail",           "page-size",          "tls"};

// The names here and in kServeFlags must stay the same set: a flag added only here would work for
// serve, but start would not pass it on to the background server.
void AddServeFlags(Command& cmd) {
  auto& f = cmd.Flags();
  f.String("grpc", "127.0.0.1:9090",
           "gRPC `address` to serve on (port 0: the system chooses once, and it is kept)");
  f.String("http", "127.0.0.1:8080",
           "HTTP `address` of the REST API, the identity service and the console");
  f.Duration("token-lifetime", std::chrono::hours(1), "how long an access token lives");
  f.Duration("operation-duration", std::chrono::seconds(2), "how long an operation takes");
  f.Duration("refresh-reuse-interval", std::chrono::seconds(30),
             "how long a rotated refresh token may come back and still get a successor");
  f.Duration("latency", text::Duration(0), "a delay before every answer");
  f.Float64("fail-rate", 0, "the share of calls answered with Unavailable (HTTP 503)");
  f.StringArray("fail", {},
                "make one procedure or path always fail: StorageService/ListVolumes=UNAVAILABLE "
                "or /v1/paas=503 (repeatable)");
  f.Int32("page-size", 50, "items in a list page when the request names no size (at most 1000)");
  f.Bool("tls", false,
         "serve gRPC over TLS and HTTPS with a certificate of the sandbox's own authority "
         "(DIR/ca.pem)");
}

template <typename D>
D As(Flag* flag) {
  // duration_cast drops the fraction toward zero, so the unit D decides what survives: 1500ms read
  // as seconds is 1, and 500ms is 0.
  return std::chrono::duration_cast<D>(text::ParseDuration(flag->value->String()));
}

// Reads the parsed flags of serve, start or the root, so it may only be called on a command that
// went through AddServeFlags. It throws on the first value out of range, before any server is
// started.
Options ServeOptions(Command& cmd) {
  Options opts;
  opts.data_dir = DataDir(cmd);
  Flag* grpc = cmd.FindFlag("grpc");
  Flag* http = cmd.FindFlag("http");
  opts.grpc_address = grpc->value->String();
  opts.http_address = http->value->String();
  // Whether an address was typed is recorded apart from its text. Only so can a default be told
  // from the same address given on purpose, which matters because a restart without addresses goes
  // back to the folder's earlier ones.
  opts.grpc_given = grpc->changed;
  opts.http_given = http->changed;
  opts.tls = cmd.FindFlag("tls")->value->String() == "true";
  Flag* lifetime = cmd.FindFlag("token-lifetime");
  opts.token_lifetime = As<std::chrono::seconds>(lifetime);
  // A server's tokens must live; `token` may still make an expired one, for tests.
  if (opts.token_lifetime.count() <= 0) {
    // The check follows the conversion to whole seconds, so 500ms is refused as well: it has
    // become 0 by then.
    throw orbelin::Error("--token-lifetime " + lifetime->value->String() +
                         ": a lifetime of at least one second");
  }
  opts.operation_duration = As<std::chrono::milliseconds>(cmd.FindFlag("operation-duration"));
  // Zero, a negative value or a fraction of a millisecond is raised to 1 ms here, not refused as a
  // token lifetime would be.
  if (opts.operation_duration.count() <= 0) opts.operation_duration = std::chrono::milliseconds(1);
  opts.refresh_reuse_interval = As<std::chrono::seconds>(cmd.FindFlag("refresh-reuse-interval"));
  Flag* latency = cmd.FindFlag("latency");
  // The value goes along both parsed and as the user wrote it; the fail rate below is passed the
  // same way.
  SetLatency(opts.faults, As<std::chrono::milliseconds>(latency), latency->value->String());
  Flag* rate = cmd.FindFlag("fail-rate");
  SetFailRate(opts.faults, text::ParseFloat(rate->value->String()), rate->value->String());
  for (const std::string* fault : cmd.FindFlag("fail")->value->Texts())
    AddFault(opts.faults, *fault);
  // Parsed as 64 bits and checked against the range first, so the narrowing to int further down
  // cannot change the number.
  const int64_t size = text::ParseInt(cmd.FindFlag("page-size")->value->String(), 64);
  if (size < 1 || size > kMaxPageSize) {
    throw orbelin::Error(fmt::format("--page-size {}: a number from 1 to {}", size, kMaxPageSize));
  }
  opts.page_size = static_cast<int>(size);
  return opts;
}

// The serve flags given to start, as the detached serve is given them.
Args GivenServeFlags(Command& cmd) {
  // Flags left at their defaults are skipped. Passing them on would make the default addresses
  // look typed, and the server would no longer return to the ones the folder used before.
  Args args;
  for (const char* name : kServeFlags) {
    Flag* f = cmd.FindFlag(name);
    if (!f->changed) continue;
    if (!f->no_value.empty()) {
      // A flag with a no_value text may stand alone, so its value has to be joined with an equals
      // sign. As a separate word, the true of --tls true would be taken for a positional argument,
      // which serve refuses.
      args.push_back(std::string("--") + name + "=" + f->value->String());
    } else if (auto texts = f->value->Texts(); name == std::string("fail")) {
      // One --fail is written for each value, so two faults become four arguments and each value
      // arrives whole, whatever characters it holds.
      for (const std::string* t : texts) {
        args.push_back("--fail");
        args.push_back(*t);
      }
    } else {
      // The remaining flags need a value, so name and value go as two arguments: --latency, then
      // 200ms.
      args.insert(args.end(), {std::string("--") + name, f->value->String()});
    }
  }
  return args;
}

// Shared by serve and the root, which is why both must carry the full set of serve flags.
void Serving(Command& cmd, const Args&) { Serve(ServeOptions(cmd)); }

std::unique_ptr<Command> serveCmd() {
  auto cmd = std::make_unique<Command>("serve", "Serve in the foreground until SIGINT or SIGTERM");
  cmd->long_help =
      "Serves the whole gRPC API, the REST API, the identity service and the console until\n"
      "SIGINT or SIGTERM. State lives in the data folder and survives restarts; a restart\n"
      "without addresses serves where the folder's sandbox served before.\n"
      "Faults on demand: --latency delays every answer, --fail-rate answers that share of\n"
      "calls with Unavailable, --fail makes one procedure or path always fail.";
  cmd->example =
      "  orbelin-sandbox serve --grpc 127.0.0.1:0 --http 127.0.0.1:0 --operation-duration 100ms";
  cmd->args = cli::NoArgs();
  AddServeFlags(*cmd);
  cmd->run = Serving;
  return cmd;
}

std::unique_ptr<Command> startCmd() {
  auto cmd = std::make_unique<Command>("start",
                                       "Serve in the background and return once both ports answer");
  cmd->long_help =
      "Runs serve with the given flags in the background (its output appended to\n"
      "DIR/sandbox.log), returns once both ports accept connections and prints the addresses.\n"
      "When a sandbox already serves the folder it says so and starts nothing.\n"
      "--profile creates or updates the orbelin profile of that name to point at this sandbox\n"
      "and signs it in as --user, through the orbelin that lies beside this program (or on\n"
      "PATH); a profile that points here already is left as it is.\n"
      "--state starts from a state written by state export.";
  cmd->example =
      "  orbelin-sandbox start --profile dev\n"
      "  orbelin --profile dev instance list";
  cmd->args = cli::NoArgs();
  AddServeFlags(*cmd);
  // These calls return pointers to where parsing will store the values. The lambda below copies
  // the pointers, not the texts, and so sees what the user gave although it is created before
  // parsing.
  auto* profile = cmd->Flags().String(
      "profile", "", "create or update this orbelin `profile` to point here, signed in");
  auto* user = cmd->Flags().String("user", kDemoUser, "the user --profile signs in as");
  auto* state = cmd->Flags().String("state", "", "start from this exported state `file`");
  cmd->run = [=](Command& self, const Args&) {
    // Only data_dir is used from the result, but building it checks all the serve flags. A bad
    // value thus fails here, in front of the user, and not in the background server's log.
    const Options opts = ServeOptions(self);
    const std::string dir = Absolute(opts.data_dir);
    std::ostream& out = self.Out();
    if (!state->empty()) {
      // Comes before Start so that a new server begins with the imported state. If a sandbox
      // already serves the folder, its state is replaced and Start then reports it as running.
      ImportState(dir, *state);
      out << "state read from " << *state << "\n";
    }
    bool already = false;
    // The folder is passed to Start on its own because GivenServeFlags leaves --data out.
    const Running r = Start(Self(), dir, GivenServeFlags(self), &already);
    out << fmt::format("{} on gRPC {} and HTTP {} (pid {}; data and log in {})\n",
                       already ? "the sandbox runs already" : "the sandbox runs", r.grpc, r.http,
                       r.pid, dir);
    // Asks the sandbox that runs, not the --tls given to this command: when one was running
    // already, its own setting is what counts.
    if (r.tls) {
      out << fmt::format(
          "its certificates are signed by {0}/ca.pem; to trust it (docs/sandbox.md):\n"
          "  orbelin:  ORBELIN_CA_FILE={0}/ca.pem, or --ca-file (start --profile gives it)\n"
          "  Chromium: certutil -d sql:$HOME/.pki/nssdb -A -t C,, -n orbelin-sandbox -i "
          "{0}/ca.pem\n"
          "  system:   sudo cp {0}/ca.pem /usr/local/share/ca-certificates/orbelin-sandbox.crt "
          "&& sudo update-ca-certificates\n",
          dir);
    }
    if (profile->empty()) {
      // Without --profile nothing is signed in and --user has no effect, so the user gets the line
      // that sets up the shell instead. DataFlag adds --data only for a folder other than the
      // default.
      out << fmt::format("point orbelin at it with: eval \"$(orbelin-sandbox env --token{})\"\n",
                         DataFlag(dir));
      return;
    }
    // Reached only after Start has returned, so the profile is pointed at the addresses really in
    // use, even where port 0 was asked for.
    out << PointProfile(Self(), r, dir, *profile, *user);
  };
  return cmd;
}

std::unique_ptr<Command> stopCmd() {
  auto cmd = std::make_unique<Command>(
      "stop", "Stop the sandbox of the folder and wait until it has ended");
  cmd->long_help =
      "Stops the sandbox that serves the data folder and waits until it has ended. Only the\n"
      "process that holds the folder's lock is signalled. With nothing running it says so.";
  cmd->args = cli::NoArgs();
  cmd->run = [](Command& self, const Args&) {
    const std::string dir = DataDir(self);
    // Finding nothing to stop is a notice on the error stream, not an exception, so a clean-up
    // script may run stop twice without failing.
    if (!Stop(dir)) self.Err() << "orbelin-sandbox: no sandbox serves " << dir << "\n";
  };
  return cmd;
}

std::unique_ptr<Command> statusCmd() {
  auto cmd = std::make_unique<Command>(
      "status", "Whether a sandbox serves the folder, where and since when (exit 3: none)");
  cmd->args = cli::NoArgs();
  cmd->run = [](Command& self, const Args&) {
    const std::string dir = DataDir(self);
    std::ostream& out = self.Out();
    // There are three outcomes: no sandbox, which ends with status 3; one without an HTTP address
    // yet, shown as starting; and one that serves. The last two return normally.
    const auto r = RunningOn(dir);
    if (!r) {
      out << "not running (data in " << dir << ")\n";
      // Flushed before the throw, so that the line is out before the exception carries the exit
      // status up.
      out.flush();
      throw orbelin::ExitStatus(3, "");
    }
    if (r->http.empty()) {
      out << fmt::format("starting (pid {}; data in {})\n", r->pid, dir);
      return;
    }
    // The addresses file is the folder's: shown as text, never as terminal controls.
    const auto shown = [](const std::string& v) {
      // Line breaks are escaped as well, so a value from the file cannot add a line of its own to
      // the listing.
      return text::EscapeControls(text::EscapeLineBreaks(v));
    };
    out << fmt::format("running since {} (pid {})\ngRPC  {}\nHTTP  {}\ndata  {}\n",
                       shown(r->started), r->pid, shown(r->grpc), shown(r->http), shown(dir));
  };
  return cmd;
}

std::unique_ptr<Command> envCmd() {
  auto cmd = std::make_unique<Command>(
      "env", "Print the exports that point orbelin at the running sandbox");
  cmd->long_help =
      "Prints the shell lines that point orbelin at the running sandbox, for eval:\n"
      "ORBELIN_GRPC and ORBELIN_REST, ORBELIN_CA_FILE under --tls, and with --token a fresh\n"
      "ORBELIN_TOKEN of --user.";
  cmd->example = "  eval \"$(orbelin-sandbox env --token)\"";
  cmd->args = cli::NoArgs();
  auto* token = cmd->Flags().Bool("token", false, "add a fresh access token of --user");
  auto* user = cmd->Flags().String("user", kDemoUser, "the user --token is for");
  cmd->run = [=](Command& self, const Args&) {
    const std::string dir = Absolute(DataDir(self));
    const auto r = RunningOn(dir);
    // A sandbox that is still starting has no address to export, so it is treated like none. The
    // throw comes before any output, and eval then has no half-finished set of lines to run.
    if (!r || r->http.empty()) {
      throw orbelin::Error("no sandbox serves " + dir + "; start one with orbelin-sandbox start" +
                           DataFlag(dir));
    }
    std::string access;
    // Without --token access stays empty, and EnvLines is called with that empty text.
    if (*token) access = UserToken(ServedOptions(dir), *user);
    self.Out() << EnvLines(*r, dir, access);
  };
  return cmd;
}

std::unique_ptr<Command> tokenCmd() {
  auto cmd = std::make_unique<Command>("token", "Print a fresh access token");
  cmd->long_help =
      "Prints a fresh access token of --user. --http names the issuer's address; without a\n"
      "scheme it is served as the running sandbox serves it.";
  cmd->args = cli::NoArgs();
  auto* user = cmd->Flags().String("user", kDemoUser, "the user the token is for");
  auto* http =
      cmd->Flags().String("http", "", "the issuer's `address` (default: the running sandbox's)");
  auto* lifetime =
      cmd->Flags().Duration("lifetime", std::chrono::hours(1), "how long the token lives");
  // serve's name for it, which scripts give token too.
  auto* serve_lifetime = cmd->Flags().Duration("token-lifetime", std::chrono::hours(1), "");
  // Still accepted when typed, but left out of the help.
  cmd->Flags().Lookup("token-lifetime")->hidden = true;
  cmd->run = [=](Command& self, const Args&) {
    // Changed is asked, not the value, so an explicit 1h counts too. When both names are given,
    // --token-lifetime wins over --lifetime.
    if (self.Changed("token-lifetime")) *lifetime = *serve_lifetime;
    Options opts;
    opts.data_dir = DataDir(self);
    if (!http->empty()) opts.http_address = *http;
    // Cut to whole seconds as in ServeOptions, but with no lower limit: a lifetime of 0 passes,
    // which is how a test gets an expired token.
    opts.token_lifetime = std::chrono::duration_cast<std::chrono::seconds>(*lifetime);
    // Tokens name the issuer the running server answers as; --http only overrides.
    opts = WithServedAddresses(opts, false, !http->empty());
    self.Out() << UserToken(opts, *user) << "\n";
  };
  return cmd;
}

std::unique_ptr<Command> principalCmd() {
  auto group = std::make_unique<Command>("principal", "Service principals of the sandbox");
  auto create = std::make_unique<Command>(
      "create", "Print a new service principal's client id and secret, once");
  create->args = cli::NoArgs();
  auto* tenant = create->Flags().String("tenant", "", "the principal's tenant id");
  auto* name = create->Flags().String("name", "", "the principal's name (default: its id)");
  // CreatePrincipal is given the tenant as it stands, so leaving the flag out has to be an error.
  // An omitted name is simply passed on empty.
  create->MarkFlagRequired("tenant");
  create->run = [=](Command& self, const Args&) {
    const auto p = CreatePrincipal(ServedOptions(DataDir(self)), *tenant, *name);
    self.Out() << "client id: " << p.client_id << "\nsecret:    " << p.secret
               << "\n(the secret is shown only now)\n";
  };
  // Moving the unique_ptr hands over ownership but leaves the Command where it is, so the tenant
  // and name pointers held by its lambda stay valid.
  group->AddCommand(std::move(create));
  return group;
}

std::unique_ptr<Command> stateCmd() {
  auto group = std::make_unique<Command>("state", "Save, restore or reset the sandbox's state");
  group->long_help =
      "A state holds every tenant's resources, users, apps and sessions; the folder's keys and\n"
      "ports are its own and stay. A test suite imports a saved state instead of building it\n"
      "again on every run.";
  auto out = std::make_unique<Command>(
      "export <file>", "Write a consistent copy of the state to a file, also while serving");
  out->args = cli::ExactArgs(1);
  out->run = [](Command& self, const Args& args) {
    // ExactArgs(1) has already refused any other count, so args[0] exists here and in import
    // below.
    ExportState(DataDir(self), args[0]);
    self.Out() << "state written to " << args[0] << "\n";
  };
  auto in = std::make_unique<Command>("import <file>",
                                      "Replace the state with an exported one, running or not");
  in->args = cli::ExactArgs(1);
  in->run = [](Command& self, const Args& args) {
    // Import and reset hand over an absolute folder, while export uses the folder as given. The
    // file name is not changed in either direction and so is relative to the current directory.
    ImportState(Absolute(DataDir(self)), args[0]);
    self.Out() << "state read from " << args[0] << "\n";
  };
  auto reset =
      std::make_unique<Command>("reset", "Put the state back to what a new sandbox starts with");
  reset->args = cli::NoArgs();
  reset->run = [](Command& self, const Args&) {
    // As with import, no question is asked first: the folder's present state is given up at once.
    ResetState(Absolute(DataDir(self)));
    self.Out() << "state reset (keys and ports kept)\n";
  };
  group->AddCommand(std::move(out));
  group->AddCommand(std::move(in));
  group->AddCommand(std::move(reset));
  return group;
}

// The man pages of this tree, written into a folder (the build installs them); stale pages
// there are removed.
std::unique_ptr<Command> manCmd() {
  auto cmd = std::make_unique<Command>("__man <dir>", "Write the man pages");
  cmd->hidden = true;
  cmd->args = cli::ExactArgs(1);
  cmd->run = [](Command& self, const Args& args) {
    // self is the __man command, so the loop climbs the parents to the top; starting from self
    // would describe this hidden command alone.
    Command* root = &self;
    while (root->Parent() != nullptr) root = root->Parent();
    const auto pages =
        cli::ManPages(*root, cli::ManHeaderOf(orbelin::kBuildDate, orbelin::kVersion));
    // WritePages puts its complaints into this stream and returns false. They become the error's
    // text, without the newline at the end.
    std::ostringstream failed;
    if (!cli::WritePages(args[0], "1", pages, failed)) {
      throw orbelin::Error(text::TrimTrailing(failed.str(), '\n'));
    }
  };
  return cmd;
}

}  // namespace

// The tree keeps the address of out, so the stream must outlive the returned command.
std::unique_ptr<Command> NewRoot(std::ostream& out) {
  auto root = std::make_unique<Command>("orbelin-sandbox",
                                        "A local stand-in for the orbelin cloud service");
  root->long_help =
      "Serves the whole gRPC API (default 127.0.0.1:9090), the REST API, the identity service\n"
      "and a console (default http://127.0.0.1:8080) of the cloud service on this machine, for\n"
      "demos, scripts and CI. Its state lives in the data folder (default ~/.orbelin-sandbox)\n"
      "and survives restarts; one server serves a folder at a time. Without a command it\n"
      "serves, as serve does.\n"
      "Exits 0 on success, 1 on an error (one line on standard error), 3 from status when no\n"
      "sandbox runs.";
  root->example =
      "  # A CI job, on ports the system chooses once for the folder\n"
      "  orbelin-sandbox start --data \"$PWD/.sandbox\" --grpc 127.0.0.1:0 --http 127.0.0.1:0\n"
      "  eval \"$(orbelin-sandbox env --token --data \"$PWD/.sandbox\")\"\n"
      "  orbelin instance create --name ci-web --wait\n"
      "  orbelin-sandbox stop --data \"$PWD/.sandbox\"";
  root->SetOut(&out);
  // Persistent, so every subcommand accepts --data and DataDir can find it from any of them.
  root->PersistentFlags().String("data", "",
                                 "the sandbox's data `folder` (default ~/.orbelin-sandbox)");
  // These go on the root's own flags, not the persistent ones; serve and start register sets of
  // their own.
  AddServeFlags(*root);
  auto* version = root->Flags().Bool("version", false, "print the version and exit");
  // A word that names no command is refused with suggestions, not served.
  root->args = [](const Command& cmd, const Args& args) {
    // No words at all means serve. This check comes before run, so a mistyped command such as
    // stauts cannot start a server.
    if (args.empty()) return;
    throw orbelin::Error(fmt::format("unknown command \"{}\" for \"{}\"{}", args[0],
                                     cmd.CommandPath(), cmd.SuggestionsFor(args[0])));
  };
  root->run = [version](Command& self, const Args& args) {
    // Looked at before Serving, so --version neither checks the serve flags nor touches the data
    // folder.
    if (*version) {
      self.Out() << orbelin::VersionLine("orbelin-sandbox");
      return;
    }
    Serving(self, args);
  };
  root->AddCommand(serveCmd());
  root->AddCommand(startCmd());
  root->AddCommand(stopCmd());
  root->AddCommand(statusCmd());
  root->AddCommand(envCmd());
  root->AddCommand(tokenCmd());
  root->AddCommand(principalCmd());
  root->AddCommand(stateCmd());
  root->AddCommand(manCmd());
  return root;
}

}  // namespace sandbox
