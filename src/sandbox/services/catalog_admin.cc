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

// The state names CheckTransition accepts. Its refusal text repeats them by hand and the allowed
// moves are written out separately, so a new state has to be added in all three places.
constexpr const char* kStates[] = {"draft", "active", "deprecated", "disabled"};

// Callers read "" as "not given", and a field the message does not have looks the same. That is
// what lets CheckValues, Create, Update and List run over message types with different fields.
std::string Text(const Message& m, const char* name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(name);
  // The type and label are tested before GetString because protobuf reflection aborts the process
  // when the field is not a singular string. Numbers, enums, bytes and repeated fields therefore
  // read as "".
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
  // Sizes are looked up by field name, so a request type that has one of them is checked without
  // code of its own, and names it does not have are skipped.
  for (const char* size : {"vcpus", "memory_mb", "disk_gb", "provider_vcpus", "provider_memory_mb",
                           "provider_disk_gb"}) {
    const FieldDescriptor* f = d->FindFieldByName(size);
    // GetInt32 aborts on a field of another C++ type, so those are passed over here.
    if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_INT32) continue;
    const int32_t v = refl->GetInt32(req, f);
    // rfind with position 0 matches only at the start, so this is a "starts with" test. On a
    // create, vcpus = 0 is refused while provider_vcpus = 0 passes; -1 is refused for both, on a
    // create and on an update.
    const bool given = creating && std::string(size).rfind("provider_", 0) != 0;
    if (v < 0 || (given && v == 0)) {
      Refuse(grpc::StatusCode::INVALID_ARGUMENT,
             fmt::format("{} must be a positive number, not {}", size, v));
    }
  }
  const std::string country = Text(req, "country");
  // An empty country passes, since it means the request gave none or has no such field. Only the
  // shape is tested: "DE" and "ZZ" pass, "de" and "DEU" do not. The cast is needed because isupper
  // is undefined for negative char values.
  if (!country.empty() &&
      (country.size() != 2 || !std::isupper(static_cast<unsigned char>(country[0])) ||
       !std::isupper(static_cast<unsigned char>(country[1])))) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("country {} is not an ISO 3166-1 alpha-2 code (such as DE)",
                       text::Quote(country)));
  }
  // An empty name gets here too, because Create fills it in from the id only after these checks.
  CheckName(Text(req, "name"), "the name");
}

void CheckTransition(const std::string& from, const std::string& to) {
  // Empty means the request names no state. Naming the current state is no move either, so an
  // update that sends "disabled" for a disabled entry goes through.
  if (to.empty() || to == from) return;
  // Unknown names are sorted out before the moves are judged, so a misspelt state is reported as
  // INVALID_ARGUMENT and a known state that cannot be reached from here as FAILED_PRECONDITION.
  if (std::find(std::begin(kStates), std::end(kStates), to) == std::end(kStates)) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("state {} is not one of draft, active, deprecated, disabled", to));
  }
  // Deprecated and disabled are final, and nothing goes back to draft. A draft cannot be disabled
  // directly either: it has to become active first. An entry with an empty state has no move at
  // all, and the message shows it as "(none)".
  const bool ok = (from == "draft" && to == "active") ||
                  (from == "active" && (to == "deprecated" || to == "disabled"));
  if (!ok) {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("state {} cannot become {}; the allowed moves are draft→active and "
                       "active→deprecated or active→disabled",
                       from.empty() ? "(none)" : from, to));
  }
}

grpc::Status CatalogAdminImpl::CreateRegion(grpc::ServerContext* ctx,
                                            const CreateRegionRequest* req, AdminRegion* resp) {
  // The type of resp picks the record type that Create builds and saves. __func__ has to be passed
  // from here, since inside the template it would give the template's own name.
  return Create(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::UpdateRegion(grpc::ServerContext* ctx,
                                            const UpdateRegionRequest* req, AdminRegion* resp) {
  // The entry is found by the id in the request, and the answer is the whole record after the
  // change, not only the changed fields.
  return Update(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::DeleteRegion(grpc::ServerContext* ctx,
                                            const DeleteRegionRequest* req, DeleteRegionResponse*) {
  // The record type is spelled out because no argument carries it: the response is empty and goes
  // unused.
  return Delete<AdminRegion>(ctx, __func__, req->id());
}

grpc::Status CatalogAdminImpl::ListRegionsAdmin(grpc::ServerContext* ctx,
                                                const ListRegionsAdminRequest* req,
                                                ListRegionsAdminResponse* resp) {
  // The element type of the repeated field passed here decides which records List reads.
  return List(ctx, __func__, *req, resp->mutable_regions());
}

grpc::Status CatalogAdminImpl::CreateProviderRegion(grpc::ServerContext* ctx,
                                                    const CreateProviderRegionRequest* req,
                                                    ProviderRegion* resp) {
  return Create(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::UpdateProviderRegion(grpc::ServerContext* ctx,
                                                    const UpdateProviderRegionRequest* req,
                                                    ProviderRegion* resp) {
  // The provider and native_id stay as they were even if the request carries others, because Diff
  // finds the stored row by that pair.
  return Update(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::DeleteProviderRegion(grpc::ServerContext* ctx,
                                                    const DeleteProviderRegionRequest* req,
                                                    DeleteProviderRegionResponse*) {
  // If the provider's inventory still reports the region, the next sync preview offers it again as
  // an "add" row.
  return Delete<ProviderRegion>(ctx, __func__, req->id());
}

grpc::Status CatalogAdminImpl::ListProviderRegions(grpc::ServerContext* ctx,
                                                   const ListProviderRegionsRequest* req,
                                                   ListProviderRegionsResponse* resp) {
  return List(ctx, __func__, *req, resp->mutable_provider_regions());
}

grpc::Status CatalogAdminImpl::CreateInstanceType(grpc::ServerContext* ctx,
                                                  const CreateInstanceTypeRequest* req,
                                                  AdminInstanceType* resp) {
  // The new type is a draft, so the public ListInstanceTypes leaves it out until an update makes
  // it active.
  return Create(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::UpdateInstanceType(grpc::ServerContext* ctx,
                                                  const UpdateInstanceTypeRequest* req,
                                                  AdminInstanceType* resp) {
  // A move to deprecated or disabled takes the type out of the public ListInstanceTypes at once,
  // since that list is read from the same records.
  return Update(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::DeleteInstanceType(grpc::ServerContext* ctx,
                                                  const DeleteInstanceTypeRequest* req,
                                                  DeleteInstanceTypeResponse*) {
  // Only the type's own record is deleted; provider rows are separate records and are not touched.
  return Delete<AdminInstanceType>(ctx, __func__, req->id());
}

grpc::Status CatalogAdminImpl::ListInstanceTypesAdmin(grpc::ServerContext* ctx,
                                                      const ListInstanceTypesAdminRequest* req,
                                                      ListInstanceTypesAdminResponse* resp) {
  // Lists types in every state unless the request names one, unlike the public ListInstanceTypes.
  return List(ctx, __func__, *req, resp->mutable_instance_types());
}

grpc::Status CatalogAdminImpl::CreateProviderInstanceType(
    grpc::ServerContext* ctx, const CreateProviderInstanceTypeRequest* req,
    ProviderInstanceType* resp) {
  // A row made here is marked "manual", so a sync preview never proposes to remove it, even when
  // the provider does not report it.
  return Create(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::UpdateProviderInstanceType(
    grpc::ServerContext* ctx, const UpdateProviderInstanceTypeRequest* req,
    ProviderInstanceType* resp) {
  // Changing the row's name causes no sync difference, because Diff compares provider_name and not
  // name.
  return Update(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::DeleteProviderInstanceType(
    grpc::ServerContext* ctx, const DeleteProviderInstanceTypeRequest* req,
    DeleteProviderInstanceTypeResponse*) {
  // The id is the row's own id, not the provider's native_id.
  return Delete<ProviderInstanceType>(ctx, __func__, req->id());
}

grpc::Status CatalogAdminImpl::ListProviderInstanceTypes(
    grpc::ServerContext* ctx, const ListProviderInstanceTypesRequest* req,
    ListProviderInstanceTypesResponse* resp) {
  return List(ctx, __func__, *req, resp->mutable_provider_instance_types());
}

grpc::Status CatalogAdminImpl::CreateFamily(grpc::ServerContext* ctx,
                                            const CreateFamilyRequest* req, OrbelinFamily* resp) {
  return Create(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::UpdateFamily(grpc::ServerContext* ctx,
                                            const UpdateFamilyRequest* req, OrbelinFamily* resp) {
  return Update(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::DeleteFamily(grpc::ServerContext* ctx,
                                            const DeleteFamilyRequest* req, DeleteFamilyResponse*) {
  return Delete<OrbelinFamily>(ctx, __func__, req->id());
}

grpc::Status CatalogAdminImpl::ListFamilies(grpc::ServerContext* ctx,
                                            const ListFamiliesRequest* req,
                                            ListFamiliesResponse* resp) {
  return List(ctx, __func__, *req, resp->mutable_families());
}

grpc::Status CatalogAdminImpl::CreateMachineImage(grpc::ServerContext* ctx,
                                                  const CreateMachineImageRequest* req,
                                                  OrbelinMachineImage* resp) {
  // This saves an OrbelinMachineImage, a different record type from the Image records that
  // SeedCatalog stores.
  return Create(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::UpdateMachineImage(grpc::ServerContext* ctx,
                                                  const UpdateMachineImageRequest* req,
                                                  OrbelinMachineImage* resp) {
  return Update(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::DeleteMachineImage(grpc::ServerContext* ctx,
                                                  const DeleteMachineImageRequest* req,
                                                  DeleteMachineImageResponse*) {
  return Delete<OrbelinMachineImage>(ctx, __func__, req->id());
}

grpc::Status CatalogAdminImpl::ListMachineImagesAdmin(grpc::ServerContext* ctx,
                                                      const ListMachineImagesAdminRequest* req,
                                                      ListMachineImagesAdminResponse* resp) {
  return List(ctx, __func__, *req, resp->mutable_machine_images());
}

grpc::Status CatalogAdminImpl::CreateProviderMachineImage(
    grpc::ServerContext* ctx, const CreateProviderMachineImageRequest* req,
    ProviderMachineImage* resp) {
  return Create(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::UpdateProviderMachineImage(
    grpc::ServerContext* ctx, const UpdateProviderMachineImageRequest* req,
    ProviderMachineImage* resp) {
  return Update(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::DeleteProviderMachineImage(
    grpc::ServerContext* ctx, const DeleteProviderMachineImageRequest* req,
    DeleteProviderMachineImageResponse*) {
  // A row that came from a sync returns under a new id if it is deleted here and then added by a
  // later sync.
  return Delete<ProviderMachineImage>(ctx, __func__, req->id());
}

grpc::Status CatalogAdminImpl::ListProviderMachineImages(
    grpc::ServerContext* ctx, const ListProviderMachineImagesRequest* req,
    ListProviderMachineImagesResponse* resp) {
  return List(ctx, __func__, *req, resp->mutable_provider_machine_images());
}

grpc::Status CatalogAdminImpl::SetInstanceTypeProviders(grpc::ServerContext* ctx,
                                                        const SetInstanceTypeProvidersRequest* req,
                                                        AdminInstanceType* resp) {
  return Op(ctx, __func__, [&](const Caller&) {
    // t is a local copy: the store changes only at SaveShared.
    AdminInstanceType t = LoadShared<AdminInstanceType>(w_, req->id());
    *t.mutable_providers() = req->providers();
    // By now the request's list has replaced the old one as a whole, with no merging, so an empty
    // list removes all providers from the type.
    SaveShared(w_, t);
    *resp = t;
  });
}

}  // namespace catalogadmin

std::unique_ptr<grpc::Service> NewCatalogAdminService(World& w) {
  // Returned as the grpc::Service base, so code that registers the service does not need the class
  // or its header.
  return std::make_unique<catalogadmin::CatalogAdminImpl>(w);
}

}  // namespace sandbox
