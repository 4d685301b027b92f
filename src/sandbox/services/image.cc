// The sandbox's ImageService: seeded base images every app sees, and machine images made from
// an app's instances.
#include <fmt/format.h>

#include "orbelin/v1/image.grpc.pb.h"
#include "sandbox/core/records.h"
#include "sandbox/services/services.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// Base images are shared by every app (kept with an empty app); machine images belong to one.
Image LoadImage(World& w, const Caller& c, const std::string& id) {
  auto row = w.store->Get(kRecord<Image>.kind, id);
  Image img;
  if (!row || (!row->app.empty() && row->app != c.app) || !img.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("image {} not found", id));
  }
  return img;
}

class ImageImpl final : public Handlers<ImageService> {
 public:
  using Handlers::Handlers;

  grpc::Status CreateImageFromInstance(grpc::ServerContext* ctx,
                                       const CreateImageFromInstanceRequest* req,
                                       Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const Instance in = LiveInstance(w_, c, req->instance_id());
      Require(req->name(), "an image name");
      Image img;
      img.set_id(NewID<Image>(w_));
      img.set_name(req->name());
      img.set_description(req->description());
      img.set_type(IMAGE_TYPE_MACHINE);
      img.set_app(c.app);
      img.set_org(c.tenant);
      img.set_region(in.region());
      img.set_provider(kProviders[0]);
      img.set_status("creating");
      img.set_visibility("private");
      img.set_platform("linux");
      img.set_architecture("x86_64");
      img.set_root_device_type("volume");
      img.set_source_instance(in.id());
      *img.mutable_tags() = req->tags();
      img.set_created_at(Now3339());
      img.set_updated_at(img.created_at());
      Save(w_, img);
      *resp = StartOperation(w_, c, "create-image", img, RESOURCE_STATE_UNSPECIFIED, "available");
    });
  }

  grpc::Status ListImages(grpc::ServerContext* ctx, const ImagesListRequest* req,
                          ImagesListResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      for (const Image& img : VisibleImages(w_, c, req->type())) *resp->add_images() = img;
    });
  }

  grpc::Status GetImage(grpc::ServerContext* ctx, const GetImageRequest* req,
                        Image* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) { *resp = LoadImage(w_, c, req->id()); });
  }

  grpc::Status DeleteImage(grpc::ServerContext* ctx, const DeleteImageRequest* req,
                           Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const Image img = Own(c, req->id());
      *resp = StartOperation(w_, c, "delete", img, RESOURCE_STATE_DELETED);
    });
  }

  grpc::Status UpdateImage(grpc::ServerContext* ctx, const UpdateImageRequest* req,
                           Image* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Image img = Own(c, req->id());
      if (!req->description().empty()) img.set_description(req->description());
      for (const auto& [k, v] : req->tags()) (*img.mutable_tags())[k] = v;
      img.set_updated_at(Now3339());
      Save(w_, img);
      *resp = img;
    });
  }

 private:
  // Base images are the service's: nobody changes them.
  Image Own(const Caller& c, const std::string& id) {
    const Image img = LoadImage(w_, c, id);
    if (img.type() == IMAGE_TYPE_SYSTEM) {
      Refuse(grpc::StatusCode::PERMISSION_DENIED,
             fmt::format("image {} is a base image and cannot be changed", id));
    }
    return img;
  }
};

}  // namespace

std::unique_ptr<grpc::Service> NewImageService(World& w) { return std::make_unique<ImageImpl>(w); }

std::vector<Image> VisibleImages(World& w, const Caller& c, ImageType type) {
  std::vector<Image> out;
  for (const Row& r : w.store->List(kRecord<Image>.kind)) {
    Image img;
    if ((!r.app.empty() && r.app != c.app) || !img.ParseFromString(r.data)) continue;
    if (type != IMAGE_TYPE_UNSPECIFIED && img.type() != type) continue;
    out.push_back(img);
  }
  return out;
}

}  // namespace sandbox
