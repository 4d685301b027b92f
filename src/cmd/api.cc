// orbelin api: any procedure of the contract by name, or any path of the REST API, for what no
// command covers yet. Requests are built from the contract's JSON form and --field pairs.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <iterator>
#include <memory>

#include "base/file.h"
#include "cmd/kit/verbs.h"
#include "orbelinsdk/client.h"
#include "text/json.h"
#include "text/quote.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "wire/columns.h"
#include "wire/contract.h"

namespace cmd {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

namespace {

// Turns one command line into one API call: a target starting with / goes out as a REST request,
// and anything else is looked up as a procedure of the contract. Procedure messages are built at
// run time from descriptors, so no generated type is needed for them. The request is layered: the
// JSON from --input first, then each --field on top through reflection, then a question if the
// procedure deletes or replaces. The client is created only after these steps, so a mistake in the
// input is reported before any call.
constexpr size_t kInputLimit = 16 << 20;
// The trailing dot belongs to the prefix, so cutting it off leaves exactly Service/Method.
constexpr const char* kPackage = "orbelin.v1.";

// "StorageService/GetVolume": how procedures are shown and completed.
std::string shortName(const MethodDescriptor* m) { return m->service()->name() + "/" + m->name(); }

// The procedure named "orbelin.v1.Service/Method" or "Service/Method".
const MethodDescriptor* findProcedure(std::string name) {
  // rfind with position 0 tests the prefix only. The name is a copy, so it can be cut in place:
  // orbelin.v1.StorageService/GetVolume becomes StorageService/GetVolume.
  if (name.rfind(kPackage, 0) == 0) name.erase(0, std::string(kPackage).size());
  std::vector<std::string> names;
  for (const MethodDescriptor* m : wire::Procedures()) {
    // The match is exact, case included. The names gathered on the way serve only the suggestions
    // of the error below.
    if (shortName(m) == name) return m;
    names.push_back(shortName(m));
  }
  // A method's name alone is enough to suggest its full name.
  std::string hint = text::Suggestions(name, names);
  if (hint.empty()) {
    // The part after the slash, or the whole name when there is none: both Foo/GetVolum and
    // GetVolum give GetVolum.
    const std::string method =
        name.substr(name.find('/') == std::string::npos ? 0 : name.find('/') + 1);
    // The rule commands are suggested by (text::Near), over the methods' own names.
    std::vector<std::string> methods;
    // Keeps methods parallel to names: methods[i] is the method part of names[i], which the loop
    // below relies on to get back to the full name.
    for (const std::string& n : names) methods.push_back(n.substr(n.find('/') + 1));
    const std::vector<std::string> close = text::Near(method, methods, false);
    std::vector<std::string> near;
    // Goes over all procedures and not over close, so a method name found in two services suggests
    // both full names.
    for (size_t i = 0; i < names.size(); ++i) {
      if (std::find(close.begin(), close.end(), methods[i]) != close.end()) {
        near.push_back(names[i]);
      }
    }
    hint = text::DidYouMean(near);
  }
  throw orbelin::Error(fmt::format("unknown procedure {}{}", text::Quote(name), hint));
}

// A field of desc by its name in the contract or its JSON name.
const FieldDescriptor* findField(const Descriptor* desc, const std::string& name,
                                 const std::string& path) {
  if (const auto* f = desc->FindFieldByName(name)) return f;
  // The contract name is tried first. This loop then accepts the JSON spelling, so both page_size
  // and pageSize find the same field.
  for (int i = 0; i < desc->field_count(); ++i) {
    if (desc->field(i)->json_name() == name) return desc->field(i);
  }
  // The error shows the dotted path so far, but suggestions compare only the part that failed, and
  // they offer contract names.
  std::vector<std::string> names;
  for (int i = 0; i < desc->field_count(); ++i) names.push_back(desc->field(i)->name());
  throw orbelin::Error(fmt::format("unknown field {} in {}{}", text::Quote(path), desc->full_name(),
                                   text::Suggestions(name, names)));
}

// The map test comes first because a map field also has a message type, that of its entries, and
// would otherwise be called a message.
std::string describe(const FieldDescriptor* f) {
  return f->is_map() ? "a map" : f->message_type() != nullptr ? "a message" : f->type_name();
}

// Sets (or, for a repeated field, appends) field f of m from the text of a --field value.
void setScalar(Message& m, const FieldDescriptor* f, const std::string& value,
               const std::string& path) {
  const auto* refl = m.GetReflection();
  const bool rep = f->is_repeated();
  // Errors thrown in the switch say only what is wrong with the value. The handler puts the field
  // path and the value in front. Message values are dealt with after the try, so their error is
  // not wrapped a second time.
  try {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        rep ? refl->AddString(&m, f, value) : refl->SetString(&m, f, value);
        return;
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool b = text::ParseBool(value);
        rep ? refl->AddBool(&m, f, b) : refl->SetBool(&m, f, b);
        return;
      }
      case FieldDescriptor::CPPTYPE_INT32: {
        // The width 32 is passed to the parser because the cast itself checks nothing.
        const auto v = static_cast<int32_t>(text::ParseInt(value, 32));
        rep ? refl->AddInt32(&m, f, v) : refl->SetInt32(&m, f, v);
        return;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const int64_t v = text::ParseInt(value, 64);
        rep ? refl->AddInt64(&m, f, v) : refl->SetInt64(&m, f, v);
        return;
      }
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64: {
        const int64_t v = text::ParseInt(value, 64);
        // Must come before the casts to unsigned: -1 cast to uint64_t would become
        // 18446744073709551615.
        if (v < 0) throw orbelin::Error("a negative number");
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_UINT32) {
          // v is not negative here, so only the upper end is left to check. Without it 4294967296
          // would be cut to 0 by the cast.
          if (v > UINT32_MAX) throw orbelin::Error("out of range");
          rep ? refl->AddUInt32(&m, f, static_cast<uint32_t>(v))
              : refl->SetUInt32(&m, f, static_cast<uint32_t>(v));
        } else {
          rep ? refl->AddUInt64(&m, f, static_cast<uint64_t>(v))
              : refl->SetUInt64(&m, f, static_cast<uint64_t>(v));
        }
        return;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const double v = text::ParseFloat(value);
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
          rep ? refl->AddDouble(&m, f, v) : refl->SetDouble(&m, f, v);
        } else {
          // Parsed as a double and then narrowed, so digits a float cannot hold are rounded:
          // 16777217 becomes 16777216.
          rep ? refl->AddFloat(&m, f, static_cast<float>(v))
              : refl->SetFloat(&m, f, static_cast<float>(v));
        }
        return;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        // Looks up value names only, so the number of an enum value is refused like any unknown
        // name.
        const auto* e = f->enum_type()->FindValueByName(value);
        if (e == nullptr) {
          std::vector<std::string> names;
          for (int i = 0; i < f->enum_type()->value_count(); ++i) {
            names.push_back(f->enum_type()->value(i)->name());
          }
          throw orbelin::Error(fmt::format("not a value of {}{}", f->enum_type()->full_name(),
                                           text::Suggestions(value, names)));
        }
        rep ? refl->AddEnum(&m, f, e) : refl->SetEnum(&m, f, e);
        return;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Leaves the switch for the JSON step after the try. The other cases all return or throw,
        // so only message fields get there.
        break;
    }
  } catch (const orbelin::Error& e) {
    throw orbelin::Error(fmt::format("--field {}: {}: {}", path, text::Quote(value), e.what()));
  }
  // A message value (a timestamp, a nested record) in its JSON form, quoted or not.
  Message* target = rep ? refl->AddMessage(&m, f) : refl->MutableMessage(&m, f);
  // The text is tried as given and then as a JSON string. A duration typed as 1.5s is not JSON by
  // itself but parses once quoted, while {"a":1} already works on the first try.
  for (const std::string& json : {value, text::JSONString(value)}) {
    // A failed first try may leave fields behind. For a single field this also drops what --input
    // had put there, so the value replaces the message instead of merging into it.
    target->Clear();
    if (google::protobuf::util::JsonStringToMessage(json, target).ok()) return;
  }
  throw orbelin::Error(fmt::format("--field {}: {} is not {} in its JSON form", path,
                                   text::Quote(value), f->message_type()->full_name()));
}

// Applies one --field key=value: dotted keys reach into nested messages, and the key after a
// map field's name is the entry's key.
void applyField(Message& request, const std::string& pair) {
  // Only the first '=' splits, so the value may hold others. An empty key gets past this check and
  // fails in findField as an unknown field.
  const size_t eq = pair.find('=');
  if (eq == std::string::npos) {
    throw orbelin::Error(fmt::format("--field {} is not key=value", text::Quote(pair)));
  }
  const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
  Message* m = &request;
  size_t start = 0;
  // One pass per part of the key. For page.page_size=10, the first pass finds page, moves m into
  // that message and sets start to 5; the second finds page_size, sees no further dot and sets 10.
  for (;;) {
    const size_t dot = key.find('.', start);
    const std::string part =
        key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const FieldDescriptor* f = findField(m->GetDescriptor(), part, key.substr(0, dot));
    // Tested before the list check below, since a map field counts as repeated and would be
    // refused there.
    if (f->is_map()) {
      if (dot == std::string::npos) {
        throw orbelin::Error(fmt::format("--field {}: name the entry, {}.KEY=value", key, key));
      }
      // A map entry is a message with a key and a value field, so setScalar can convert both to
      // their own types.
      Message* entry = m->GetReflection()->AddMessage(m, f);
      const auto* kf = entry->GetDescriptor()->map_key();
      const auto* vf = entry->GetDescriptor()->map_value();
      // All text after the dot is the entry's key, further dots included: labels.a.b=c sets the
      // entry a.b.
      setScalar(*entry, kf, key.substr(dot + 1), key);
      setScalar(*entry, vf, value, key);
      return;
    }
    if (dot == std::string::npos) {
      // The last part of the key. A single field overwrites what --input gave, while a list grows:
      // a list holding x becomes x, y.
      setScalar(*m, f, value, key);
      return;
    }
    // A path can only go through a single message. A list is refused because the key has no way to
    // say which item is meant.
    if (f->message_type() == nullptr || f->is_repeated()) {
      throw orbelin::Error(fmt::format("--field {}: {} is {}, not a message", key,
                                       key.substr(0, dot),
                                       f->is_repeated() ? "a list" : describe(f)));
    }
    // Returns the nested message already there, or creates it, so its other fields from --input
    // are kept.
    m = m->GetReflection()->MutableMessage(m, f);
    start = dot + 1;
  }
}

std::string readInput(App& app, const std::string& input) {
  if (input == "-") {
    std::string text;
    // Reads raw characters, so spaces and line breaks in the input are kept.
    std::istreambuf_iterator<char> it(*app.in), end;
    for (; it != end; ++it) {
      // Checked before each character is added: exactly 16777216 bytes pass and one more is
      // refused, so an endless input cannot fill the memory.
      if (text.size() >= kInputLimit) throw orbelin::Error("standard input is larger than 16 MiB");
      text.push_back(*it);
    }
    return text;
  }
  return orbelin::ReadFile(input, kInputLimit, fmt::format("{} is larger than 16 MiB", input));
}

// -o tsv of an answer: a row per item of a list answer (one repeated message field), else one
// row; the cells are each record's fields that hold one value, in the contract's order.
std::string tsvOf(const Message& answer) {
  const auto row = [](const Message& m) {
    std::string line;
    bool first = true;
    for (int i = 0; i < m.GetDescriptor()->field_count(); ++i) {
      const FieldDescriptor* f = m.GetDescriptor()->field(i);
      // Lists, maps and nested messages do not fit in one cell, so they are left out of the row.
      if (f->is_repeated() || f->message_type() != nullptr) continue;
      // first decides about the tab, not i == 0, because the leading fields may have been skipped.
      // The dereference relies on the name coming from m's own descriptor.
      line += (first ? "" : "\t") + Rows::Cells().cell(*wire::FieldCell(m, f->name()));
      first = false;
    }
    return line + "\n";
  };
  const auto* desc = answer.GetDescriptor();
  const auto* refl = answer.GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor* f = desc->field(i);
    // Maps are skipped although they too are repeated messages. The first real list in contract
    // order decides the output.
    if (!f->is_repeated() || f->message_type() == nullptr || f->is_map()) continue;
    std::string out;
    for (int j = 0; j < refl->FieldSize(answer, f); ++j) {
      out += row(refl->GetRepeatedMessage(answer, f, j));
    }
    // Returns even when the list is empty, so an empty list prints nothing instead of a row made
    // of the answer's other fields.
    return out;
  }
  return row(answer);
}

// The procedures that change or remove what they name as a whole: asked about first.
bool replacesOrDeletes(const std::string& method) {
  // Goes by the method's name alone. UpdateFirewallRules would be asked about: it starts with
  // Update, and its 19 characters end in Rules from position 14. UpdateVolume would not.
  return method.rfind("Delete", 0) == 0 || method.rfind("Set", 0) == 0 ||
         (method.rfind("Update", 0) == 0 && method.size() > 5 &&
          method.compare(method.size() - 5, 5, "Rules") == 0);
}

}  // namespace

std::unique_ptr<Command> apiCmd(App& app) {
  auto cmd = newCmd("api <procedure|/path>", "Call any procedure of the API, or a REST path",
                    cli::ExactArgs(1));
  cmd->example =
      R"(  orbelin api ComputeService/ListInstances
  orbelin api StorageService/GetVolume --field id=vol-1
  orbelin api /api/auth/me)";
  cmd->long_help =
      "Calls one procedure of the API by its name, with or without the package "
      "(orbelin.v1.StorageService/GetVolume or StorageService/GetVolume), and prints the answer "
      "as JSON. The request is the JSON form from --input (- for standard input) with --field "
      "key=value pairs on top; dotted keys reach nested fields (--field page.page_size=10). An "
      "argument starting with / is a request to the REST API instead: GET, or POST when there "
      "is input, unless --method says otherwise. Either way the call carries your session and "
      "app, as every command does.\n\n"
      "--jq and -o apply to the answer as to every command's: the document of a list procedure "
      "is its list (-o json, --jq), -o tsv prints a row per item; without them the whole "
      "answer is printed as JSON, paging included. A procedure that deletes or replaces what "
      "it names (Delete..., Set..., Update...Rules) asks first at a terminal; --yes does not.\n\n"
      "Every procedure has a command that calls it except PaasService's: the service group "
      "works with the same apps through the REST API, which is the one the platform supports "
      "for them; reach the procedures here when you need them.";
  auto& f = cmd->Flags();
  auto* input = f.String("input", "", "request body as JSON from a `file` (- for standard input)");
  auto* fields =
      f.StringArray("field", {}, "request field as key=value (repeatable; wins over --input)");
  auto* method = f.String("method", "", "REST method (default GET, or POST with --input)");
  auto* yes =
      f.Bool("yes", false, "call a procedure that deletes or replaces without asking first");
  // Lookup needs the flag to exist already, so this has to stay after the Bool call that adds it.
  f.Lookup("yes")->shorthand = "y";
  cmd->complete_args = [](Command&, const std::vector<std::string>& args,
                          const std::string&) -> std::vector<std::string> {
    // The command takes one argument, so nothing is offered once it is there.
    if (!args.empty()) return {};
    std::vector<std::string> out;
    for (const MethodDescriptor* m : wire::Procedures()) out.push_back(shortName(m));
    return out;
  };
  cmd->run = [&app, input, fields, method, yes](Command&, const Args& a) {
    const Output& format = app.format();  // refuses an unknown --output before any call
    const std::string& target = a[0];
    std::string body;
    // Read before the target is looked at, so an unreadable file stops both kinds of call in the
    // same way.
    if (!input->empty()) body = readInput(app, *input);

    if (!target.empty() && target[0] == '/') {
      // A space or line break would change the HTTP request line. The cast matters where char is
      // signed: the bytes of non-ASCII UTF-8 text would be negative and count as control
      // characters.
      if (std::any_of(target.begin(), target.end(), [](char ch) {
            return static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f;
          })) {
        throw orbelin::Error(
            fmt::format("path {} holds spaces or control characters", text::Quote(target)));
      }
      if (!fields->empty())
        throw orbelin::Error("--field is for procedures; give a REST body with --input");
      std::string verb = *method;
      // A method is a token (RFC 9110); letters are all any API uses, and anything else (a
      // space, CR or LF) would change the request line.
      if (!verb.empty() && !std::all_of(verb.begin(), verb.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
          })) {
        throw orbelin::Error(
            fmt::format("--method {} is not an HTTP method (letters only)", text::Quote(verb)));
      }
      // Done after the letters check, so --method get is accepted and sent as GET.
      verb = text::ToUpper(verb);
      // The choice depends on the flag, not on the body: an empty file given with --input still
      // makes a POST.
      if (verb.empty()) verb = input->empty() ? "GET" : "POST";
      RESTCall c = app.restCall();
      std::string answer;
      // A null body means none was given. The callback stores the text in answer, which is read
      // after the call returns.
      c.client->Do(c.ctx, verb, target, input->empty() ? nullptr : &body,
                   [&answer](const std::string& text) { answer = text; });
      // The API's JSON as one document, its members in the API's order; an empty answer
      // prints nothing, and one that is not JSON is printed as it came.
      if (text::TrimSpace(answer).empty()) return;
      std::string doc;
      try {
        doc = text::JSONDocument(text::ParseOrderedJSON(answer));
      } catch (const std::exception&) {
        // An output form that promises one document cannot carry plain text, so this is an error
        // there and not a fallback.
        if (format.oneDocument()) throw orbelin::Error("the answer is not JSON");
        // back() needs a non-empty string, which the check for an empty answer above ensures. A
        // line break is added only when the text lacks one.
        app.out << answer << (answer.back() == '\n' ? "" : "\n");
        return;
      }
      format.print(
          app.out, [&] { return doc; }, [&] { app.out << doc; });
      return;
    }

    if (!method->empty())
      throw orbelin::Error("--method is for REST paths (arguments starting with /)");
    const MethodDescriptor* m = findProcedure(target);
    // Messages made from this factory must not outlive it. Being declared first, it is destroyed
    // after request and answer.
    google::protobuf::DynamicMessageFactory factory;
    // The factory owns the prototype. New makes a separate message, which the unique_ptr owns.
    std::unique_ptr<Message> request(factory.GetPrototype(m->input_type())->New());
    std::unique_ptr<Message> answer(factory.GetPrototype(m->output_type())->New());
    if (!body.empty()) {
      const auto status = google::protobuf::util::JsonStringToMessage(body, request.get());
      if (!status.ok()) {
        throw orbelin::Error(fmt::format("--input is not a {} in JSON: {}",
                                         m->input_type()->full_name(),
                                         std::string(status.message())));
      }
    }
    // Runs after --input so that the fields win, and in the order given, so the later of two
    // values for the same single field stays.
    for (const std::string& pair : *fields) applyField(*request, pair);
    // Asked once the request is complete, so the question can show what will be sent, and before
    // the client is created.
    if (app.ask && !*yes && replacesOrDeletes(m->name())) {
      confirmOrCancel(
          app, fmt::format("Call {} with {}?", shortName(m), messageJSON(*request, Fields::kSet)));
    }
    ClientCall c = app.client();
    // The method is passed as a descriptor, and the answer is filled in place, which is why it was
    // created with the procedure's output type.
    c.client->CallMethod(c.ctx, *m, *request, answer.get());
    // Without -o or --jq the whole answer, meta with its next page token included: api shows
    // what was sent.
    format.print(
        app.out, [&](Fields fields) { return jsonDocument(*answer, fields); },
        [&](const Rows& rows) {
          // Cell output goes through tsvOf, whose rows already end in a line break. The JSON form
          // gets its own added here.
          app.out << (rows.cells() ? tsvOf(*answer) : messageJSON(*answer, Fields::kSet) + "\n");
        });
  };
  return cmd;
}

}  // namespace cmd
