// The catalog's records: create, update, delete and list, one shape each over every record.
#include "sandbox/services/catalog_admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "sandbox/services/services.h"
#include "text/quote.h"

namespace sandbox {
namespace catalogadmin {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::TimeUtil;

// The order here carries no meaning: the list only separates an unknown word (INVALID_ARGUMENT)
// from a known state that cannot be reached (FAILED_PRECONDITION).
constexpr const char* kStates[] = {"draft", "active", "deprecated", "disabled"};

// The shared templates call this on many message types, so a field that is missing, repeated or
// not a string reads as "", just like an unset one. The type test must come first, because
// GetString on a field of another type is a fatal protobuf error.
std::string Text(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  return f != nullptr && f->type() == FieldDescriptor::TYPE_STRING && !f->is_repeated()
             ? m.GetReflection()->GetString(m, f)
             : "";
}

// The values of an entry the service would refuse, named: sizes that are not positive (on an
// update, zero means "keep" and only negatives are refused), a country that is not two capital
// letters, a name too long or with control characters.
void CheckValues(const Message& req, bool creating) {
  const auto* d = req.GetDescriptor();
  const auto* refl = req.GetReflection();
  for (const char* size : {"vcpus", "memory_mb", "disk_gb", "provider_vcpus", "provider_memory_mb",
                           "provider_disk_gb"}) {
    const FieldDescriptor* f = d->FindFieldByName(size);
    if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_INT32) continue;
    const int32_t v = refl->GetInt32(req, f);
    // Zero is refused only on a create, and only for names that do not start with "provider_":
    // vcpus 0 is refused there, provider_vcpus 0 passes, and -1 is refused for both.
    const bool given = creating && std::string(size).rfind("provider_", 0) != 0;
    if (v < 0 || (given && v == 0)) {
      Refuse(grpc::StatusCode::INVALID_ARGUMENT,
             fmt::format("{} must be a positive number, not {}", size, v));
    }
  }
  const std::string country = Text(req, "country");
  // The length test guards the two index reads, and the casts keep isupper defined for negative
  // chars. Only the shape is checked: "de" and "DEU" are refused, "XX" passes.
  if (!country.empty() &&
      (country.size() != 2 || !std::isupper(static_cast<unsigned char>(country[0])) ||
       !std::isupper(static_cast<unsigned char>(country[1])))) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("country {} is not an ISO 3166-1 alpha-2 code (such as DE)",
                       text::Quote(country)));
  }
  CheckName(Text(req, "name"), "the name");
}

void CheckTransition(const std::string& from, const std::string& to) {
  // Update passes "" when the request names no state, so an empty or unchanged state counts as no
  // move.
  if (to.empty() || to == from) return;
  if (std::find(std::begin(kStates), std::end(kStates), to) == std::end(kStates)) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("state {} is not one of draft, active, deprecated, disabled", to));
  }
  // Nothing leads out of deprecated or disabled, and draft cannot skip active: draft→disabled is
  // refused.
  const bool ok = (from == "draft" && to == "active") ||
                  (from == "active" && (to == "deprecated" || to == "disabled"));
  if (!ok) {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("state {} cannot become {}; the allowed moves are draft→active and "
                       "active→deprecated or active→disabled",
                       from.empty() ? "(none)" : from, to));
  }
}

grpc::Status CatalogAdminImpl::SetInstanceTypeProviders(grpc::ServerContext* ctx,
                                                        const SetInstanceTypeProvidersRequest* req,
                                                        AdminInstanceType* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    // The request's list replaces the stored one whole, so an empty list clears it and adding one
    // provider means sending the others again.
    AdminInstanceType t = LoadShared<AdminInstanceType>(w_, req->id());
    *t.mutable_providers() = req->providers();
    SaveShared(w_, t);
    *resp = t;
  });
}

}  // namespace catalogadmin

std::unique_ptr<grpc::Service> NewCatalogAdminService(World& w) {
  return std::make_unique<catalogadmin::CatalogAdminImpl>(w);
}

}  // namespace sandbox
