// The image group: base images and machine images made from instances.
#include "cmd/kit/verbs.h"
#include "orbelin/v1/image.grpc.pb.h"
#include "text/quote.h"
#include "text/strings.h"

namespace cmd {

using namespace orbelin::v1;

namespace {

// One line format for list, get and update, so an image looks the same in all three and a changed
// column shows up in each of them.
std::string imageLine(const Image& i, const Rows& rows) {
  return rows.kvLine(i.id(), wire::ImageColumns(), i);
}

}  // namespace

// The reading verbs and update go through onCall, because their methods answer with the records
// themselves; create and delete start operations and go through onOperation.
std::unique_ptr<Command> imageCmd(App& app) {
  using Images = ImageService::Stub;
  std::vector<std::unique_ptr<Command>> cmds;

  auto list = newCmd("list", "List images");
  list->example =
      R"(  orbelin image list
  orbelin image list --type MACHINE)";
  {
    auto* type = list->Flags().String("type", "", "filter by type: SYSTEM|MACHINE");
    onCall(
        app, *list, &Images::ListImages,
        [=](const Args&) {
          // Any other value lists every image, without a message.
          const std::string t = text::ToUpper(*type);
          // The typed word was put in upper case above, so "--type machine" matches as well. If
          // neither test applies, the type field is never set and the request carries no filter.
          ImagesListRequest r;
          if (t == "SYSTEM") r.set_type(IMAGE_TYPE_SYSTEM);
          if (t == "MACHINE") r.set_type(IMAGE_TYPE_MACHINE);
          return r;
        },
        [&app](const ImagesListResponse& r, const Rows& rows) {
          printLines(app.out, rows, r.images(), imageLine);
        });
  }
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show an image", ExactArgs(1));
  get->example = R"(  orbelin image get alpine-3.20)";
  onCall(app, *get, &Images::GetImage, idFromArg<GetImageRequest>,
         [&app](const Image& i, const Rows& rows) {
           app.out << imageLine(i, rows);
           // The description gets an indented line of its own, left out when empty so that no
           // blank line follows the image.
           if (!i.description().empty()) app.out << fmt::format("  {}\n", i.description());
         });
  cmds.push_back(std::move(get));

  auto update =
      newCmd("update <id>", "Update the description or tags of a MACHINE image", ExactArgs(1));
  update->example =
      R"(  orbelin image update img-1 --description "web server, patched" --tag role=web)";
  {
    auto& f = update->Flags();
    auto* description = f.String("description", "", "new description");
    auto* tags = f.StringArray("tag", {}, "tag k=v (repeatable)");
    // Read-then-write: what the user did not give keeps the image's value.
    onCall(app, *update, &Images::UpdateImage,
           readThenWrite<UpdateImageRequest>(
               *update, getById(&Images::GetImage),
               [=](const Args&, const Given& given, UpdateImageRequest& r) {
                 // Asks whether the flag was typed, not whether it is empty: --description ""
                 // clears the description, while leaving the flag out keeps the one already in r.
                 if (given("description")) r.set_description(*description);
                 // Needs no such test, because without --tag the list is empty and there is
                 // nothing to put.
                 putPairs(*tags, "tag", *r.mutable_tags());
               }),
           [&app](const Image& i, const Rows& rows) { app.out << imageLine(i, rows); });
  }
  cmds.push_back(std::move(update));

  auto create = newCmd("create", "Create a MACHINE image from an instance");
  create->example = R"(  orbelin image create --from-instance i-1 --name golden --wait)";
  {
    auto& f = create->Flags();
    auto* instance = f.String("from-instance", "", "source instance id (required)");
    auto* name = f.String("name", "", "image name (required)");
    auto* description = f.String("description", "", "image description");
    // Both flags default to an empty string, so without these marks a forgotten one would go out
    // as an empty id or name.
    create->MarkFlagRequired("from-instance");
    create->MarkFlagRequired("name");
    // Leaves out the wait help that the firewall verbs pass as the last argument, so the default
    // of onOperation applies; the same goes for delete.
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
  del->example = R"(  orbelin image delete img-1 --yes)";
  onOperation(app, *del, &Images::DeleteImage, Report::Short, idFromArg<DeleteImageRequest>);
  // Looks the image up through GetImage, so that the question can show a name next to the typed
  // id.
  askFirst(app, *del, "Delete image", nameOf(&Images::GetImage));
  cmds.push_back(std::move(del));

  return newGroup("image", "Manage images (SYSTEM base + MACHINE from instances)", {"images"},
                  std::move(cmds));
}

}  // namespace cmd
