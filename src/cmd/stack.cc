// The stack group: an app's SSH keys, firewalls, volumes, instances and floating IPs declared
// in one file (docs/stacks.md), planned against what exists, applied, destroyed and shown.
#include <limits.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/file.h"
#include "cliconf/config.h"
#include "cmd/kit/progress.h"
#include "cmd/kit/verbs.h"
#include "cmd/stack_apply.h"
#include "cmd/stack_lock.h"
#include "cmd/stack_saved.h"
#include "cmd/stack_services.h"
#include "text/controls.h"
#include "text/json.h"

namespace cmd {

namespace {

using stack::Step;

// A text of the file or the service as one line of output: controls, line feeds and tabs
// escaped, so that a name cannot forge a change, a row or a column.
std::string shown(const std::string& text) {
  return text::EscapeControls(text::EscapeLineBreaks(text));
}

// The flags plan, apply and destroy share.
struct StackFlags {
  std::string* file = nullptr;
  std::vector<std::string>* vars = nullptr;
  std::string* var_file = nullptr;
  bool* prune = nullptr;
  bool* adopt = nullptr;
  bool* replace = nullptr;
  bool* yes = nullptr;
  // An undeclared flag counts as false. The null test must come first in each pair, or a command
  // without the flag would dereference null.
  stack::PlanOptions Options() const {
    return {.prune = prune && *prune, .adopt = adopt && *adopt, .replace = replace && *replace};
  }
};

StackFlags addFileFlag(Command& cmd, bool required = true) {
  StackFlags flags;
  flags.file = cmd.Flags().String(
      "file", "", required ? "the stack file (required)" : "the stack file (or give a saved plan)");
  cmd.Flags().Lookup("file")->shorthand = "f";
  if (required) cmd.MarkFlagRequired("file");
  flags.vars = cmd.Flags().StringArray(
      "var", {}, "set a variable of the stack file: NAME=VALUE (repeatable; over --var-file)");
  cmd.Flags().Lookup("var")->value_name = "NAME=VALUE";
  flags.var_file = cmd.Flags().String(
      "var-file", "", "set the stack file's variables from a YAML `file` (NAME: VALUE lines)");
  return flags;
}

// The variables' values from outside the file: --var, --var-file and the profile in force.
stack::Inputs inputsOf(const StackFlags& flags) {
  stack::Inputs in;
  for (const std::string& given : *flags.vars) {
    const size_t eq = given.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw orbelin::Error(fmt::format("--var {}: give NAME=VALUE", text::Quote(given)));
    }
    in.vars[given.substr(0, eq)] = given.substr(eq + 1);
  }
  in.var_file = *flags.var_file;
  in.profile = cliconf::Profile();
  return in;
}

// The stack file read once: its text and the files it names are what a saved plan's digest is
// of.
struct ReadStack {
  stack::File file;
  std::string sha256;
};
ReadStack readStack(const std::string& path, const stack::Inputs& inputs) {
  stack::File f = stack::ReadFile(path, inputs);
  // The digest covers the files it names and the variables' values too: a saved plan must not
  // apply other user data or another count.
  std::string all = f.text;
  for (const auto& [name, value] : f.vars) all += "\nvar " + name + "=" + sha256Hex(value);
  for (const stack::SshKey& k : f.ssh_keys) all += "\n" + sha256Hex(k.public_key);
  for (const stack::Instance& in : f.instances) all += "\n" + sha256Hex(in.user_data);
  for (const stack::Service& svc : f.services) all += "\n" + sha256Hex(svc.compose);
  return {std::move(f), sha256Hex(all)};
}

// The app the call acts in, as its metadata names it; "" when none.
std::string appOf(const ClientCall& c) {
  const auto md = c.ctx.OutgoingMetadata();
  const auto in = md.find("x-orbelin-app");
  return in == md.end() ? "" : in->second;
}

// What a plan was made from, as a saved plan records it.
SavedPlan planRecord(const ClientCall& c, const ReadStack& read, const stack::State& state,
                     const stack::Plan& p, const stack::PlanOptions& options) {
  SavedPlan out;
  out.stack = read.file.name;
  // Absolute, so that the plan applies from any folder.
  char real[PATH_MAX];
  out.file = realpath(read.file.path.c_str(), real) != nullptr ? real : read.file.path;
  out.file_sha256 = read.sha256;
  out.profile = cliconf::Profile();
  const cliconf::Config cfg = cliconf::Load();
  out.grpc = cfg.Endpoint;
  out.rest = cfg.RESTEndpoint;
  out.app = appOf(c);
  out.options = options;
  out.vars = read.file.vars;
  for (const stack::Change& change : p.changes) out.lines.push_back(change.Line());
  out.read = readDigests(read.file, state);
  return out;
}

void addPlanFlags(Command& cmd, StackFlags& flags) {
  auto& f = cmd.Flags();
  flags.prune = f.Bool("prune", false,
                       "also delete what carries the stack's mark and the file no longer declares");
  flags.adopt =
      f.Bool("adopt", false, "mark an existing instance of a declared name and take it on");
  flags.replace =
      f.Bool("replace", false, "make a change that cannot be made in place by a new resource");
}

// How many changes apply and destroy keep going at once (each a request and its wait).
int64_t* addParallelismFlag(Command& cmd) {
  return cmd.Flags().Int64("parallelism", static_cast<int64_t>(kRequestsInFlight),
                           "how many changes to make at once (1 to 32)");
}

size_t parallelism(const int64_t* n) {
  if (*n < 1 || *n > 32) {
    throw orbelin::Error(fmt::format("invalid --parallelism {}: give 1 to 32", *n));
  }
  return static_cast<size_t>(*n);
}

// How long apply, destroy and unlock wait for another holder of the stack's lock.
text::Duration* addLockFlag(Command& cmd) {
  return cmd.Flags().Duration("lock-timeout", std::chrono::minutes(5),
                              "how long to wait for the stack's lock held by another (0: not at "
                              "all)");
}

std::chrono::milliseconds lockTimeout(const text::Duration* d) {
  if (d->count() < 0) throw orbelin::Error("--lock-timeout must not be negative");
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

// The command's own deadline, counted from now: the time spent waiting for the lock is not
// taken from the work.
void freshDeadline(ClientCall& c) {
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), kAPICommandTimeout);
  c.ctx = ctx.WithMetadata(c.ctx.OutgoingMetadata());
  c.cancel = std::move(cancel);
}

void addYesFlag(Command& cmd, StackFlags& flags,
                const char* usage = "delete without asking first") {
  flags.yes = cmd.Flags().Bool("yes", false, usage);
  cmd.Flags().Lookup("yes")->shorthand = "y";
}

// The client acting in the stack's app: the file's, else --app, else the current one.
ClientCall stackClient(App& app, const stack::File& f) {
  if (!f.app.empty() && !app.app.empty() && f.app != app.app) {
    throw orbelin::Error(fmt::format("{} acts in app {}, and --app names {}: give one of them",
                                     shown(f.path), shown(f.app), shown(app.app)));
  }
  ClientCall c = app.client();
  if (!f.app.empty()) actIn(c, f.app);
  return c;
}

// These words are the "step" values of the JSON document, so changing one changes what scripts
// match on.
const char* stepName(Step s) {
  switch (s) {
    case Step::Create:
      return "create";
    case Step::Adopt:
      return "adopt";
    case Step::Change:
      return "change";
    case Step::Replace:
      return "replace";
    case Step::Delete:
      return "delete";
  }
  // Reached only for a value outside the enum. Leaving out a default case lets a compiler warn
  // when a new step has no name here.
  return "";
}

// The "state" values of the JSON document, present only once a plan has been applied.
const char* endName(ChangeEnd e) {
  switch (e) {
    case ChangeEnd::Done:
      return "done";
    case ChangeEnd::Failed:
      return "failed";
    case ChangeEnd::NotDone:
      return "not done";
  }
  return "";
}

// The plan as data; with outcomes, how each change ended.
// A price as JSON carries it: to the cent, so that sums read as the text shows them.
double cents(double v) { return std::round(v * 100) / 100; }

std::string planJSON(const stack::File& f, const stack::Plan& p,
                     const std::vector<ChangeOutcome>* outcomes = nullptr,
                     const stack::Cost* cost = nullptr,
                     const std::vector<ServiceDeploy>* deploys = nullptr) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (size_t i = 0; i < p.changes.size(); ++i) {
    const stack::Change& c = p.changes[i];
    nlohmann::ordered_json j = {{"step", stepName(c.step)}, {"kind", stack::Word(c.kind)},
                                {"name", c.name},           {"id", c.id},
                                {"detail", c.detail},       {"line", c.Line()}};
    if (!c.fields.empty()) {
      nlohmann::ordered_json before = nlohmann::ordered_json::object(),
                             after = nlohmann::ordered_json::object();
      for (const stack::Change::Field& field : c.fields) {
        before[field.name] = field.before;
        after[field.name] = field.after;
      }
      j["before"] = std::move(before);
      j["after"] = std::move(after);
    }
    if (c.priced) {
      nlohmann::ordered_json monthly = {{"currency", c.currency}};
      monthly["before"] =
          c.monthly_before >= 0 ? nlohmann::ordered_json(cents(c.monthly_before)) : nullptr;
      monthly["after"] =
          c.monthly_after >= 0 ? nlohmann::ordered_json(cents(c.monthly_after)) : nullptr;
      j["monthly"] = std::move(monthly);
    }
    if (outcomes) {
      const ChangeOutcome& o = (*outcomes)[i];
      j["state"] = endName(o.end);
      if (!o.id.empty()) j["id"] = o.id;
      if (!o.error.empty()) j["error"] = o.error;
      if (o.in_doubt) j["inDoubt"] = true;
    }
    changes.push_back(std::move(j));
  }
  nlohmann::ordered_json strays = nlohmann::ordered_json::array();
  for (const stack::Change& c : p.not_in_file) {
    strays.push_back({{"kind", stack::Word(c.kind)},
                      {"name", c.name},
                      {"id", c.id},
                      {"line", stack::NotInFileLine(c)}});
  }
  nlohmann::ordered_json doc = {{"stack", f.name},
                                {"changes", changes},
                                {"refusals", p.refusals},
                                {"notInFile", strays},
                                {"create", p.Count(Step::Create)},
                                {"change", p.Count(Step::Change)},
                                {"delete", p.Count(Step::Delete)}};
  // The values the plan was made with, for a file that declares variables.
  if (!f.vars.empty()) doc["vars"] = f.vars;
  // The services the file deploys whose compose file changes.
  if (deploys != nullptr && !f.services.empty()) {
    nlohmann::ordered_json services = nlohmann::ordered_json::array();
    for (const ServiceDeploy& d : *deploys) {
      services.push_back({{"name", d.name}, {"id", d.id}, {"line", d.Line()}, {"diff", d.diff}});
    }
    doc["services"] = std::move(services);
    doc["change"] = p.Count(Step::Change) + static_cast<int>(deploys->size());
  }
  // What the stack's instances cost a month now and after, per currency, when a change moves it.
  bool moves = false;
  for (const stack::Change& c : p.changes) moves = moves || (c.priced && !c.currency.empty());
  if (cost && moves && !cost->Empty()) {
    nlohmann::ordered_json monthly = nlohmann::ordered_json::object();
    for (const auto& [currency, before] : cost->before) {
      monthly[currency]["before"] = cents(before);
    }
    for (const auto& [currency, after] : cost->after) {
      monthly[currency]["after"] = cents(after);
      if (!monthly[currency].contains("before")) monthly[currency]["before"] = 0.0;
    }
    doc["monthly"] = std::move(monthly);
  }
  return text::JSONDocument(doc);
}

void printPlan(App& app, const stack::Plan& p, const stack::Cost* cost = nullptr,
               const std::vector<ServiceDeploy>& deploys = {}) {
  if (p.changes.empty() && p.refusals.empty() && p.not_in_file.empty() && deploys.empty()) {
    app.out << "no changes\n";
    return;
  }
  for (const stack::Change& c : p.changes) {
    const std::string note = stack::PriceNote(c);
    app.out << shown(c.Line()) << (note.empty() ? "" : "  " + note) << "\n";
  }
  // A service's changed lines as a unified diff shows them, under its line.
  for (const ServiceDeploy& d : deploys) {
    app.out << shown(d.Line()) << "\n";
    for (const std::string& line : d.diff) app.out << "    " << shown(line) << "\n";
  }
  for (const stack::Change& c : p.not_in_file) app.out << shown(stack::NotInFileLine(c)) << "\n";
  app.out << p.Summary(deploys.size()) << "\n";
  // What it costs, when an instance's price moves.
  if (cost != nullptr) {
    bool moves = false;
    for (const stack::Change& c : p.changes) moves = moves || (c.priced && !c.currency.empty());
    if (moves && !cost->Empty()) app.out << shown(stack::CostLine(*cost)) << "\n";
  }
}

// A plan that apply refuses: every refusal, one per line.
void refuseIfAny(const stack::Plan& p) {
  if (p.refusals.empty()) return;
  std::string text;
  for (const std::string& r : p.refusals) text += (text.empty() ? "" : "\n") + shown(r);
  throw orbelin::Error(text);
}

// Deletions are made only after a person said yes, or with --yes; without a terminal and
// without --yes they are refused.
void confirmDeletions(App& app, const stack::File& f, const stack::Plan& p, const StackFlags& flags,
                      const char* command) {
  std::vector<const stack::Change*> deletions;
  for (const stack::Change& c : p.changes) {
    if (c.step == Step::Delete || c.step == Step::Replace) deletions.push_back(&c);
  }
  if (deletions.empty() || *flags.yes) return;
  const auto listed = [&] {
    std::string text;
    for (const stack::Change* c : deletions) {
      text += fmt::format("\n  {} {} {} ({})", c->step == Step::Replace ? "-/+" : "-",
                          stack::Word(c->kind), shown(c->name), shown(c->id));
    }
    return text;
  };
  if (!app.ask) {
    throw orbelin::Error(fmt::format(
        "{} would delete {} resource{} of stack {}:{}\ngive --yes to go on without a terminal",
        command, deletions.size(), deletions.size() == 1 ? "" : "s", shown(f.name), listed()));
  }
  const std::string what = fmt::format("Delete {} resource{} of stack {}", deletions.size(),
                                       deletions.size() == 1 ? "" : "s", shown(f.name));
  // In a protected profile one question for the whole plan, answered with the profile's name.
  if (app.confirmProtected(what + ":" + listed() + "\n")) return;
  confirmOrCancel(app, fmt::format("{}?{}\nGo on?", what, listed()));
}

// Applies the plan: each phase's done lines as the phase ends, then the counts; a failure
// ends the command with what was not done.
// An output's value as text shows it: a list's items joined by ", ".
std::string outputText(const stack::OutputValue& v) {
  if (!v.list) return v.text;
  std::string out;
  for (const std::string& item : v.items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

nlohmann::ordered_json outputJSON(const stack::OutputValue& v) {
  if (v.list) return v.items;
  return v.text;
}

// The outputs as text: one "name  value" row each, aligned.
void printOutputs(std::ostream& out, const Rows& rows,
                  const std::vector<stack::OutputValue>& values, const std::string& indent) {
  Table w(out, rows);
  for (const stack::OutputValue& v : values) {
    w << indent + shown(v.name) + "\t" + shown(outputText(v)) + "\n";
  }
}

void runPlan(App& app, const Output& format, const ClientCall& c, const stack::File& f,
             const stack::Plan& p, size_t width) {
  if (p.changes.empty()) {
    format.print(
        app.out, [&] { return planJSON(f, p, nullptr); }, [&] { app.out << "no changes\n"; });
    return;
  }
  const bool text = !format.oneDocument();
  // A live line at a terminal; Ctrl-C starts nothing more and ends the waits in flight (their
  // operations go on on the server).
  WaitWatch watch(app, c.ctx,
                  "what was started goes on on the server; apply the file again to finish");
  std::mutex mu;
  size_t finished = 0, running = 0;
  ClientCall watched;  // c on the watched context
  watched.client = c.client;
  ApplyHooks hooks;
  hooks.phase_done = [&](size_t first, size_t last, const std::vector<ChangeOutcome>& o) {
    if (!text) return;
    std::string lines;
    for (size_t i = first; i < last; ++i) {
      if (o[i].end == ChangeEnd::Done) lines += shown(p.changes[i].Line()) + "\n";
    }
    watch.Print(app.out, lines);
  };
  hooks.change = [&](size_t, bool started) {
    std::lock_guard lock(mu);
    started ? ++running : (--running, ++finished);
    watch.Show(fmt::format("applying {} changes: {} done, {} in flight", p.changes.size(), finished,
                           running));
  };
  hooks.stopped = [&] { return watched.ctx.Done() != nullptr; };
  const std::vector<ChangeOutcome> outcomes = watch.Run([&](const net::Context& ctx) {
    watched.ctx = ctx;
    std::vector<ChangeOutcome> ended = applyPlan(watched, f, p, hooks, width);
    if (ctx.Done() != nullptr && c.ctx.Done() == nullptr) {
      // Interrupted: what was not done, and the command ends with 130.
      std::string left;
      for (size_t i = 0; i < ended.size(); ++i) {
        if (ended[i].end != ChangeEnd::Done) left += "  " + shown(p.changes[i].Line()) + "\n";
      }
      watch.Print(*app.err, "not done:\n" + left);
      throw orbelin::Error("interrupted");
    }
    return ended;
  });
  int done[3] = {0, 0, 0};
  const stack::Change* failed = nullptr;
  std::string error;
  std::vector<std::string> left;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const stack::Change& change = p.changes[i];
    if (outcomes[i].end == ChangeEnd::Done) {
      ++done[change.step == Step::Create ? 0 : change.step == Step::Delete ? 2 : 1];
      continue;
    }
    if (outcomes[i].end == ChangeEnd::Failed && !failed) {
      failed = &change;
      error = outcomes[i].error;
    }
    // A write whose answer was lost may have been made: a re-apply finds it by its mark.
    left.push_back(shown(change.Line()) + (outcomes[i].in_doubt
                                               ? " (may have been done; the next plan will show it)"
                                               : ""));
  }
  if (!text) {
    app.out << planJSON(f, p, &outcomes);
  } else {
    // What the file asks to know of what now runs, before the line scripts read last.
    if (!f.outputs.empty() && !failed) {
      app.out << "outputs:\n";
      printOutputs(app.out, Rows::Text(), stack::Outputs(f, readStackState(c)), "  ");
    }
    app.out << fmt::format("{} created, {} changed, {} deleted\n", done[0], done[1], done[2]);
  }
  if (!failed) return;
  std::string not_done;
  for (const std::string& line : left) not_done += "  " + line + "\n";
  app.out.flush();
  // A refusal of the request itself comes back the same on every try.
  const bool lasting = error.find("code = InvalidArgument") != std::string::npos ||
                       error.find("code = NotFound") != std::string::npos ||
                       error.find("code = PermissionDenied") != std::string::npos;
  *app.err << "not done:\n"
           << not_done
           << (lasting ? "the service refused the change itself: applying the file again will "
                         "not help until the file or the app changes\n"
                       : "apply the file again to finish\n");
  throw orbelin::Error(shown(failed->Line()) + ": " + error);
}

std::unique_ptr<Command> stackPlanCmd(App& app) {
  auto plan = newCmd("plan", "Show what apply would change");
  plan->long_help =
      "Reads the stack file and what exists in its app (every list to its last page) and "
      "prints what apply would do, one line per change in the order it would make them, and a "
      "summary. Exits 0 when nothing would change, 2 when something would, 1 on an error or a "
      "plan apply would refuse.";
  plan->example =
      R"(  orbelin stack plan -f examples/web.yaml
  # As data: the lines alone
  orbelin stack plan -f examples/web.yaml --jq '.changes[].line')";
  {
    StackFlags flags = addFileFlag(*plan);
    addPlanFlags(*plan, flags);
    std::string* out = plan->Flags().String(
        "out", "", "also save the plan to this file, for stack apply PLAN to do exactly");
    plan->run = [&app, flags, out](Command&, const Args&) {
      const Output& format = app.format();
      const ReadStack read = readStack(*flags.file, inputsOf(flags));
      const stack::File& f = read.file;
      // Known to be writable before anything is asked of the service.
      std::optional<orbelin::AtomicFile> saved;
      if (!out->empty()) saved.emplace(*out, 0600);
      const ClientCall c = stackClient(app, f);
      // plan takes no lock, but says that an apply is under way.
      if (const auto held = heldLock(c, f.name)) {
        *app.err << fmt::format(
            "note: stack {} is locked by {} (lock {}); the plan may change "
            "when that ends\n",
            shown(f.name), held->holder, held->id);
      }
      const stack::State state = readStackState(c);
      stack::Plan p = stack::MakePlan(f, state, flags.Options());
      for (std::string& r : catalogRefusals(c, f)) p.refusals.push_back(std::move(r));
      const stack::Cost cost =
          stack::Priced(p.changes, f, state, f.name, catalogPrices(c, f, state));
      const std::vector<ServiceDeploy> deploys = planServices(app, f, appOf(c));
      format.print(
          app.out, [&] { return planJSON(f, p, nullptr, &cost, &deploys); },
          [&] { printPlan(app, p, &cost, deploys); });
      refuseIfAny(p);
      if (saved) saved->Commit(savedPlanJSON(planRecord(c, read, state, p, flags.Options())));
      if (!p.changes.empty() || !deploys.empty()) throw orbelin::ExitStatus(2, "");
    };
  }
  return plan;
}

std::unique_ptr<Command> stackApplyCmd(App& app) {
  auto apply = newCmd("apply", "Make what runs match the stack file");
  apply->long_help =
      "Makes the plan's changes in dependency order: SSH keys and firewalls, then volumes, then "
      "instances, then attachments and addresses, then deletions. Independent changes run side "
      "by side, each operation waited for. A failure stops what depends on it and lets the "
      "rest finish; applying the file again finishes the job. A resource without the stack's "
      "mark is never touched.";
  apply->example =
      R"(  orbelin stack apply -f examples/web.yaml
  # Also delete what the file no longer declares, without a question (scripts)
  orbelin stack apply -f examples/web.yaml --prune --yes)";
  apply->use = "apply [PLAN]";
  apply->args = MaximumNArgs(1);
  {
    StackFlags flags = addFileFlag(*apply, false);
    addPlanFlags(*apply, flags);
    addYesFlag(*apply, flags, "apply (deletions included) without asking first");
    const WaitFlags limit = addTimeoutFlag(*apply);
    text::Duration* lock_timeout = addLockFlag(*apply);
    int64_t* width = addParallelismFlag(*apply);
    apply->run = [&app, flags, limit, lock_timeout, width](Command& self, const Args& args) {
      const Output& format = app.format();
      const size_t at_once = parallelism(width);
      // A saved plan is done exactly as it was approved, or not at all.
      std::optional<SavedPlan> saved;
      if (!args.empty()) {
        if (self.Changed("file") || self.Changed("prune") || self.Changed("adopt") ||
            self.Changed("replace") || self.Changed("var") || self.Changed("var-file")) {
          throw orbelin::Error(
              "a saved plan holds its file, variables and options: give it alone, without -f, "
              "--var, --var-file, --prune, --adopt or --replace");
        }
        saved = readSavedPlan(args[0]);
      } else if (flags.file->empty()) {
        throw orbelin::Error("give the stack file with -f FILE, or a saved plan");
      }
      // A saved plan applies with exactly the variables it was made with.
      const ReadStack read =
          saved ? readStack(saved->file, {.vars = saved->vars, .profile = saved->profile})
                : readStack(*flags.file, inputsOf(flags));
      const stack::File& f = read.file;
      const stack::PlanOptions options = saved ? saved->options : flags.Options();
      ClientCall c = stackClient(app, f);
      // Two applies of one stack at once would both make what is missing: one at a time, and
      // what the second reads is what the first made.
      const StackLock lock(app, c, f.name, lockTimeout(lock_timeout), "orbelin stack apply");
      freshDeadline(c);
      limit.Limit(self, c);
      const stack::State state = readStackState(c);
      stack::Plan p = stack::MakePlan(f, state, options);
      for (std::string& r : catalogRefusals(c, f)) p.refusals.push_back(std::move(r));
      refuseIfAny(p);
      if (saved) {
        const std::vector<std::string> moved =
            movedSince(*saved, planRecord(c, read, state, p, options));
        if (!moved.empty()) {
          std::string text;
          for (const std::string& m : moved) text += "\n  " + m;
          throw orbelin::Error(fmt::format(
              "the saved plan {} no longer holds, so nothing was changed:{}\nmake a new one "
              "with orbelin stack plan -f {} --out {}",
              shown(args[0]), text, shown(saved->file), shown(args[0])));
        }
        // Reviewed and approved as it stands: nothing more to ask.
      } else if (app.ask && !*flags.yes && !p.changes.empty()) {
        // At a terminal the whole plan is shown and asked about once, naming where it goes.
        const std::string in = appOf(c);
        std::string lines;
        for (const stack::Change& change : p.changes) lines += "\n  " + shown(change.Line());
        const std::string what = fmt::format("Apply {} change{} to stack {}", p.changes.size(),
                                             p.changes.size() == 1 ? "" : "s", shown(f.name));
        // In a protected profile one question for the whole plan, answered with its name.
        if (!app.confirmProtected(what + ":" + lines + "\n")) {
          confirmOrCancel(
              app, fmt::format("{} in profile {}, app {}?{}\nGo on?", what, cliconf::Profile(),
                               in.empty() ? "-" : shown(in), lines));
        }
      } else {
        confirmDeletions(app, f, p, flags, "stack apply");
      }
      // The services deploy after the servers they run on: planned now, deployed once the
      // plan's changes are made.
      const std::vector<ServiceDeploy> deploys = planServices(app, f, appOf(c));
      if (!p.changes.empty() || deploys.empty()) runPlan(app, format, c, f, p, at_once);
      if (!deploys.empty()) {
        deployServices(app, format.oneDocument() ? *app.err : app.out, deploys);
      }
    };
  }
  return apply;
}

std::unique_ptr<Command> stackDestroyCmd(App& app) {
  auto destroy = newCmd("destroy", "Delete everything that carries the stack's mark");
  destroy->example = R"(  orbelin stack destroy -f examples/web.yaml --yes)";
  {
    StackFlags flags = addFileFlag(*destroy);
    addYesFlag(*destroy, flags);
    const WaitFlags limit = addTimeoutFlag(*destroy);
    text::Duration* lock_timeout = addLockFlag(*destroy);
    int64_t* width = addParallelismFlag(*destroy);
    destroy->run = [&app, flags, limit, lock_timeout, width](Command& self, const Args&) {
      const Output& format = app.format();
      const size_t at_once = parallelism(width);
      const stack::File f = stack::ReadFile(*flags.file, inputsOf(flags));
      ClientCall c = stackClient(app, f);
      const StackLock lock(app, c, f.name, lockTimeout(lock_timeout), "orbelin stack destroy");
      freshDeadline(c);
      limit.Limit(self, c);
      const stack::Plan p = stack::DestroyPlan(f.name, readStackState(c));
      confirmDeletions(app, f, p, flags, "stack destroy");
      runPlan(app, format, c, f, p, at_once);
    };
  }
  return destroy;
}

std::unique_ptr<Command> stackOutputCmd(App& app) {
  auto output =
      newCmd("output [name]", "Print the stack's outputs from what runs", cli::MaximumNArgs(1));
  output->long_help =
      "Reads what carries the stack's mark and prints the values the file's outputs: section\n"
      "names (every one, or the one named: its value alone, a list one item a line).";
  output->example = R"eg(  orbelin stack output -f examples/web.yaml
  ssh root@"$(orbelin stack output -f examples/web.yaml web_ips | head -1)")eg";
  {
    StackFlags flags = addFileFlag(*output);
    output->run = [&app, flags](Command&, const Args& args) {
      const Output& format = app.format();
      const stack::File f = stack::ReadFile(*flags.file, inputsOf(flags));
      if (!args.empty() &&
          std::none_of(f.outputs.begin(), f.outputs.end(),
                       [&](const stack::Output& o) { return o.name == args[0]; })) {
        throw orbelin::Error(fmt::format("{} has no output {}", f.path, text::Quote(args[0])));
      }
      const ClientCall c = stackClient(app, f);
      std::vector<stack::OutputValue> all = stack::Outputs(f, readStackState(c));
      if (!args.empty()) {
        std::erase_if(all, [&](const stack::OutputValue& v) { return v.name != args[0]; });
      }
      format.print(
          app.out,
          [&] {
            if (!args.empty()) return text::JSONDocument(outputJSON(all[0]));
            nlohmann::ordered_json doc = nlohmann::ordered_json::object();
            for (const auto& v : all) doc[v.name] = outputJSON(v);
            return text::JSONDocument(doc);
          },
          [&](const Rows& rows) {
            if (args.empty()) {
              printOutputs(app.out, rows, all, "");
            } else if (all[0].list) {
              for (const std::string& item : all[0].items) app.out << shown(item) << "\n";
            } else {
              app.out << shown(all[0].text) << "\n";
            }
          });
    };
  }
  return output;
}

std::unique_ptr<Command> stackShowCmd(App& app) {
  auto show = newCmd("show <name>", "List what carries a stack's mark, with states", ExactArgs(1));
  show->example = R"(  orbelin stack show web)";
  show->run = [&app](Command& self, const Args& args) {
    const Output& format = app.format();
    const ClientCall c = app.clientFor(self);
    const std::vector<stack::Member> members = stack::Members(args[0], readStackState(c));
    format.print(
        app.out,
        [&] {
          nlohmann::ordered_json doc = nlohmann::ordered_json::array();
          for (const auto& m : members) {
            nlohmann::ordered_json j = {
                {"kind", stack::Word(m.kind)}, {"name", m.name}, {"id", m.id}, {"state", m.state}};
            if (m.kind == stack::Kind::Instance) {
              j["privateIp"] = m.private_ip;
              j["publicIp"] = m.public_ip;
            }
            if (m.kind == stack::Kind::FloatingIp) j["address"] = m.address;
            doc.push_back(std::move(j));
          }
          return text::JSONDocument(doc);
        },
        [&](const Rows& rows) {
          printTable(app.out, rows, "KIND\tNAME\tID\tSTATE\tADDRESS\n", members,
                     [](const stack::Member& m) {
                       std::string where = m.address;
                       for (const std::string* ip : {&m.private_ip, &m.public_ip}) {
                         if (!ip->empty()) where += (where.empty() ? "" : ", ") + *ip;
                       }
                       return fmt::format("{}\t{}\t{}\t{}\t{}\n", stack::Word(m.kind),
                                          shown(m.name), shown(m.id), shown(dash(m.state)),
                                          shown(dash(where)));
                     });
        });
  };
  return show;
}

std::unique_ptr<Command> stackUnlockCmd(App& app) {
  auto unlock = newCmd("unlock <name>", "Remove a stack's lock left by an apply that was killed",
                       ExactArgs(1));
  unlock->long_help =
      "Deletes the lock keys of the stack in the app (the file's app is not read: give --app for "
      "another). A lock goes by itself when its command ends, and expires 10 minutes after a "
      "process that was killed last renewed it; unlock removes it at once. Removing the lock of "
      "an apply that still runs lets a second one start beside it.";
  unlock->example = R"(  orbelin stack unlock web --yes)";
  {
    bool* yes = unlock->Flags().Bool("yes", false, "remove without asking first");
    unlock->Flags().Lookup("yes")->shorthand = "y";
    unlock->run = [&app, yes](Command& self, const Args& args) {
      const Output& format = app.format();
      const ClientCall c = app.clientFor(self);
      const auto held = heldLock(c, args[0]);
      if (!*yes) {
        const std::string what = held ? fmt::format("stack {} is locked by {} (lock {})",
                                                    shown(args[0]), held->holder, held->id)
                                      : fmt::format("stack {} holds no live lock", shown(args[0]));
        if (!app.ask) {
          throw orbelin::Error(what + "; give --yes to remove its lock keys without a terminal");
        }
        confirmOrCancel(app, what + ". Remove its lock keys?");
      }
      const int removed = removeLocks(c, args[0]);
      format.print(
          app.out,
          [&] {
            return text::JSONDocument({{"stack", args[0]}, {"removed", removed}});
          },
          [&] {
            app.out << fmt::format("removed {} lock key{} of stack {}\n", removed,
                                   removed == 1 ? "" : "s", shown(args[0]));
          });
    };
  }
  return unlock;
}

}  // namespace

std::unique_ptr<Command> stackCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;
  for (const auto make : {&stackPlanCmd, &stackApplyCmd, &stackDestroyCmd, &stackOutputCmd,
                          &stackShowCmd, &stackUnlockCmd}) {
    cmds.push_back(make(app));
  }
  return newGroup("stack",
                  "Declare an app's servers, disks, addresses, keys and firewalls in one file", {},
                  std::move(cmds));
}

}  // namespace cmd
