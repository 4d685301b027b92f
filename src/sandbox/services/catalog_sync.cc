// Sync previews of the catalog's provider rows against a small simulated inventory of two
// providers.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "sandbox/services/catalog_admin.h"
#include "text/quote.h"

namespace sandbox {
namespace catalogadmin {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::TimeUtil;

// Holds the fixed table that stands for what the two simulated providers offer, and routes the
// sync calls to shared templates. Inventory picks the rows of one provider and one sort of thing.
// The Sync handlers and the ApplySync handlers differ only in the row type they name, so the
// behaviour common to regions, instance types and images belongs in those templates. In the table,
// only instance_type rows fill the four numbers; regions and images leave them at zero.
constexpr Native kInventory[] = {
    {"sandbox-a", "region", "a-fra", "Frankfurt", 0, 0, 0, 0},
    {"sandbox-a", "region", "a-par", "Paris", 0, 0, 0, 0},
    {"sandbox-a", "region", "a-lon", "London", 0, 0, 0, 0},
    {"sandbox-b", "region", "b-ams", "Amsterdam", 0, 0, 0, 0},
    {"sandbox-b", "region", "b-nyc", "New York", 0, 0, 0, 0},
    {"sandbox-a", "instance_type", "a-1c1g", "a1 small", 1, 1024, 20, 0.006},
    {"sandbox-a", "instance_type", "a-2c4g", "a1 medium", 2, 4096, 40, 0.024},
    {"sandbox-a", "instance_type", "a-4c16g", "a1 large", 4, 16384, 80, 0.1},
    {"sandbox-b", "instance_type", "b.s1", "small", 1, 1024, 25, 0.007},
    {"sandbox-b", "instance_type", "b.m2", "medium", 2, 4096, 50, 0.026},
    {"sandbox-a", "machine_image", "ami-deb12", "debian-12", 0, 0, 0, 0},
    {"sandbox-a", "machine_image", "ami-alp320", "alpine-3.20", 0, 0, 0, 0},
    {"sandbox-b", "machine_image", "img-b-deb12", "debian-12-b", 0, 0, 0, 0},
};
// What a simulated provider reports: its regions, instance types or images.
std::vector<Native> Inventory(const std::string& provider, const std::string& what) {
  // Rows keep the order of the table: sandbox-b with region gives b-ams, then b-nyc. An unknown
  // provider or sort gives an empty list, not a refusal.
  std::vector<Native> out;
  for (const Native& n : kInventory) {
    if (provider == n.provider && what == n.what) out.push_back(n);
  }
  return out;
}

// The template argument selects the catalog rows to work on. __func__ is passed from here because
// inside the template it would name the template, not the procedure called.
grpc::Status CatalogAdminImpl::SyncProviderRegions(grpc::ServerContext* ctx,
                                                   const SyncProviderRegionsRequest* req,
                                                   SyncProviderRegionsResponse* resp) {
  return Sync<ProviderRegion>(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::SyncProviderInstanceTypes(
    grpc::ServerContext* ctx, const SyncProviderInstanceTypesRequest* req,
    SyncProviderInstanceTypesResponse* resp) {
  return Sync<ProviderInstanceType>(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::SyncProviderMachineImages(
    grpc::ServerContext* ctx, const SyncProviderMachineImagesRequest* req,
    SyncProviderMachineImagesResponse* resp) {
  return Sync<ProviderMachineImage>(ctx, __func__, *req, resp);
}

// Takes its own request type but must name the same row type as SyncProviderInstanceTypes, so that
// preview and apply work on the same catalog rows.
grpc::Status CatalogAdminImpl::ApplyProviderInstanceTypeSync(
    grpc::ServerContext* ctx, const ApplyProviderInstanceTypeSyncRequest* req,
    ApplyProviderInstanceTypeSyncResponse* resp) {
  return ApplySync<ProviderInstanceType>(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::ApplyProviderRegionSync(grpc::ServerContext* ctx,
                                                       const ApplyProviderRegionSyncRequest* req,
                                                       ApplyProviderRegionSyncResponse* resp) {
  return ApplySync<ProviderRegion>(ctx, __func__, *req, resp);
}

grpc::Status CatalogAdminImpl::ApplyProviderMachineImageSync(
    grpc::ServerContext* ctx, const ApplyProviderMachineImageSyncRequest* req,
    ApplyProviderMachineImageSyncResponse* resp) {
  return ApplySync<ProviderMachineImage>(ctx, __func__, *req, resp);
}

}  // namespace catalogadmin
}  // namespace sandbox
