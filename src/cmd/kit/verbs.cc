/*
 * Defines the flags that commands share and does the checks, filtering, questions and waits that
 * depend on them. The work falls into two moments. While a command is built, the add functions
 * register flags and hand back small structs of pointers to the flags' values. When it runs, the
 * methods of those structs read through the pointers, and mostly ask Changed first, so that a
 * default is not taken for something the user typed. Refusals are thrown as orbelin::Error, while
 * a declined question throws ExitStatus. askFirst wraps a run function already set, and followUp
 * chains further operations after a first one.
 */
#include "cmd/kit/verbs.h"

#include <cctype>

#include "cmd/kit/operation_life.h"
#include "text/controls.h"
#include "text/quote.h"
#include "text/strconv.h"
#include "text/strings.h"

namespace cmd {

// The source is found by comparing values: the first bad text in the request is looked for among
// the flags given, then among the arguments. A text the request builder altered or took from
// elsewhere matches neither, and the error then names the request field.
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

// All steps run on the one context in c, so a deadline on it covers them together and does not
// start again for each step.
void followUp(App& app, const Output& format, const ClientCall& c,
              const orbelin::v1::Operation& first, Report report, std::vector<FollowUp> steps) {
  const auto follow = [&](const orbelin::v1::Operation& op, Report r) {
    if (format.oneDocument()) {
      waitQuietly(app, *c.client, c.ctx, op);
      return;
    }
    app.out << reportLine(op, r, Rows::Text());  // one document waits quietly, above
    maybeWait(app, *c.client, c.ctx, op, true);
  };
  // Outside the try below: when the first operation fails, its error passes through unchanged and
  // no step is started.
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
      // Starts at i, so the failed step counts as not done. With steps A, B and C and a failure in
      // B, "done" lists the first operation and A, "not done" lists B and C, and the finishing
      // commands are those of B and C.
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
    // Only the first "=" splits: "a=b=c" gives key a and value "b=c", and "a=" gives an empty
    // value. A key given twice keeps its last value.
    into[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
}

ListLimit addLimitFlag(cli::Command& cmd) {
  // The empty result has a null cmd, which onCall reads as "not a list" and so adds no filters
  // either.
  if (cmd.Name() != "list") return {};
  return {&cmd, cmd.Flags().Int64("limit", 0, "show at most this many rows")};
}

namespace {
// The list field of an answer (its one repeated message field), or null.
const google::protobuf::FieldDescriptor* itemsOf(const google::protobuf::Descriptor* answer) {
  for (int i = 0; i < answer->field_count(); ++i) {
    const auto* f = answer->field(i);
    // Map fields are repeated messages too, so they are ruled out by name; scalar fields have no
    // message type.
    if (f->is_repeated() && f->message_type() != nullptr && !f->is_map()) return f;
  }
  return nullptr;
}
}  // namespace

ColumnFlags addColumnFlags(cli::Command& cmd) {
  ColumnFlags out;
  out.columns = cmd.Flags().String(
      "columns", "",
      "the columns to show, e.g. ID,NAME,PUBLIC_IP (a header or a field's JSON name)");
  cmd.Flags().Lookup("columns")->value_name = "names";
  out.no_header = cmd.Flags().Bool("no-header", false, "leave out the header line");
  return out;
}

ListFilters addListFilters(cli::Command& cmd, wire::ListRecords records) {
  ListFilters out;
  // Returning before cmd is set keeps Active false, so Apply is not called for such a command.
  if (!records.list) return out;
  out.cmd = &cmd;
  if (records.tags) {
    out.tags = cmd.Flags().StringArray("tag", {}, "only those with the tag key=value (repeatable)");
  }
  if (records.state) {
    out.state = cmd.Flags().String("state", "", "only those in the state, e.g. running");
  }
  return out;
}

bool ListFilters::Active() const {
  return cmd != nullptr &&
         ((tags != nullptr && cmd->Changed("tag")) || (state != nullptr && cmd->Changed("state")));
}

// Runs on the answer, so a malformed --tag or unknown --state is refused only after the call. Both
// flags are checked before any item is moved or dropped.
void ListFilters::Apply(google::protobuf::Message& answer) const {
  const auto* items = itemsOf(answer.GetDescriptor());
  if (items == nullptr) return;
  const auto* record = items->message_type();
  std::vector<std::pair<std::string, std::string>> wanted;
  if (tags != nullptr && cmd->Changed("tag")) {
    for (const std::string& pair : *tags) {
      const size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) {
        throw orbelin::Error(fmt::format("--tag {} is not key=value", text::Quote(pair)));
      }
      wanted.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
  }
  const google::protobuf::EnumValueDescriptor* state_value = nullptr;
  const google::protobuf::FieldDescriptor* state_field = nullptr;
  if (state != nullptr && cmd->Changed("state")) {
    // The --state flag exists only where the records table says there is a state, so the field is
    // taken to be there.
    state_field = record->FindFieldByName("state");
    const auto* type = state_field->enum_type();
    // "running" is RESOURCE_STATE_RUNNING: the words after the type's common prefix.
    std::vector<std::string> words;
    for (int i = 0; i < type->value_count(); ++i) {
      const std::string name = type->value(i)->name();
      const size_t cut = name.rfind('_');
      // 15 is the length of "RESOURCE_STATE_", so further underscores stay in the word. For other
      // enum types only what follows the last underscore counts.
      std::string word = text::ToLower(
          name.rfind("RESOURCE_STATE_", 0) == 0 ? name.substr(15) : name.substr(cut + 1));
      // Skipped before the comparison, so the unspecified state can be neither chosen, even by its
      // full name, nor offered in the error.
      if (word == "unspecified") continue;
      words.push_back(word);
      // The short word matches in any case, the full name only as the contract spells it.
      if (text::ToLower(*state) == word || *state == name) state_value = type->value(i);
    }
    if (state_value == nullptr) {
      std::string list;
      for (size_t i = 0; i < words.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
      }
      throw orbelin::Error(fmt::format("invalid --state {}: give {}", text::Quote(*state), list));
    }
  }
  const auto* refl = answer.GetReflection();
  const auto holds = [&](const google::protobuf::Message& m) {
    const auto* r = m.GetReflection();
    // Each enum value has one descriptor, so comparing pointers compares values.
    if (state_field != nullptr && r->GetEnum(m, state_field) != state_value) return false;
    if (wanted.empty()) return true;
    const auto* tag_field = record->FindFieldByName("tags");
    std::map<std::string, std::string> has;
    for (int i = 0; i < r->FieldSize(m, tag_field); ++i) {
      const auto& entry = r->GetRepeatedMessage(m, tag_field, i);
      const auto* er = entry.GetReflection();
      const auto* ed = entry.GetDescriptor();
      has[er->GetString(entry, ed->map_key())] = er->GetString(entry, ed->map_value());
    }
    for (const auto& [k, v] : wanted) {
      const auto it = has.find(k);
      if (it == has.end() || it->second != v) return false;
    }
    return true;
  };
  int kept = 0;
  const int n = refl->FieldSize(answer, items);
  for (int i = 0; i < n; ++i) {
    if (!holds(refl->GetRepeatedMessage(answer, items, i))) continue;
    // Moves a kept item down over one already rejected, so kept items stay in order. Of A B C D
    // with B and D holding, the swaps give B A C D, then B D C A, and the loop below removes the
    // last two.
    if (kept != i) refl->SwapElements(&answer, items, kept, i);
    ++kept;
  }
  for (int i = n; i > kept; --i) refl->RemoveLast(&answer, items);
}

int64_t ListLimit::Value() const {
  // Without the Changed test the default of 0 would be refused below, as a typed --limit 0 is.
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
  // Subtracts from the clock's maximum because adding a huge timeout to now could overflow.
  if (timeout > net::Clock::time_point::max() - net::Clock::now()) {
    throw orbelin::Error(fmt::format("invalid --timeout {}: longer than the clock can count",
                                     text::FormatDuration(timeout)));
  }
}

WaitFlags addTimeoutFlag(cli::Command& cmd) {
  WaitFlags flags;
  // The default is what the help shows; Limit ignores it unless the flag was given.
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
  // The fresh context starts without the call's outgoing metadata, so it is copied over.
  c.ctx = ctx.WithMetadata(c.ctx.OutgoingMetadata());
  c.cancel = std::move(cancel);
}

void confirmOrCancel(App& app, const std::string& question) {
  *app.err << text::EscapeControls(question) << " [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no.
  if (!std::getline(*app.in, answer)) answer.clear();
  answer = text::ToLower(text::TrimSpace(answer));
  if (answer != "y" && answer != "yes") throw orbelin::ExitStatus(1, "cancelled");
}

void askFirst(App& app, cli::Command& cmd, const std::string& question, Describe describe) {
  // "Delete instance" -> "delete without asking first".
  const std::string verb = text::ToLower(question.substr(0, question.find(' ')));
  bool* yes = cmd.Flags().Bool("yes", false, verb + " without asking first");
  cmd.Flags().Lookup("yes")->shorthand = "y";
  // The old run function is moved into the new one, which calls it once the question is settled or
  // not needed.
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
      // What it touches by name and id, and where: the app, and the profile when it is not
      // the default one.
      std::string text = about.name.empty() || about.name == id
                             ? fmt::format("{} {}", question, id)
                             : fmt::format("{} {} ({})", question, about.name, id);
      // When this returns true the command runs at once, without the [y/N] question.
      if (app.confirmProtected(text)) {
        run(self, args);
        return;
      }
      text += app.where() + "?";
      // Two consequences read "? Its floating IP fip-1 is released; volume vol-1 is deleted."
      for (size_t i = 0; i < about.consequences.size(); ++i) {
        std::string part = about.consequences[i];
        if (i == 0)
          part = text::ToUpper(part.substr(0, 1)) + part.substr(std::min<size_t>(1, part.size()));
        text += (i == 0 ? " " : "; ") + part;
      }
      if (!about.consequences.empty()) text += ".";
      // Names come from the server, and confirmOrCancel lets line feeds through, so they are
      // escaped here to keep the question on one line.
      confirmOrCancel(app, text::EscapeLineBreaks(text));
    }
    run(self, args);
  };
}

}  // namespace cmd
