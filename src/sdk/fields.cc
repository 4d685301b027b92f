/*
 * Copies fields between two protobuf messages of possibly different types, matching them by name
 * through reflection. Fields that do not correspond exactly are passed over without an error, and
 * what the target holds in them stays.
 */
#include "sdk/fields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

namespace orbelinsdk {

void CopyCommonFields(const google::protobuf::Message& from, google::protobuf::Message& to,
                      const CopyOptions& opts) {
  using google::protobuf::FieldDescriptor;
  const auto* fr = from.GetReflection();
  const auto* tr = to.GetReflection();
  for (int i = 0; i < from.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* f = from.GetDescriptor()->field(i);
    const FieldDescriptor* t = to.GetDescriptor()->FindFieldByName(f->name());
    // Message and enum types are compared by descriptor pointer, so both messages must take them
    // from the same pool; for other types both pointers are null and equal. The null check on t
    // comes first because the later tests read through it.
    if (t == nullptr || opts.except.count(f->name()) > 0 || f->is_map() || t->is_map() ||
        t->type() != f->type() || t->is_repeated() != f->is_repeated() ||
        t->message_type() != f->message_type() || t->enum_type() != f->enum_type()) {
      continue;
    }
    if (f->is_repeated()) {
      const int n = fr->FieldSize(from, f);
      if (opts.skip_empty && n == 0) continue;
      // The list is replaced, not appended to: [a, b] over [x] gives [a, b]. An empty source list
      // clears the target, unless skip_empty left it alone above.
      tr->ClearField(&to, t);
      for (int j = 0; j < n; ++j) {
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
          // Enums are copied by number, which also works for a value that has no name in the enum.
          case FieldDescriptor::CPPTYPE_ENUM: tr->AddEnumValue(&to, t, fr->GetRepeatedEnumValue(from, f, j)); break;
        }
      }
      continue;
    }
    // Only a set message, and under skip_empty only a value other than zero or "", is copied.
    const auto copy = [&](bool empty, auto set) {
      // Without skip_empty, a scalar that is unset in the source reads as its default, and that
      // default overwrites the target's value.
      if (!(opts.skip_empty && empty)) set();
    };
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        const std::string v = fr->GetString(from, f);
        copy(v.empty(), [&] { tr->SetString(&to, t, v); });
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Presence decides here, whatever skip_empty says: a message that is set but empty still
        // replaces the target's, and an unset one leaves it. CopyFrom replaces the whole message
        // and does not merge.
        if (fr->HasField(from, f)) tr->MutableMessage(&to, t)->CopyFrom(fr->GetMessage(from, f));
        break;
      case FieldDescriptor::CPPTYPE_INT32: {
        const auto v = fr->GetInt32(from, f);
        copy(v == 0, [&] { tr->SetInt32(&to, t, v); });
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const auto v = fr->GetInt64(from, f);
        copy(v == 0, [&] { tr->SetInt64(&to, t, v); });
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = fr->GetUInt32(from, f);
        copy(v == 0, [&] { tr->SetUInt32(&to, t, v); });
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        const auto v = fr->GetUInt64(from, f);
        copy(v == 0, [&] { tr->SetUInt64(&to, t, v); });
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        const auto v = fr->GetDouble(from, f);
        // Negative zero compares equal to 0 and so counts as empty too.
        copy(v == 0, [&] { tr->SetDouble(&to, t, v); });
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const auto v = fr->GetFloat(from, f);
        copy(v == 0, [&] { tr->SetFloat(&to, t, v); });
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto v = fr->GetEnumValue(from, f);
        copy(v == 0, [&] { tr->SetEnumValue(&to, t, v); });
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        // A bool does not go through copy, so false overwrites true in the target even under
        // skip_empty. To keep the target's value, name the field in opts.except.
        tr->SetBool(&to, t, fr->GetBool(from, f));
        break;
    }
  }
}

}  // namespace orbelinsdk
