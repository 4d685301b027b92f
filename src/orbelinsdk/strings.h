// Walking every text field of a message, nested messages included: checking what is sent and
// making what is shown safe use the same walk.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <type_traits>
#include <vector>

namespace orbelinsdk {

// Calls visit(field, value, path) for each set string field of m and of the messages it holds
// (map entries too when into_maps); path is the dotted name ("instance.name"). When M is not
// const, the value visit leaves is stored back. visit returns false to stop; the result says
// whether the walk reached the end.
template <typename M, typename Visit>
bool ForEachString(M& m, Visit&& visit, bool into_maps, const std::string& prefix = "") {
  using google::protobuf::FieldDescriptor;
  constexpr bool kMutable = !std::is_const_v<M>;
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    const bool text = f->type() == FieldDescriptor::TYPE_STRING;
    if (!text && (f->type() != FieldDescriptor::TYPE_MESSAGE || (f->is_map() && !into_maps))) {
      continue;
    }
    const std::string path = prefix + f->name();
    const int n = f->is_repeated() ? refl->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      if (text) {
        std::string v = f->is_repeated() ? refl->GetRepeatedString(m, f, i) : refl->GetString(m, f);
        if (!visit(*f, v, path)) return false;
        if constexpr (kMutable) {
          if (f->is_repeated()) {
            refl->SetRepeatedString(&m, f, i, std::move(v));
          } else {
            refl->SetString(&m, f, std::move(v));
          }
        }
        continue;
      }
      M* sub;
      if constexpr (kMutable) {
        sub =
            f->is_repeated() ? refl->MutableRepeatedMessage(&m, f, i) : refl->MutableMessage(&m, f);
      } else {
        sub = f->is_repeated() ? &refl->GetRepeatedMessage(m, f, i) : &refl->GetMessage(m, f);
      }
      if (!ForEachString(*sub, visit, into_maps, path + ".")) return false;
    }
  }
  return true;
}

}  // namespace orbelinsdk
