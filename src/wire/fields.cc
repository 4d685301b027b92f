/*
 * Copies the fields that two protobuf messages share, possibly of different types, by reflection.
 * Fields pair up by name, not number, and a pair is copied only when its declared types agree;
 * whatever is not copied keeps its value in the target. Single values and lists of them share one
 * generic lambda, while nested messages take their own branch.
 */
#include "wire/fields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

namespace wire {

void CopyCommonFields(const google::protobuf::Message& from, google::protobuf::Message& to,
                      const CopyOptions& opts) {
  using google::protobuf::FieldDescriptor;
  using R = google::protobuf::Reflection;
  // Each descriptor must be used with the reflection of its own message: f with fr, t with tr.
  // Protobuf treats a mix-up as a fatal usage error.
  const auto* fr = from.GetReflection();
  const auto* tr = to.GetReflection();
  for (int i = 0; i < from.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* f = from.GetDescriptor()->field(i);
    const FieldDescriptor* t = to.GetDescriptor()->FindFieldByName(f->name());
    // Comparing type() and not cpp_type() keeps string apart from bytes and int32 from sint32. The
    // message and enum descriptors are compared as pointers, both null for plain scalars, so
    // nested types must be the very same type and not merely look alike.
    if (t == nullptr || opts.except.count(f->name()) > 0 || f->is_map() || t->is_map() ||
        t->type() != f->type() || t->is_repeated() != f->is_repeated() ||
        t->message_type() != f->message_type() || t->enum_type() != f->enum_type()) {
      continue;
    }
    // A list is copied whole (under skip_empty only when it has items); a single value unless
    // skip_empty and it is zero or ""; a bool always, false included.
    const auto copy = [&](auto get, auto set, auto get_item, auto add, bool always = false) {
      if (f->is_repeated()) {
        const int n = fr->FieldSize(from, f);
        if (opts.skip_empty && n == 0) return;
        // Clearing first makes the list a replacement, not an append; without skip_empty an empty
        // source list empties the target's. The two messages must be different objects, or the
        // items would be gone before they are read.
        tr->ClearField(&to, t);
        for (int j = 0; j < n; ++j) (tr->*add)(&to, t, (fr->*get_item)(from, f, j));
        return;
      }
      const auto v = (fr->*get)(from, f);
      // decltype(v){} is the type's zero value: 0, 0.0 or "". With skip_empty a source name of ""
      // leaves the target's name alone, but a false bool is still written because its case passes
      // always.
      if (always || !(opts.skip_empty && v == decltype(v){})) (tr->*set)(&to, t, v);
    };
    switch (f->cpp_type()) {
      // An unset single message leaves the target's own in place, even without skip_empty.
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (f->is_repeated()) {
          if (opts.skip_empty && fr->FieldSize(from, f) == 0) break;
          tr->ClearField(&to, t);
          for (int j = 0; j < fr->FieldSize(from, f); ++j) {
            tr->AddMessage(&to, t)->CopyFrom(fr->GetRepeatedMessage(from, f, j));
          }
        } else if (fr->HasField(from, f)) {
          // Only a set message is copied.
          tr->MutableMessage(&to, t)->CopyFrom(fr->GetMessage(from, f));
        }
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        copy(&R::GetString, &R::SetString, &R::GetRepeatedString, &R::AddString);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        copy(&R::GetInt32, &R::SetInt32, &R::GetRepeatedInt32, &R::AddInt32);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        copy(&R::GetInt64, &R::SetInt64, &R::GetRepeatedInt64, &R::AddInt64);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        copy(&R::GetUInt32, &R::SetUInt32, &R::GetRepeatedUInt32, &R::AddUInt32);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        copy(&R::GetUInt64, &R::SetUInt64, &R::GetRepeatedUInt64, &R::AddUInt64);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        copy(&R::GetDouble, &R::SetDouble, &R::GetRepeatedDouble, &R::AddDouble);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        copy(&R::GetFloat, &R::SetFloat, &R::GetRepeatedFloat, &R::AddFloat);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // The EnumValue calls carry plain ints, so one lambda serves enums too.
        copy(&R::GetEnumValue, &R::SetEnumValue, &R::GetRepeatedEnumValue, &R::AddEnumValue);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        copy(&R::GetBool, &R::SetBool, &R::GetRepeatedBool, &R::AddBool, true);
        break;
    }
  }
}

}  // namespace wire
