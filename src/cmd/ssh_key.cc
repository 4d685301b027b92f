// The ssh-key group: generate or import keys; a private key is shown once.
#include <sys/stat.h>

#include <algorithm>

#include "base/file.h"
#include "cmd/kit/verbs.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "text/quote.h"

namespace cmd {

using namespace orbelin::v1;
using Network = NetworkService::Stub;

namespace {

constexpr const char* kKeyBanner = "---- PRIVATE KEY (store now, shown once) ----\n";
// Far above any public key; keeps a device or a huge file out of memory.
constexpr size_t kPublicKeyLimit = 1 << 20;

// Refuses an --out path that holds something: anything without force, anything but a regular
// file with it.
void checkKeyOut(const std::string& path, bool force) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    throw orbelin::Error(fmt::format(
        "--out {} exists and is not a regular file; it is never replaced, even with --force",
        path));
  }
  if (!force) {
    throw orbelin::Error(fmt::format("--out {} already exists; use --force to replace it", path));
  }
}

}  // namespace

std::unique_ptr<Command> sshKeyCmd(App& app) {
  std::vector<std::unique_ptr<Command>> cmds;

  const auto line = [](const SshKey& k, const Rows& rows) {
    return rows.kvLine(k.id(), wire::SshKeyColumns(), k);
  };
  auto list = newCmd("list", "List SSH keys");
  list->example = R"(  orbelin ssh-key list)";
  const ColumnFlags columns = addColumnFlags(*list);
  onCall(app, *list, &Network::ListSshKeys, noFields<ListSshKeysRequest>,
         [&app, line, columns](const ListSshKeysResponse& r, const Rows& rows) {
           printListed(app, rows, columns, r.keys(), wire::SshKeyColumns(), line);
         });
  cmds.push_back(std::move(list));

  auto get = newCmd("get <id>", "Show an SSH key", ExactArgs(1));
  get->example = R"(  orbelin ssh-key get key-1)";
  onCall(app, *get, &Network::GetSshKey, idFromArg<GetSshKeyRequest>,
         [&app, line](const SshKey& k, const Rows& rows) { app.out << line(k, rows); });
  cmds.push_back(std::move(get));

  auto create = newCmd("create", "Generate a new SSH key pair (private key printed once)");
  create->example =
      R"(  # The private key is shown once; --out keeps it in a file of mode 0600
  orbelin ssh-key create --name laptop --out laptop.key)";
  {
    auto& f = create->Flags();
    auto* name = f.String("name", "", "key name (required)");
    auto* type = f.String("type", "ed25519", "key type: ed25519|rsa");
    auto* out_path = f.String("out", "", "write the private key to this file (mode 0600)");
    auto* force = f.Bool("force", false, "replace an existing regular file at --out");
    create->MarkFlagRequired("name");
    create->run = [&app, name, type, out_path, force](Command&, const Args&) {
      const Output& format = app.format();
      ClientCall c = app.client();
      // The server keeps no copy of the private key, so find out that --out cannot be written
      // before the key exists. An existing key file is another key's only copy: it is kept
      // unless --force says otherwise, and even then only a regular file is replaced (never a
      // device, pipe, socket, directory or symbolic link). The file appears whole with mode
      // 0600 and is never written through a link.
      std::unique_ptr<orbelin::AtomicFile> file;
      if (!out_path->empty()) {
        checkKeyOut(*out_path, *force);
        file = std::make_unique<orbelin::AtomicFile>(*out_path, 0600);
      }
      CreateSshKeyRequest req;
      req.set_name(*name);
      req.set_type(*type);
      const CreateSshKeyResponse resp = c.call(&Network::CreateSshKey, req);
      // The document is the answer, the private key in it unless the file holds it; the text
      // names the key first, so a failure below concerns a key the person has seen.
      format.print(app.out, nullptr, [&] {
        app.out << fmt::format("created {} ({})\n", resp.key().id(), resp.key().fingerprint());
      });
      const auto showKey = [&] {
        format.print(
            app.out, [&](Fields fields) { return jsonDocument(resp, fields); },
            [&] { app.out << kKeyBanner + resp.private_key() + "\n"; });
      };
      if (!file) return showKey();
      try {
        file->Commit(resp.private_key(), *force);
      } catch (const orbelin::Error&) {
        // Writing failed after all: show the key rather than lose the only copy.
        showKey();
        throw;
      }
      CreateSshKeyResponse shown = resp;
      shown.clear_private_key();
      format.print(
          app.out, [&](Fields fields) { return jsonDocument(shown, fields); },
          [&] { app.out << fmt::format("private key written to {}\n", *out_path); });
    };
  }
  cmds.push_back(std::move(create));

  auto import = newCmd("import", "Import an existing public key");
  import->example = R"(  orbelin ssh-key import --name laptop --public-key ~/.ssh/id_ed25519.pub)";
  {
    auto& f = import->Flags();
    auto* name = f.String("name", "", "key name (required)");
    auto* public_key = f.String("public-key", "", "path to the public key file (required)");
    import->MarkFlagRequired("name");
    import->MarkFlagRequired("public-key");
    onCall(
        app, *import, &Network::ImportSshKey,
        [=](const Args&) {
          ImportSshKeyRequest r;
          r.set_name(*name);
          r.set_public_key(orbelin::ReadFile(
              *public_key, kPublicKeyLimit,
              fmt::format("{} is larger than {} KiB", *public_key, kPublicKeyLimit >> 10)));
          return r;
        },
        [&app](const SshKey& k) {
          app.out << fmt::format("imported {} ({})\n", k.id(), k.fingerprint());
        });
  }
  cmds.push_back(std::move(import));

  auto del = newCmd("delete <id>", "Delete an SSH key", ExactArgs(1));
  del->example = R"(  orbelin ssh-key delete key-1 --yes --wait)";
  onOperation(app, *del, &Network::DeleteSshKey, Report::Short, idFromArg<DeleteSshKeyRequest>,
              kWaitHelp);
  askFirst(app, *del, "Delete SSH key", nameOf(&Network::GetSshKey));
  cmds.push_back(std::move(del));

  return newGroup("ssh-key", "Manage SSH key pairs", {"ssh-keys", "key"}, std::move(cmds));
}

}  // namespace cmd
