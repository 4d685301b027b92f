#include "cmd/kit/verbs.h"

#include <cctype>

#include "cmd/kit/operation_life.h"
#include "text/controls.h"
#include "text/quote.h"
#include "text/strconv.h"
#include "text/strings.h"

namespace cmd {

void checkText(cli::Command& cmd, const Args& args, const google::protobuf::Message& request) {
  const auto bad = orbelinsdk::InvalidUTF8(request);
  if (!bad) return;
  for (const cli::Flag* f : cmd.LocalFlags()) {
    if (f->changed && f->value->String() == bad->value) {
      throw orbelin::Error(fmt::format("invalid argument {} for \"--{}\" flag: not valid UTF-8",
                                       text::Quote(bad->value), f->name));
    }
  }
  for (const std::string& arg : args) {
    if (arg == bad->value) {
      throw orbelin::Error(fmt::format("argument {} is not valid UTF-8", text::Quote(arg)));
    }
  }
  throw orbelin::Error("field " + bad->field + " of the request is not valid UTF-8");
}

std::unique_ptr<cli::Command> newCmd(std::string use, std::string short_help, cli::ArgsFunc args) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  cmd->args = std::move(args);
  return cmd;
}

std::unique_ptr<cli::Command> newGroup(std::string use, std::string short_help,
                                       std::vector<std::string> aliases,
                                       std::vector<std::unique_ptr<cli::Command>> children) {
  auto group = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  group->aliases = std::move(aliases);
  group->AddCommands(std::move(children));
  return group;
}

void followUp(App& app, const Output& format, const ClientCall& c,
              const orbelin::v1::Operation& first, Report report, std::vector<FollowUp> steps) {
  const auto follow = [&](const orbelin::v1::Operation& op, Report r) {
    if (format.oneDocument()) {
      waitQuietly(app, *c.client, c.ctx, op);
      return;
    }
    app.out << reportLine(op, r);
    maybeWait(app, *c.client, c.ctx, op, true);
  };
  follow(first, report);
  std::vector<std::string> done = {first.action() + " " + first.resource_id()};
  for (size_t i = 0; i < steps.size(); ++i) {
    try {
      follow(steps[i].start(c), steps[i].report);
      done.push_back(steps[i].what);
    } catch (const orbelin::ExitStatus&) {
      throw;  // interrupted: the resume line says what goes on
    } catch (const orbelin::Error& e) {
      std::vector<std::string> left;
      std::string finish;
      for (size_t j = i; j < steps.size(); ++j) {
        left.push_back(steps[j].what);
        finish += "  " + steps[j].finish() + "\n";
      }
      *app.err << text::EscapeControls(fmt::format("done: {}\nnot done: {}\nfinish with:\n{}",
                                                   joinTexts(done, ", "), joinTexts(left, ", "),
                                                   finish));
      throw orbelin::Error(steps[i].what + ": " + e.what(), e);
    }
  }
}

void putPairs(const std::vector<std::string>& pairs, const char* flag,
              google::protobuf::Map<std::string, std::string>& into) {
  for (const std::string& pair : pairs) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw orbelin::Error(fmt::format("--{} {} is not key=value", flag, text::Quote(pair)));
    }
    into[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
}

ListLimit addLimitFlag(cli::Command& cmd) {
  if (cmd.Name() != "list") return {};
  return {&cmd, cmd.Flags().Int64("limit", 0, "show at most this many rows")};
}

int64_t ListLimit::Value() const {
  if (value == nullptr || !cmd->Changed("limit")) return 0;
  if (*value < 1) {
    throw orbelin::Error(
        fmt::format("invalid --limit {}: give a number of rows of 1 or more", *value));
  }
  return *value;
}

void checkTimeout(text::Duration timeout) {
  if (timeout <= text::Duration::zero()) {
    throw orbelin::Error(fmt::format("invalid --timeout {}: give a duration above zero, such as 5m",
                                     text::FormatDuration(timeout)));
  }
  if (timeout > net::Clock::time_point::max() - net::Clock::now()) {
    throw orbelin::Error(fmt::format("invalid --timeout {}: longer than the clock can count",
                                     text::FormatDuration(timeout)));
  }
}

WaitFlags addTimeoutFlag(cli::Command& cmd) {
  WaitFlags flags;
  flags.timeout = cmd.Flags().Duration(
      "timeout", std::chrono::duration_cast<text::Duration>(kAPICommandTimeout),
      "how long to wait in total");
  return flags;
}

WaitFlags addWaitFlags(cli::Command& cmd, const char* wait_help) {
  bool* wait = cmd.Flags().Bool("wait", false, wait_help);
  WaitFlags flags = addTimeoutFlag(cmd);
  flags.wait = wait;
  return flags;
}

void WaitFlags::Limit(const cli::Command& cmd, ClientCall& c) const {
  if (timeout == nullptr || !cmd.Changed("timeout")) return;
  checkTimeout(*timeout);
  // A fresh deadline: a derived context could only shorten the usual limit, never extend it.
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), *timeout);
  c.ctx = ctx.WithMetadata(c.ctx.OutgoingMetadata());
  c.cancel = std::move(cancel);
}

void confirmOrCancel(App& app, const std::string& question) {
  *app.err << text::EscapeControls(question) << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(*app.in, answer)) answer.clear();
  answer = text::ToLower(text::TrimSpace(answer));
  if (answer != "y" && answer != "yes") throw orbelin::ExitStatus(1, "cancelled");
}

void askFirst(App& app, cli::Command& cmd, const std::string& question, Describe describe) {
  // "Delete instance" -> "delete without asking first".
  const std::string verb = text::ToLower(question.substr(0, question.find(' ')));
  bool* yes = cmd.Flags().Bool("yes", false, verb + " without asking first");
  cmd.Flags().Lookup("yes")->shorthand = "y";
  cmd.run = [&app, question, yes, describe, run = std::move(cmd.run)](cli::Command& self,
                                                                      const Args& args) {
    if (app.ask && !*yes) {
      const std::string id = args.empty() ? "" : args[0];
      About about;
      if (describe && !id.empty()) {
        try {
          about = describe(app.clientFor(self), id);
        } catch (const orbelin::Error& e) {
          // Nothing of that id: no question about it (a name is then looked up, and asked
          // about by its id). Otherwise unreadable: the question names the id alone, and the
          // call itself says why.
          if (orbelinsdk::StatusCodeOf(e) == grpc::StatusCode::NOT_FOUND) throw;
        }
      }
      std::string text = fmt::format("{} {}", question, id);
      if (!about.name.empty() && about.name != id) text += fmt::format(" ({})", about.name);
      text += "?";
      for (size_t i = 0; i < about.consequences.size(); ++i) {
        std::string part = about.consequences[i];
        if (i == 0)
          part = text::ToUpper(part.substr(0, 1)) + part.substr(std::min<size_t>(1, part.size()));
        text += (i == 0 ? " " : "; ") + part;
      }
      if (!about.consequences.empty()) text += ".";
      confirmOrCancel(app, text::EscapeLineBreaks(text));
    }
    run(self, args);
  };
}

}  // namespace cmd
