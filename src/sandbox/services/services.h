// The contract's services over the world, and what they seed into a new data folder.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <memory>

#include "sandbox/core/world.h"

namespace sandbox {

// The contract's services, each serving from w; one file each, named after the service.
std::unique_ptr<grpc::Service> NewCatalogService(World& w);
std::unique_ptr<grpc::Service> NewCatalogAdminService(World& w);
std::unique_ptr<grpc::Service> NewComputeService(World& w);
std::unique_ptr<grpc::Service> NewIamService(World& w);
std::unique_ptr<grpc::Service> NewImageService(World& w);
std::unique_ptr<grpc::Service> NewMigrationService(World& w);
std::unique_ptr<grpc::Service> NewNetworkService(World& w);
std::unique_ptr<grpc::Service> NewOperationService(World& w);
std::unique_ptr<grpc::Service> NewPaasService(World& w);
std::unique_ptr<grpc::Service> NewStorageService(World& w);
// Base images, regions and instance types; inside a transaction.
void SeedCatalog(World& w);
// A queued manual action for operators to claim; inside a transaction.
void SeedManualActions(World& w);

}  // namespace sandbox
