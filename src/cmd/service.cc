// The service group: app services of the managed container hosting, over the REST API.
#include "cmd/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "base/file.h"
#include "cmd/kit/app.h"
#include "cmd/kit/output.h"
#include "cmd/kit/parallel.h"
#include "cmd/kit/progress.h"
#include "cmd/kit/rest_verbs.h"
#include "cmd/kit/verbs.h"
#include "text/controls.h"
#include "text/json.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "text/tabwriter.h"

namespace cmd {
namespace {

using cli::Command;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// The view as the CLI shows it: the workload's environment by names only, never the registry
// password, and whether a deploy hook is set instead of its secret address.
nlohmann::ordered_json workloadJSON(const wire::WorkloadView& v) {
  // Each level is a list of pairs that start with a string, which is what makes nlohmann build an
  // object of it; one element of another shape would turn that whole level into an array.
  // ordered_json keeps the members in the order written here.
  return {{"service", wire::ToJSON(v.Service)},
          {"workload",
           {{"mode", v.Workload.Mode},
            {"image", v.Workload.Image},
            {"registryUrl", v.Workload.RegistryURL},
            {"registryUser", v.Workload.RegistryUser},
            {"envNames", envKeys(v.Workload.Env)},
            {"domains", wire::ToJSON(v.Workload.Domains)}}},
          {"containers", wire::ToJSON(v.Containers)},
          {"webhook", !v.WebhookURL.empty()},
          {"publicIp", v.PublicIP},
          {"clusterHost", v.ClusterHost}};
}

// 262144 bytes. The error message in the deploy command divides the same constant by 1024, so it
// says 256 KiB and follows any change made here.
constexpr size_t kComposeLimit = 256 * 1024;

// The text counterpart of workloadJSON, and it holds back the same things: environment values are
// reduced to names, the registry password is not printed, and the webhook is shown as on or off.
// The image and registry lines and the three sections at the end are left out when they have
// nothing to show.
void printWorkload(std::ostream& out, const wire::WorkloadView& v, const Rows& rows) {
  out << fmt::format("service  {} ({})\n", v.Service.ID, v.Service.Name);
  out << fmt::format("kind     {}\n", v.Service.Kind);
  out << fmt::format("app      {}\n", v.Service.App);
  out << fmt::format("tenant   {}\n", v.Service.Tenant);
  out << fmt::format("mode     {}\n", dash(v.Workload.Mode));
  if (!v.Workload.Image.empty()) out << fmt::format("image    {}\n", v.Workload.Image);
  if (!v.Workload.RegistryURL.empty()) {
    out << fmt::format("registry {} (user {})\n", v.Workload.RegistryURL,
                       dash(v.Workload.RegistryUser));
  }
  // The cluster's host name is offered first and its public IP is the fallback.
  out << fmt::format("cluster  {}\n", dash(firstNonEmpty({v.ClusterHost, v.PublicIP})));
  out << fmt::format("webhook  {}\n", v.WebhookURL.empty() ? "off" : "on");
  if (!v.Containers.empty()) {
    out << "\ncontainers\n";
    Table w(out, rows);
    for (const auto& c : v.Containers) w << fmt::format("  {}\t{}\n", c.Name, c.Image);
    w.Flush();
  }
  if (!v.Workload.Domains.empty()) {
    out << "\ndomains\n";
    Table w(out, rows);
    for (const auto& d : v.Workload.Domains) {
      // An empty Path is shown as / and an empty Service as app, so a domain with neither and Port
      // 8080 ends in "/", a tab and "-> app:8080".
      w << fmt::format("  {}://{}{}\t-> {}:{}\n", d.HTTPS ? "https" : "http", d.Host,
                       firstNonEmpty({d.Path, "/"}), firstNonEmpty({d.Service, "app"}), d.Port);
    }
    w.Flush();
  }
  const auto keys = envKeys(v.Workload.Env);
  if (!keys.empty()) {
    std::string names;
    // The separator carries the indent of the second and later names, while the first gets its
    // indent from the format string below. Keys A and B give "A", a line feed, two spaces and "B".
    for (size_t i = 0; i < keys.size(); ++i) names += (i ? "\n  " : "") + keys[i];
    out << fmt::format("\nenvironment (names only)\n  {}\n", names);
  }
}

}  // namespace

// Polls the deployment (every 3 seconds: the client's PollInterval) until it ends or ctx does.
// Returns the deployment as it succeeded. A failure is thrown; with reason_in_error its summary
// line is part of the error instead of being printed. The result lines go to say.
wire::Deployment followDeployment(const std::function<void(const std::string&)>& say,
                                  const net::Context& ctx, const rest::Client& client,
                                  const std::string& id, const std::string& deployment_id,
                                  text::Duration timeout, bool reason_in_error,
                                  const std::function<void(const wire::Deployment&)>& seen) {
  // Shared by the two places where the wait can run out, so both give the same message. It names
  // the timeout as the user gave it, not the time that was left for the polls.
  const auto timed_out = [&] {
    return orbelin::Error(
        fmt::format("deployment {} did not finish within {}; check orbelin service deployments {}",
                    deployment_id, text::FormatDuration(timeout), id));
  };
  for (;;) {
    // The sleep comes before the poll, so even a deployment that ends at once is reported after
    // one PollInterval. The context is tested again after the sleep, so that no request is started
    // on one that has already ended.
    if (!net::SleepUntil(ctx, net::Clock::now() + client.PollInterval) || !ctx.Err().empty()) {
      throw timed_out();
    }
    wire::Deployment d;
    try {
      d = client.Deployment(ctx, id, deployment_id);
    } catch (const orbelin::Error& e) {
      // A poll in flight ends on the deadline, sometimes a moment before the context says so.
      const orbelin::Error* done = ctx.Done();
      // Either sign is enough: the error itself may be the deadline, or it may be of another kind
      // while ctx has already ended on its deadline. Anything else is rethrown as the same object,
      // which keeps its status code and request id for the callers that look at them.
      if (orbelin::Is(e, net::ErrDeadlineExceeded()) ||
          (done != nullptr && orbelin::Is(*done, net::ErrDeadlineExceeded()))) {
        throw timed_out();
      }
      throw;
    }
    // Called for each answer, the final one included, and before the status is judged, so the
    // caller's status line is up to date when the result is printed or thrown.
    seen(d);
    // "running" is the one status that keeps the loop going. Below, "succeeded" returns the
    // deployment, and every other status, an unfamiliar one too, counts as a failure.
    if (d.Status == "running") continue;
    // Nothing goes to say on this path, because the caller is producing a single document. A
    // deployment d1 with status failed and the summary line "no such image" gives the error
    // "deployment d1 failed: no such image".
    if (reason_in_error) {
      if (d.Status == "succeeded") return d;
      const std::string reason = summaryLine(d.Summary);
      throw orbelin::Error(
          fmt::format("deployment {} {}{}", d.ID, d.Status, reason.empty() ? "" : ": " + reason));
    }
    std::string result = fmt::format("deployment {} {}\n", d.ID, d.Status);
    if (d.Status == "succeeded") {
      if (!d.Host.empty()) result += fmt::format("host {}\n", d.Host);
      say(result);
      return d;
    }
    // Trailing line feeds are dropped so that the format string below adds exactly one: "boom"
    // followed by three line feeds is printed as a blank line, then "boom" and a single line feed.
    std::string summary = d.Summary;
    while (!summary.empty() && summary.back() == '\n') summary.pop_back();
    if (!d.Summary.empty()) result += fmt::format("\n{}\n", summary);
    say(result);
    // The last line a person reads says why, as the document's error does.
    const std::string reason = summaryLine(d.Summary);
    throw orbelin::Error(
        fmt::format("deployment {} {}{}", d.ID, d.Status, reason.empty() ? "" : ": " + reason));
  }
}

namespace {

// Finds the apps to ask from the user's tenants, fetches their services in parallel, trims the
// rows to the limit and then prints. Throughout, fetched[i] is the answer for places[i]; the two
// must keep the same length and order, as the rows take their app and tenant from places.
std::unique_ptr<Command> serviceListCmd(App& app) {
  auto list = newCmd("list", "List services in every app you can open, or in --app", cli::NoArgs());
  list->example =
      R"(  orbelin service list
  orbelin service list --app app_default -o json)";

  // The limit object is copied into the handler and its Value is asked for there, because the
  // flags have not been parsed yet while the command is being built.
  const ListLimit limit = addLimitFlag(*list);
  list->run = [&app, limit](Command&, const Args&) {
    // This command does not go through onREST, since it may have to print rows and still fail. It
    // therefore keeps the same order by itself: the format and the limit are read before the
    // client is obtained.
    const Output& format = app.format();
    int64_t most = limit.Value();
    RESTCall c = app.restCall();
    struct Place {
      std::string app, appName, tenant;
    };
    std::vector<Place> places;
    const wire::Me me = c.client->Me(c.ctx);
    // When an app was asked for, the places.empty() test below accepts the first match alone, so
    // an app found under two tenants is not fetched and listed twice.
    for (const auto& t : me.Tenants) {
      for (const auto& a : t.Apps) {
        // With --app, that app alone, named as the full list names it.
        if (c.client->App.empty() || (a.ID == c.client->App && places.empty())) {
          places.push_back({a.ID, a.Name, t.Name});
        }
      }
    }
    if (!c.client->App.empty() && places.empty()) {
      places.push_back({c.client->App, c.client->App, ""});  // not among the user's: as given
    }
    // One request per app, side by side (each worker on a connection of its own), all under
    // the command's one deadline; rows and failures are reported in app order.
    struct Fetched {
      std::vector<wire::Service> services;
      std::string failure;
    };
    // Sized in full before the workers start. Each one writes to its own element and the vector
    // does not grow meanwhile, so no lock is needed and the order of arrival does not matter.
    std::vector<Fetched> fetched(places.size());
    // No more clients than apps, and none beyond kRequestsInFlight: two apps need two clients at
    // most, and no apps need none.
    std::vector<std::shared_ptr<rest::Client>> clients(std::min(places.size(), kRequestsInFlight));
    // The first worker uses the command's own client and the others get forks. They are all made
    // here, before the parallel part begins.
    for (size_t i = 0; i < clients.size(); ++i) clients[i] = i == 0 ? c.client : c.client->Fork();
    // worker picks the connection and i picks both the app and the result slot. Errors are caught
    // inside the task, so one app that fails leaves the rows of the others intact and is reported
    // afterwards under its name.
    sideBySide(places.size(), clients.size(), [&](size_t worker, size_t i) {
      try {
        fetched[i].services = clients[worker]->Services(c.ctx, places[i].app);
      } catch (const std::exception& e) {
        fetched[i].failure = fmt::format("{}: {}", places[i].appName, e.what());
      }
    });
    // table and document refer to fetched rather than copying it, and they run after the limit has
    // been applied below, so both formats show the same trimmed rows.
    const auto table = [&](const Rows& rows) {
      Table w(app.out, rows, "ID\tNAME\tKIND\tSTATE\tAPP\tTENANT\n");
      for (size_t i = 0; i < places.size(); ++i) {
        const Place& p = places[i];
        for (const auto& s : fetched[i].services) {
          // Names come from the server: a line feed or tab in one must not make a row or cell.
          const auto cell = [](const std::string& v) { return text::EscapeLineBreaks(v); };
          w << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", cell(s.ID), cell(s.Name), cell(s.Kind),
                           cell(shortState(s.State)), cell(p.appName), cell(p.tenant));
        }
      }
      w.Flush();
    };
    const auto document = [&] {
      nlohmann::ordered_json rows = nlohmann::ordered_json::array();
      for (size_t i = 0; i < places.size(); ++i) {
        for (const auto& s : fetched[i].services) {
          // The record as the API sent it, with the app's name and the tenant of the row.
          nlohmann::ordered_json row = wire::ToJSON(s);
          row["appName"] = places[i].appName;
          row["tenant"] = places[i].tenant;
          rows.push_back(std::move(row));
        }
      }
      return text::JSONDocument(rows);
    };
    // --limit keeps the first rows in app order.
    if (most > 0) {
      // With a limit of 5 and apps holding 3, 4 and 2 services, keep is 3, then 2, then 0. Once
      // most reaches 0 the remaining apps lose all their rows; a limit of 0 from the start skips
      // this loop and keeps everything.
      for (Fetched& f : fetched) {
        const int64_t keep = std::min<int64_t>(most, static_cast<int64_t>(f.services.size()));
        f.services.resize(static_cast<size_t>(keep));
        most -= keep;
      }
    }
    // The limit cuts rows, not failures: an app that could not be listed is reported even if the
    // limit was already used up by the apps before it.
    std::vector<std::string> failed;
    for (const Fetched& f : fetched) {
      if (!f.failure.empty()) failed.push_back(f.failure);
    }
    if (!failed.empty()) {
      // A script gets no partial document: the exit status says the list is incomplete.
      format.print(app.out, nullptr, table);
      std::string lines;
      for (size_t i = 0; i < failed.size(); ++i) lines += (i ? "\n  " : "") + failed[i];
      throw orbelin::Error("some apps could not be listed:\n  " + lines);
    }
    format.print(app.out, document, table);
  };
  return list;
}

// workloadJSON is passed explicitly instead of leaving the document to the record's own ToJSON,
// because this view carries values that must not be shown.
std::unique_ptr<Command> serviceGetCmd(App& app) {
  auto get = newCmd("get <id>", "Show an app service: containers, domains and environment names",
                    cli::ExactArgs(1));
  get->example = R"(  orbelin service get svc-web)";

  onREST(
      app, *get, [](RESTCall& c, const Args& a) { return c.client->Workload(c.ctx, a[0]); },
      workloadJSON,
      [&app](const wire::WorkloadView& v, const Rows& rows) { printWorkload(app.out, v, rows); });
  return get;
}

std::unique_ptr<Command> servicePodsCmd(App& app) {
  auto pods = newCmd("pods <id>", "List pods and why any are not ready", cli::ExactArgs(1));
  pods->example =
      R"(  orbelin service pods svc-web
  orbelin service pods svc-web --container web)";

  {
    // The flag's value is reached through this pointer when the command runs. Copying the string
    // here would fix it at its default, as nothing has been parsed yet.
    auto* container = pods->Flags().String("container", "", "only the pods of this container");
    onREST(
        app, *pods,
        [container](RESTCall& c, const Args& a) { return c.client->Pods(c.ctx, a[0], *container); },
        [&app](const std::vector<wire::Pod>& list, const Rows& rows) {
          if (list.empty()) {
            app.out << "no pods\n";
            return;
          }
          Table w(app.out, rows, "NAME\tPHASE\tREADY\tRESTARTS\tREASON\tCPU\tMEMORY\n");
          for (const auto& p : list) {
            w << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", p.Name, p.Phase, yesNo(p.Ready),
                             p.Restarts, dash(p.Reason), dash(p.CPU), dash(p.Memory));
          }
          w.Flush();
          // Messages follow below the table, one paragraph for each pod that has one; a long text
          // or a line feed inside a cell would spoil the columns.
          for (const auto& p : list) {
            if (!p.Message.empty()) app.out << fmt::format("\n{}: {}\n", p.Name, p.Message);
          }
        });
  }
  return pods;
}

std::unique_ptr<Command> serviceEventsCmd(App& app) {
  auto events = newCmd("events <id>", "Show what Kubernetes reported for the service, newest first",
                       cli::ExactArgs(1));
  events->example = R"(  orbelin service events svc-web --warnings)";

  {
    auto* warnings = events->Flags().Bool("warnings", false, "only warnings");
    onREST(
        app, *events,
        [warnings](RESTCall& c, const Args& a) {
          // The filter is part of the fetch, not of the printing, so --warnings has the same
          // effect on the JSON document and on the table. Erasing keeps the order of the remaining
          // events.
          std::vector<wire::Event> list = c.client->Events(c.ctx, a[0]);
          if (*warnings) {
            std::erase_if(list, [](const wire::Event& e) { return e.Type != "Warning"; });
          }
          return list;
        },
        [&app](const std::vector<wire::Event>& list, const Rows& rows) {
          if (list.empty()) {
            app.out << "no events\n";
            return;
          }
          Table w(app.out, rows, "LAST SEEN\tTYPE\tREASON\tOBJECT\tCOUNT\tMESSAGE\n");
          for (const auto& e : list) {
            w << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", age(e.LastSeen), e.Type, e.Reason,
                             e.Object, e.Count, oneLine(e.Message));
          }
          w.Flush();
        });
  }
  return events;
}

std::unique_ptr<Command> serviceLogsCmd(App& app) {
  auto logs = newCmd("logs <id>", "Print a container's log", cli::ExactArgs(1));
  logs->example = R"(  orbelin service logs svc-web --container web --tail 50)";

  {
    auto& f = logs->Flags();
    auto* container = f.String("container", "", "container name (default: the first)");
    auto* tail = f.Int64("tail", 200, "lines from the end");
    auto* previous = f.Bool("previous", false,
                            "the run before the last restart, for a container that keeps crashing");
    onREST(
        app, *logs,
        [=](RESTCall& c, const Args& a) {
          return c.client->Logs(c.ctx, a[0], *container, *tail, *previous);
        },
        [](const std::string& log) {
          return nlohmann::ordered_json{{"log", log}};
        },
        [&app](const std::string& log) {
          app.out << log;
          // The line feed is added in the text form alone; the JSON document carries the log as it
          // was received. The test for an empty log must come first, since back() on an empty
          // string is undefined.
          if (!log.empty() && log.back() != '\n') app.out << "\n";
        });
  }
  return logs;
}

std::unique_ptr<Command> serviceDeploymentsCmd(App& app) {
  auto deployments = newCmd("deployments <id>", "List recent deployments", cli::ExactArgs(1));
  deployments->example = R"(  orbelin service deployments svc-web)";

  onREST(
      app, *deployments,
      [](RESTCall& c, const Args& a) { return c.client->Deployments(c.ctx, a[0]); },
      [&app](const std::vector<wire::Deployment>& list, const Rows& rows) {
        Table w(app.out, rows, "ID\tROLE\tSTATUS\tCREATED\tSUMMARY\n");
        for (const auto& d : list) {
          // A deployment without a creation time gets a placeholder of the same shape as a real
          // one. The summary is escaped before it is clipped, because escaping lengthens the text
          // and the 80 is meant for what is shown.
          w << fmt::format("{}\t{}\t{}\t{}\t{}\n", d.ID, d.Role, d.Status,
                           d.CreatedAt ? localMinute(*d.CreatedAt) : "0001-01-01 00:00",
                           clip(text::EscapeLineBreaks(summaryLine(d.Summary)), 80));
        }
        w.Flush();
      });
  return deployments;
}

std::unique_ptr<Command> serviceRenameCmd(App& app) {
  auto rename = newCmd("rename <id> <name>", "Rename a service", cli::ExactArgs(2));
  rename->example = R"(  orbelin service rename svc-web "Web shop")";
  rename->long_help = "The id, domains, deploy hook and running pods stay as they are.";

  onREST(
      app, *rename,
      [](RESTCall& c, const Args& a) {
        // The answer is made from the arguments, not from a record read back, so both formats
        // report the id and name as they were typed. If the call throws, nothing is printed.
        c.client->RenameService(c.ctx, a[0], a[1]);
        return std::pair{a[0], a[1]};
      },
      [](const std::pair<std::string, std::string>& renamed) {
        return nlohmann::ordered_json{{"id", renamed.first}, {"name", renamed.second}};
      },
      [&app](const std::pair<std::string, std::string>& renamed) {
        app.out << fmt::format("service {} is now {}\n", renamed.first, renamed.second);
      });
  return rename;
}

std::unique_ptr<Command> serviceDeployCmd(App& app) {
  auto deploy = newCmd("deploy <id>", "Deploy an app service", cli::ExactArgs(1));
  deploy->example =
      R"(  # Redeploy and follow the deployment to its end
  orbelin service deploy svc-web --wait
  # Restart one container only
  orbelin service deploy svc-web --restart web)";
  deploy->long_help =
      "Redeploys the saved spec, or replaces its compose file first with --compose. With --wait "
      "it follows the deployment and exits non-zero when it fails, after printing why.";

  {
    auto& f = deploy->Flags();
    auto* compose = f.String(
        "compose", "", "compose file that replaces the saved one, e.g. docker-compose.paas.yml");
    auto* restart = f.String("restart", "", "restart only this container");
    auto* wait = f.Bool("wait", false, "wait for the deployment and fail when it fails");
    auto* timeout = f.Duration("timeout", 10min, "how long to wait in total");
    // The flag pointers are copied, but app has to be captured by reference: plain [=] would copy
    // the App object itself.
    deploy->run = [=, &app](Command&, const Args& args) {
      // Everything that can be refused locally comes first: the format, the timeout, the clash of
      // flags and the compose file. The client is obtained after that, so a mistake on the command
      // line starts no deployment.
      const Output& format = app.format();
      checkTimeout(*timeout);
      rest::DeployRequest req;
      req.Service = *restart;
      if (!compose->empty()) {
        if (!restart->empty()) throw orbelin::Error("--compose and --restart cannot be combined");
        // The limit is checked while reading, so a device or a huge file is never read in full.
        req.Compose = orbelin::ReadFile(
            *compose, kComposeLimit,
            fmt::format("{} is larger than {} KiB", *compose, kComposeLimit / 1024));
      }
      std::shared_ptr<rest::Client> client = app.rest();
      // Not a structured binding: the follow lambda below captures the context.
      auto limited = net::WithTimeout(net::Context::Background(), *timeout);
      // The time runs from here and covers the deploy request as well as the wait. With 10
      // minutes, a request that takes 20 seconds leaves 9 minutes 40 seconds for the polls.
      const net::Context ctx = limited.first;
      const std::string deployment_id = client->Deploy(ctx, args[0], req);
      // The deployment goes on when the wait is interrupted; the line says where to look.
      const auto follow = [&](std::ostream& lines, bool reason_in_error) {
        const std::string shown = text::EscapeControls(deployment_id);
        WaitWatch watch(app, ctx,
                        fmt::format("deployment {} continues on the server; follow it with: "
                                    "orbelin service deployments {}",
                                    shown, text::EscapeControls(args[0])));
        // The live line is not drawn while the status is empty, and the first poll comes one
        // PollInterval later, so a first status is set here. Show escapes control characters
        // itself, hence the raw id.
        watch.Show(deployment_id + " running");
        // The polls must use watched and not ctx: WaitWatch cancels a context of its own on the
        // first SIGINT, and ctx would know nothing of that.
        return watch.Run([&](const net::Context& watched) {
          // Result lines go through watch.Print, which erases the live line under its lock before
          // writing. Writing to the stream directly would mix the result with a line that is still
          // on the screen.
          return followDeployment(
              [&](const std::string& text) { watch.Print(lines, text); }, watched, *client, args[0],
              deployment_id, *timeout, reason_in_error,
              [&](const wire::Deployment& d) { watch.Show(d.ID + " " + d.Status); });
        });
      };
      if (*wait && format.oneDocument()) {
        // The deployment as it ended (a failure is an error, with its reason); the lines of the
        // follow have no place in the document.
        std::ostringstream lines;
        // lines merely satisfies the parameter: with reason_in_error set, followDeployment does
        // not call say. A failed deployment throws here, before any document is printed.
        const wire::Deployment done = follow(lines, true);
        format.print(
            app.out, [&] { return text::JSONDocument(wire::ToJSON(done)); }, nullptr);
        return;
      }
      // Printed before the wait begins, so the deployment's id is known even if the wait then
      // fails or is interrupted.
      format.print(
          app.out,
          [&] {
            return text::JSONDocument({{"deployment", deployment_id}});
          },
          [&] { app.out << fmt::format("deployment {} started\n", deployment_id); });
      // The returned deployment is not needed, as followDeployment has already printed the outcome
      // through say. A failure leaves this handler as an exception.
      if (*wait) follow(app.out, false);
    };
  }
  return deploy;
}

}  // namespace

std::unique_ptr<Command> serviceCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;
  // The braced list compiles because all the builders have the same signature; one with another
  // parameter or return type would leave the loop variable without a type. The commands reach the
  // group in this order.
  for (const auto make :
       {&serviceListCmd, &serviceGetCmd, &servicePodsCmd, &serviceEventsCmd, &serviceLogsCmd,
        &serviceDeploymentsCmd, &serviceRenameCmd, &serviceDeployCmd}) {
    cmds.push_back(make(app));
  }
  auto group = newGroup("service", "Inspect, deploy and rename services", {"services", "svc"},
                        std::move(cmds));
  group->long_help =
      std::string("Works against the public REST API. Sign in first with orbelin login --rest ") +
      kPublicAPIExample + ".";
  return group;
}

}  // namespace cmd
