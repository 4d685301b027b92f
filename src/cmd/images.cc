// The image, operation and catalog groups.
#include "orbelin/v1/catalog.grpc.pb.h"
#include "orbelin/v1/image.grpc.pb.h"
#include "orbelin/v1/operations.grpc.pb.h"

#include "cmd/verbs.h"
#include "text/quote.h"

namespace cmd {

using command::Command;
using command::ExactArgs;
using namespace orbelin::v1;

namespace {

// One line per image, ended here by its own newline, so callers add none. The type is an enum and
// goes through EnumName to be shown as a word.
std::string imageLine(const Image& i) {
  return fmt::format("{}  name={} type={} status={} platform={} arch={}\n", i.id(), i.name(),
                     EnumName<ImageType>(i.type()), i.status(), i.platform(), i.architecture());
}

}  // namespace

// Takes a plain reference to the App so that the handlers can capture app by name. They keep that
// reference after this method returns, so the App must outlive the commands.
std::unique_ptr<Command> App::imageCmd() {
  App& app = *this;
  using Images = ImageService::Stub;
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List images");
  {
    // Points at the flag's value, which parsing fills in later; the builder reads it at run time.
    auto* type = list->Flags().String("type", "", "filter by type: SYSTEM|MACHINE");
    onCall(app, *list, &Images::ListImages,
           [=](const Args&) {
             // Any other value lists every image, without a message.
             std::string t = *type;
             // The cast to unsigned char is needed because std::toupper is undefined for negative
             // values, and a plain char holding a non-ASCII byte can be negative.
             for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             // The type stays unset unless the text matches exactly: "system" becomes "SYSTEM" and
             // filters, and an empty flag matches neither.
             ImagesListRequest r;
             if (t == "SYSTEM") r.set_type(IMAGE_TYPE_SYSTEM);
             if (t == "MACHINE") r.set_type(IMAGE_TYPE_MACHINE);
             return r;
           },
           [&app](const ImagesListResponse& r) { printLines(app.out, r.images(), imageLine); });
  }
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show an image", ExactArgs(1));
  onCall(app, *get, &Images::GetImage, idFromArg<GetImageRequest>,
         [&app](const Image& i) {
           // The description, when there is one, follows on a second, indented line.
           app.out << imageLine(i);
           if (!i.description().empty()) app.out << fmt::format("  {}\n", i.description());
         });
  cmds.push_back(std::move(get));

  auto update = newCmd("update <id>", "Update the description or tags of a MACHINE image",
                       ExactArgs(1));
  {
    auto& f = update->Flags();
    auto* description = f.String("description", "", "new description");
    auto* tags = f.StringArray("tag", {}, "tag k=v (repeatable)");
    // Read-then-write: what the user did not give keeps the image's value.
    onCall(app, *update, &Images::UpdateImage,
           readThenWrite<UpdateImageRequest>(
               *update, getById(&Images::GetImage),
               [=](const Args&, const Given& given, UpdateImageRequest& r) {
                 // Goes by whether the flag was passed, so --description "" clears the text and an
                 // absent flag keeps it.
                 if (given("description")) r.set_description(*description);
                 // Each pair is written over the tags already in the request, so keys not
                 // mentioned keep their values and the last of two equal keys wins.
                 for (const std::string& tag : *tags) {
                   // Splits at the first equals sign: "a=b=c" gives key a and value "b=c", and
                   // "a=" gives an empty value. "a" has no sign and "=b" has no key, so both
                   // throw, and the update is not sent.
                   const size_t eq = tag.find('=');
                   if (eq == std::string::npos || eq == 0) {
                     throw orbelin::Error(fmt::format("--tag {} is not key=value",
                                                      text::Quote(tag)));
                   }
                   (*r.mutable_tags())[tag.substr(0, eq)] = tag.substr(eq + 1);
                 }
               }),
           [&app](const Image& i) { app.out << imageLine(i); });
  }
  cmds.push_back(std::move(update));

  auto create = newCmd("create", "Create a MACHINE image from an instance");
  {
    auto& f = create->Flags();
    auto* instance = f.String("from-instance", "", "source instance id (required)");
    auto* name = f.String("name", "", "image name (required)");
    auto* description = f.String("description", "", "image description");
    // The builder uses both values unchecked, so parsing has to refuse a command without them.
    create->MarkFlagRequired("from-instance");
    create->MarkFlagRequired("name");
    onOperation(app, *create, &Images::CreateImageFromInstance, Report::WithResource,
                [=](const Args&) {
                  CreateImageFromInstanceRequest r;
                  r.set_instance_id(*instance);
                  r.set_name(*name);
                  r.set_description(*description);
                  return r;
                });
  }
  cmds.push_back(std::move(create));

  auto del = newCmd("delete <id>", "Delete a MACHINE image", ExactArgs(1));
  onOperation(app, *del, &Images::DeleteImage, Report::Short, idFromArg<DeleteImageRequest>);
  // Here the question gets no lookup function, so no image record is fetched for it by this code.
  askFirst(app, *del, "Delete image");
  cmds.push_back(std::move(del));

  return newGroup("image", "Manage images (SYSTEM base + MACHINE from instances)", {"images"},
                  std::move(cmds));
}

// Builds list, get and wait. The first two go through onCall; wait has its own run function
// because it polls until the operation ends instead of printing a single reply.
std::unique_ptr<Command> App::operationCmd() {
  App& app = *this;
  std::vector<std::unique_ptr<Command>> cmds;

  // The app travels in the call metadata, not in the request.
  auto list = newCmd("list", "List operations");
  onCall(app, *list, &OperationService::Stub::ListOperations, noFields<ListOperationsRequest>,
         [&app](const ListOperationsResponse& r) {
           // The double percent sign at the end of the row is not an escape: fmt takes the percent
           // sign literally, and the braces before it hold the progress, as in "40%".
           printLines(app.out, r.operations(), [](const Operation& o) {
             return fmt::format("{}  {} {} {} {}%\n", o.id(), o.action(), o.resource_id(),
                                EnumName<OperationState>(o.state()), o.progress());
           });
         });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show an operation", ExactArgs(1));
  onCall(app, *get, &OperationService::Stub::GetOperation, idFromArg<GetOperationRequest>,
         [&app](const Operation& o) {
           // Each row is a label, a tab and a value, so the writer can line the values up. The
           // resource is shown as type and id joined by a slash.
           text::TabWriter w(app.out);
           w << fmt::format(
               "id\t{}\naction\t{}\nresource\t{}/{}\nstate\t{}\nprogress\t{}%\nmessage\t{}\n"
               "app\t{}\ncreated\t{}\nupdated\t{}\n",
               o.id(), o.action(), o.resource_type(), o.resource_id(),
               EnumName<OperationState>(o.state()), o.progress(), o.message(), o.app(),
               timestampText(o.created_at()), timestampText(o.updated_at()));
           w.Flush();
         });
  cmds.push_back(std::move(get));

  // The same polling as --wait, for an operation started earlier (or by someone else).
  auto wait = newCmd("wait <id>", "Wait for an operation to finish", ExactArgs(1));
  {
    // The first member is null because this command has no --wait flag: waiting is all it does.
    // Just the timeout is offered, with kAPICommandTimeout converted to the flag's duration type
    // as its default.
    const WaitFlags flags{nullptr, wait->Flags().Duration(
                                       "timeout",
                                       std::chrono::duration_cast<text::Duration>(
                                           kAPICommandTimeout),
                                       "how long to wait in total")};
    // Registers the command by its address. This must come before the move below, after which
    // wait.get() would be null; the command itself stays where it is, so the address remains good.
    app.json_commands.insert(wait.get());
    wait->run = [&app, flags](Command& self, const Args& a) {
      // The output choice is settled before a client is made or any waiting begins, so a problem
      // with it does not surface after a long wait.
      const bool json = app.json();
      ClientCall c = app.client();
      // The limit is put on the client call before its context is handed to waitQuietly; set
      // later, it would not cover the polling.
      flags.Limit(self, c);
      // The user gives no more than an id, so an otherwise blank operation stands in for the one
      // that starting the action would have returned.
      Operation started;
      started.set_id(a[0]);
      Operation done = app.waitQuietly(*c.client, c.ctx, started);
      // JSON is written from the message as received. The text branch must come after it, because
      // escapeLineBreaks changes done in place and the document would then carry the altered text.
      if (json) {
        app.out << jsonDocument(done);
        return;
      }
      escapeLineBreaks(done);
      app.out << operationEndLine(done);
    };
  }
  cmds.push_back(std::move(wait));

  return newGroup("operation", "Inspect operations", {"operations", "op"}, std::move(cmds));
}

std::unique_ptr<Command> App::catalogCmd() {
  App& app = *this;
  std::vector<std::unique_ptr<Command>> cmds;

  // The price is in the catalog's currency; the dollar sign is the product's convention.
  auto types = newCmd("types", "List instance types");
  onCall(app, *types, &CatalogService::Stub::ListInstanceTypes,
         noFields<ListInstanceTypesRequest>, [&app](const ListInstanceTypesResponse& r) {
           // Three decimals keep small hourly prices apart: 0.0456 prints as $0.046/h, where two
           // decimals would show $0.05. Monthly offerings below use two, so 29.5 prints as
           // $29.50/month.
           printLines(app.out, r.instance_types(), [](const InstanceType& t) {
             return fmt::format("{}  {} {}vCPU {}MB ${:.3f}/h\n", t.id(), t.name(), t.vcpus(),
                                t.memory_mb(), t.hourly_price());
           });
         });
  cmds.push_back(std::move(types));

  auto offerings = newCmd("offerings", "List the services on offer with their monthly prices");
  onCall(app, *offerings, &CatalogService::Stub::ListOfferings, noFields<ListOfferingsRequest>,
         [&app](const ListOfferingsResponse& r) {
           printLines(app.out, r.offerings(), [](const Offering& o) {
             return fmt::format("{}  {} ({}) ${:.2f}/month\n", o.id(), o.name(), o.category(),
                                o.monthly_price());
           });
         });
  cmds.push_back(std::move(offerings));

  // The empty braces mean that this group has no aliases, unlike image and operation.
  return newGroup("catalog", "Browse the catalog", {}, std::move(cmds));
}

}  // namespace cmd
