#include "cmd/verbs.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "text/quote.h"

namespace cmd {

void checkText(command::Command& cmd, const Args& args, const google::protobuf::Message& request) {
  const auto bad = orbelinsdk::InvalidUTF8(request);
  if (!bad) return;
  for (const command::Flag* f : cmd.LocalFlags()) {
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

void copyCommonFields(const google::protobuf::Message& from, google::protobuf::Message& to) {
  using google::protobuf::FieldDescriptor;
  const auto* fr = from.GetReflection();
  const auto* tr = to.GetReflection();
  for (int i = 0; i < from.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* f = from.GetDescriptor()->field(i);
    const FieldDescriptor* t = to.GetDescriptor()->FindFieldByName(f->name());
    if (t == nullptr || f->is_map() || t->is_map() || t->type() != f->type() ||
        t->is_repeated() != f->is_repeated() || t->message_type() != f->message_type() ||
        t->enum_type() != f->enum_type()) {
      continue;
    }
    tr->ClearField(&to, t);
    if (f->is_repeated()) {
      for (int j = 0; j < fr->FieldSize(from, f); ++j) {
        switch (f->cpp_type()) {
          case FieldDescriptor::CPPTYPE_STRING:
            tr->AddString(&to, t, fr->GetRepeatedString(from, f, j));
            break;
          case FieldDescriptor::CPPTYPE_MESSAGE:
            tr->AddMessage(&to, t)->CopyFrom(fr->GetRepeatedMessage(from, f, j));
            break;
          case FieldDescriptor::CPPTYPE_INT32: tr->AddInt32(&to, t, fr->GetRepeatedInt32(from, f, j)); break;
          case FieldDescriptor::CPPTYPE_INT64: tr->AddInt64(&to, t, fr->GetRepeatedInt64(from, f, j)); break;
          case FieldDescriptor::CPPTYPE_UINT32: tr->AddUInt32(&to, t, fr->GetRepeatedUInt32(from, f, j)); break;
          case FieldDescriptor::CPPTYPE_UINT64: tr->AddUInt64(&to, t, fr->GetRepeatedUInt64(from, f, j)); break;
          case FieldDescriptor::CPPTYPE_DOUBLE: tr->AddDouble(&to, t, fr->GetRepeatedDouble(from, f, j)); break;
          case FieldDescriptor::CPPTYPE_FLOAT: tr->AddFloat(&to, t, fr->GetRepeatedFloat(from, f, j)); break;
          case FieldDescriptor::CPPTYPE_BOOL: tr->AddBool(&to, t, fr->GetRepeatedBool(from, f, j)); break;
          case FieldDescriptor::CPPTYPE_ENUM: tr->AddEnumValue(&to, t, fr->GetRepeatedEnumValue(from, f, j)); break;
        }
      }
      continue;
    }
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: tr->SetString(&to, t, fr->GetString(from, f)); break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (fr->HasField(from, f)) tr->MutableMessage(&to, t)->CopyFrom(fr->GetMessage(from, f));
        break;
      case FieldDescriptor::CPPTYPE_INT32: tr->SetInt32(&to, t, fr->GetInt32(from, f)); break;
      case FieldDescriptor::CPPTYPE_INT64: tr->SetInt64(&to, t, fr->GetInt64(from, f)); break;
      case FieldDescriptor::CPPTYPE_UINT32: tr->SetUInt32(&to, t, fr->GetUInt32(from, f)); break;
      case FieldDescriptor::CPPTYPE_UINT64: tr->SetUInt64(&to, t, fr->GetUInt64(from, f)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: tr->SetDouble(&to, t, fr->GetDouble(from, f)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: tr->SetFloat(&to, t, fr->GetFloat(from, f)); break;
      case FieldDescriptor::CPPTYPE_BOOL: tr->SetBool(&to, t, fr->GetBool(from, f)); break;
      case FieldDescriptor::CPPTYPE_ENUM: tr->SetEnumValue(&to, t, fr->GetEnumValue(from, f)); break;
    }
  }
}

std::unique_ptr<command::Command> newCmd(std::string use, std::string short_help,
                                         command::ArgsFunc args) {
  auto cmd = std::make_unique<command::Command>(std::move(use), std::move(short_help));
  cmd->args = std::move(args);
  return cmd;
}

std::unique_ptr<command::Command> newGroup(std::string use, std::string short_help,
                                           std::vector<std::string> aliases,
                                           std::vector<std::unique_ptr<command::Command>> children) {
  auto group = std::make_unique<command::Command>(std::move(use), std::move(short_help));
  group->aliases = std::move(aliases);
  group->AddCommands(std::move(children));
  return group;
}

}  // namespace cmd
