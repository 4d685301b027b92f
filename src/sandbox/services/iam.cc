// The sandbox's IamService: the tenant's apps as a tree, resources moving between apps, and
// the built-in roles and members.
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <set>

#include "orbelin/v1/iam.grpc.pb.h"
#include "sandbox/core/records.h"
#include "sandbox/services/services.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

// Every store kind that holds a resource an app owns.
constexpr const char* kResourceKinds[] = {
    kRecord<Instance>.kind,     kRecord<Volume>.kind, kRecord<Snapshot>.kind,
    kRecord<BackupPolicy>.kind, kRecord<SshKey>.kind, kRecord<Firewall>.kind,
    kRecord<FloatingIp>.kind,   kRecord<Image>.kind,  kRecord<PaasApp>.kind};

// Templates whose services start in a new app.
constexpr const char* kTemplates[] = {"web", "worker"};

// Goes through the apps of all tenants and keeps those whose org is the given one. The calls that
// list or look up apps build on it, which is what keeps tenants apart.
std::vector<App> TenantApps(World& w, const std::string& tenant) {
  std::vector<App> apps;
  for (App& a : All<App>(w)) {
    if (a.org() == tenant) apps.push_back(std::move(a));
  }
  return apps;
}

// Searches the caller's tenant only, so an app of another tenant gets the same NOT_FOUND as one
// that does not exist. Many callers use it just for that refusal. Refuse does not return, which is
// why no value follows it.
App LoadApp(World& w, const Caller& c, const std::string& id) {
  for (App& a : TenantApps(w, c.tenant)) {
    if (a.id() == id) return a;
  }
  Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("app {} not found", id));
}

// Moves one resource of the caller's tenant into app; its kind, or a refusal.
std::string MoveResource(World& w, const Caller& c, const std::string& id, const std::string& app) {
  // An id does not say its kind, so each kind is tried in turn and the first one holding the id
  // decides.
  for (const char* kind : kResourceKinds) {
    auto row = w.store->Get(kind, id);
    if (!row) continue;
    if (!row->app.empty()) {
      // The tenant is found through the app the row belongs to. If that app is gone, unreadable or
      // another tenant's, the loop ends in the NOT_FOUND below, which does not reveal that the id
      // exists.
      auto owner = w.store->Get(kRecord<App>.kind, row->app);
      App a;
      if (!owner || !a.ParseFromString(owner->data) || a.org() != c.tenant) break;
    }
    // Every resource message keeps its app in a text field named "app".
    std::string data = row->data;
    // The app is kept twice, in the row and inside the message, and both have to change or they
    // would disagree. Data that does not parse moves unchanged, with only the row's app updated.
    if (auto m = ParseResource(kind, data)) {
      if (const auto* f = m->GetDescriptor()->FindFieldByName("app");
          f != nullptr && f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
        m->GetReflection()->SetString(m.get(), f, app);
      }
      data = m->SerializeAsString();
    }
    // Same kind and id as the row read above, so this replaces it under the new app and makes no
    // second copy.
    w.store->Put(kind, app, id, data);
    return kind;
  }
  Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("resource {} not found", id));
}

// Every call is held to the caller's tenant, by CheckTenant for a named organization and by
// LoadApp for a named app. Apps form a tree through parent_id, which CreateApp and UpdateApp
// check. Resources change apps through MoveResource alone. Roles and members are not stored as
// such: they are worked out from fixed lists and from the users of the World.
class IamImpl final : public Handlers<IamService> {
 public:
  using Handlers::Handlers;

  grpc::Status ListOrganizations(grpc::ServerContext* ctx, const ListOrganizationsRequest*,
                                 ListOrganizationsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      auto* org = resp->add_organizations();
      org->set_id(c.tenant);
      // A caller sees one organization, their own tenant. Its id serves as the name when there is
      // no tenant row or the row has no name.
      const auto row = w_.store->Get(kTenantRows, c.tenant);
      org->set_name(row ? LoadJSON(*row).value("name", c.tenant) : c.tenant);
    });
  }

  grpc::Status ListApps(grpc::ServerContext* ctx, const ListAppsRequest* req,
                        ListAppsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      CheckTenant(c, req->org());
      for (const App& a : TenantApps(w_, c.tenant)) *resp->add_apps() = a;
    });
  }

  grpc::Status GetApp(grpc::ServerContext* ctx, const GetAppRequest* req, App* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) { *resp = LoadApp(w_, c, req->id()); });
  }

  grpc::Status CreateApp(grpc::ServerContext* ctx, const CreateAppRequest* req,
                         CreateAppResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      CheckTenant(c, req->org());
      if (req->name().empty()) Refuse(grpc::StatusCode::INVALID_ARGUMENT, "an app needs a name");
      // Called for its refusal: the parent must be an app of the same tenant. No loop can arise
      // here, as nothing can have the new app as its parent yet.
      if (!req->parent_id().empty()) LoadApp(w_, c, req->parent_id());
      // An empty template is fine and gives an app without a service.
      const bool known_template =
          req->template_id().empty() || std::find(std::begin(kTemplates), std::end(kTemplates),
                                                  req->template_id()) != std::end(kTemplates);
      if (!known_template) {
        Refuse(
            grpc::StatusCode::INVALID_ARGUMENT,
            fmt::format("unknown template {}; the sandbox has web and worker", req->template_id()));
      }
      App a;
      a.set_id(NewID<App>(w_));
      a.set_org(c.tenant);
      a.set_name(req->name());
      a.set_parent_id(req->parent_id());
      a.set_description(req->description());
      a.set_template_id(req->template_id());
      *a.mutable_created_at() = Now();
      // Saved before the resources move, because MoveResource looks up a resource's tenant through
      // its app's row.
      SaveShared(w_, a);
      // A copy of the caller placed in the new app, so that the operations below are made for that
      // app and not for the one the call came from.
      Caller in_app = c;
      in_app.app = a.id();
      for (const std::string& id : req->attach_ids()) {
        const std::string kind = MoveResource(w_, c, id, a.id());
        *resp->add_operations() = w_.DoneOperation(in_app, "attach", kind, id);
      }
      // The template id doubles as the name of the one service started. It was checked against
      // kTemplates above, so it is web or worker here.
      if (!req->template_id().empty()) {
        PaasApp svc;
        svc.set_id(NewID<PaasApp>(w_));
        svc.set_name(req->template_id());
        // Save is given no caller, so the record itself must name the new app. DeleteApp then
        // counts the service among what the app holds.
        svc.set_app(a.id());
        svc.set_kind("compose");
        svc.set_region("local");
        svc.set_instance_type("c1.small");
        svc.set_state(RESOURCE_STATE_PROVISIONING);
        // Service web in an app named shop gives web.shop.sandbox.localhost.
        svc.set_hostname(fmt::format("{}.{}.sandbox.localhost", svc.name(), a.name()));
        *svc.mutable_created_at() = Now();
        *svc.mutable_updated_at() = svc.created_at();
        Save(w_, svc);
        *resp->add_operations() = StartOperation(w_, in_app, "start", svc, RESOURCE_STATE_RUNNING);
      }
      *resp->mutable_app() = a;
    });
  }

  grpc::Status UpdateApp(grpc::ServerContext* ctx, const UpdateAppRequest* req,
                         App* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      App a = LoadApp(w_, c, req->id());
      // The has_ tests tell a field left out from one sent empty. A name sent empty is refused, an
      // empty description clears the old one, and an empty parent_id moves the app to the top
      // level.
      if (req->has_name()) {
        if (req->name().empty()) Refuse(grpc::StatusCode::INVALID_ARGUMENT, "an app needs a name");
        a.set_name(req->name());
      }
      if (req->has_description()) a.set_description(req->description());
      if (req->has_parent_id()) {
        // Walk up from the new parent: meeting the app itself would make a loop.
        for (std::string up = req->parent_id(); !up.empty();) {
          if (up == a.id()) {
            Refuse(grpc::StatusCode::INVALID_ARGUMENT,
                   fmt::format("app {} cannot move below itself or its own child", a.id()));
          }
          // LoadApp also refuses a parent that is not the tenant's. With b below a and c below b,
          // moving a under c visits c, b, then a, and is refused. The walk ends because the saved
          // tree has no loop, which this check preserves.
          up = LoadApp(w_, c, up).parent_id();
        }
        a.set_parent_id(req->parent_id());
      }
      SaveShared(w_, a);
      *resp = a;
    });
  }

  grpc::Status DeleteApp(grpc::ServerContext* ctx, const DeleteAppRequest* req,
                         DeleteAppResponse*) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const App a = LoadApp(w_, c, req->id());
      // Only direct children need looking for: an app with deeper descendants has a direct child
      // as well.
      for (const App& other : TenantApps(w_, c.tenant)) {
        if (other.parent_id() == a.id()) {
          Refuse(
              grpc::StatusCode::FAILED_PRECONDITION,
              fmt::format("app {} has child app {}; move or delete it first", a.id(), other.id()));
        }
      }
      size_t held = 0;
      // Relies on kResourceKinds being complete. Resources of a kind missing there would not be
      // counted, and would be left pointing at a deleted app.
      for (const char* kind : kResourceKinds) held += w_.store->List(kind, a.id()).size();
      if (held > 0) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("app {} still holds {} resource(s); move or delete them first", a.id(),
                           held));
      }
      w_.store->Delete(kRecord<App>.kind, a.id());
    });
  }

  grpc::Status MoveResources(grpc::ServerContext* ctx, const MoveResourcesRequest* req,
                             MoveResourcesResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      // The target is looked up first, so nothing moves if the app is unknown or another tenant's.
      const App target = LoadApp(w_, c, req->app_id());
      for (const std::string& id : req->resource_ids()) {
        MoveResource(w_, c, id, target.id());
        // Reached only when MoveResource did not refuse, so the answer names just what was moved.
        resp->add_moved(id);
      }
    });
  }

  grpc::Status ListRoles(grpc::ServerContext* ctx, const ListRolesRequest*,
                         ListRolesResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller&) {
      // The roles are fixed and serve for display. CheckPermission does not read these patterns,
      // so a change here does not alter what it allows.
      for (const auto& [id, perms] : std::vector<std::pair<std::string, std::vector<std::string>>>{
               {"owner", {"*"}}, {"viewer", {"*.get", "*.list"}}, {"operator", {"admin.*"}}}) {
        Role* r = resp->add_roles();
        r->set_id(id);
        r->set_name(id);
        r->set_builtin(true);
        for (const auto& p : perms) r->add_permissions(p);
      }
    });
  }

  grpc::Status ListMembers(grpc::ServerContext* ctx, const ListMembersRequest* req,
                           ListMembersResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      // An empty scope means the whole tenant. Any other scope must be one of its apps, or LoadApp
      // refuses.
      const std::string scope = req->scope().empty() ? c.tenant : req->scope();
      if (scope != c.tenant) LoadApp(w_, c, scope);
      // The same members come back for every scope, since users belong to a tenant and not to an
      // app. The scope is only repeated in each entry.
      for (const User& u : w_.Users()) {
        if (u.tenant != c.tenant) continue;
        Member* m = resp->add_members();
        m->set_principal(u.email);
        m->set_role(u.operator_ ? "operator" : "owner");
        m->set_scope(scope);
      }
    });
  }

  grpc::Status CheckPermission(grpc::ServerContext* ctx, const CheckPermissionRequest* req,
                               CheckPermissionResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      std::optional<User> who;
      for (const User& u : w_.Users()) {
        // The principal may be an email or a user id. Users of other tenants are passed over, so
        // they read as non-members.
        if (u.tenant == c.tenant && (u.email == req->principal() || u.id == req->principal()))
          who = u;
      }
      // A denial is a normal answer, not a refusal: allowed stays false and only the reason is
      // set. The rfind at position 0 is a prefix test, so admin.x needs an operator while
      // administer does not.
      if (!who) {
        resp->set_reason(fmt::format("{} is not a member of {}", req->principal(), c.tenant));
      } else if (req->permission().rfind("admin.", 0) == 0 && !who->operator_) {
        resp->set_reason(fmt::format("{} is not an operator", who->email));
      } else {
        // Reached by operators for any permission, and by other members for one that does not
        // start with admin.
        resp->set_allowed(true);
        resp->set_reason(who->operator_ ? "role operator" : "role owner");
      }
    });
  }

 private:
  // An empty org stands for the caller's own tenant. Any other is refused whether or not it
  // exists.
  void CheckTenant(const Caller& c, const std::string& org) {
    if (!org.empty() && org != c.tenant) {
      Refuse(grpc::StatusCode::PERMISSION_DENIED, fmt::format("tenant {} is not open to you", org));
    }
  }
};

}  // namespace

// The way for other files to get the service, as IamImpl itself is hidden in the unnamed
// namespace.
std::unique_ptr<grpc::Service> NewIamService(World& w) { return std::make_unique<IamImpl>(w); }

}  // namespace sandbox
