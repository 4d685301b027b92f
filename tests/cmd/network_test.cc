// SSH key, firewall, floating IP, image, operation and catalog commands against the loopback API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/api_fixture.h"

namespace {

namespace fs = std::filesystem;

// The reply shared by the changing commands. It always names the resource r-1, so whether an
// expected output mentions it depends on the command and not on the reply.
const std::string kOp = support::OpText("op-1", "OPERATION_STATE_PENDING", "r-1");
// Printed by commands that act on something that already exists, such as delete or attach: the
// resource in the reply is left out.
const std::string kShort = "operation op-1 (OPERATION_STATE_PENDING)\n";
// Printed by commands that make something new, such as create or allocate, where the user needs
// the id of the result.
const std::string kLong = "operation op-1 (OPERATION_STATE_PENDING) resource=r-1\n";

// Reads the bytes as they are, without any line-end conversion. A file that cannot be opened gives
// an empty string, so a caller that expects content fails on its comparison and not here.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The rows vary the aliases on purpose: sg, firewall and firewalls reach the same service, as do
// fip, floating-ip and floating-ips. Some rows pin leniency: "ssh-keys list x" ignores the extra
// argument, and the address type ipv9 is passed on unchanged for the server to judge. In the
// lists, rules= is the number of rules, "(default)" appears only on the firewall marked so, and an
// unattached address keeps an empty attached=.
TEST(Network, RequestsAndOutput) {
  support::RunCallTable({
      {.argv = {"ssh-keys", "list", "x"},
       .method = "NetworkService/ListSshKeys",
       .reply = R"(keys { id: "k-1" name: "me" type: "ed25519" fingerprint: "SHA256:ab" })",
       .sent = "",
       .out = "k-1  name=me type=ed25519 fp=SHA256:ab\n"},
      {.argv = {"key", "delete", "k-1"},
       .method = "NetworkService/DeleteSshKey",
       .reply = kOp,
       .sent = "id: \"k-1\"",
       .out = kShort},
      {.argv = {"sg", "list"},
       .method = "NetworkService/ListFirewalls",
       .reply = R"(firewalls { id: "fw-1" name: "default" is_default: true rules {} rules {} }
          firewalls { id: "fw-2" name: "web" })",
       .sent = "",
       .out = "fw-1  name=default rules=2 (default)\nfw-2  name=web rules=0\n"},
      {.argv = {"firewall", "create", "--name", "web", "--description", "d"},
       .method = "NetworkService/CreateFirewall",
       .reply = kOp,
       .sent = "name: \"web\" description: \"d\"",
       .out = kLong},
      {.argv = {"firewalls", "attach", "fw-1", "--instance", "i-1"},
       .method = "NetworkService/AttachFirewall",
       .reply = kOp,
       .sent = "id: \"fw-1\" instance_id: \"i-1\"",
       .out = kShort},
      {.argv = {"firewall", "delete", "fw-1"},
       .method = "NetworkService/DeleteFirewall",
       .reply = kOp,
       .sent = "id: \"fw-1\"",
       .out = kShort},
      {.argv = {"fip", "list"},
       .method = "NetworkService/ListFloatingIps",
       .reply = R"(ips { id: "ip-1" address: "203.0.113.5" type: "ipv4" attached_to: "i-1" }
          ips { id: "ip-2" address: "2001:db8::1" type: "ipv6" })",
       .sent = "",
       .out = "ip-1  addr=203.0.113.5 type=ipv4 attached=i-1\nip-2  addr=2001:db8::1 type=ipv6 "
              "attached=\n"},
      {.argv = {"floating-ip", "allocate"},
       .method = "NetworkService/AllocateFloatingIp",
       .reply = kOp,
       .sent = "type: \"ipv4\"",
       .out = kLong},
      {.argv = {"floating-ips", "allocate", "--name", "n", "--type", "ipv9"},
       .method = "NetworkService/AllocateFloatingIp",
       .reply = kOp,
       .sent = "name: \"n\" type: \"ipv9\"",
       .out = kLong},
      {.argv = {"fip", "associate", "ip-1", "--instance", "i-1"},
       .method = "NetworkService/AssociateFloatingIp",
       .reply = kOp,
       .sent = "id: \"ip-1\" instance_id: \"i-1\"",
       .out = kShort},
      {.argv = {"fip", "disassociate", "ip-1"},
       .method = "NetworkService/DisassociateFloatingIp",
       .reply = kOp,
       .sent = "id: \"ip-1\"",
       .out = kShort},
      {.argv = {"fip", "release", "ip-1"},
       .method = "NetworkService/ReleaseFloatingIp",
       .reply = kOp,
       .sent = "id: \"ip-1\"",
       .out = kShort},
  });
}

TEST(ImagesOperationsCatalog, RequestsAndOutput) {
  // All four image listings get this same reply, so they differ only in the request. The system
  // image is printed even under --type machine: the command sends the filter and does not apply it
  // to the answer itself.
  const std::string images =
      R"(images { id: "img-1" name: "alpine" type: IMAGE_TYPE_SYSTEM status: "ready" platform: "linux" architecture: "x86_64" })";
  const std::string line =
      "img-1  name=alpine type=IMAGE_TYPE_SYSTEM status=ready platform=linux arch=x86_64\n";
  // The image type is matched without regard to case, and an unknown one such as windows sends no
  // filter at all instead of failing. Operation op-2 has no action or resource, so its two empty
  // cells leave four spaces before the state, which is printed as 17 because it has no name.
  // Prices have three decimals: 0.0125 becomes $0.013. An unset currency is shown like USD, with a
  // dollar sign in front, while EUR follows the number. An empty catalog prints nothing, not even
  // a header.
  support::RunCallTable({
      {.argv = {"image", "list"},
       .method = "ImageService/ListImages",
       .reply = images,
       .sent = "",
       .out = line},
      {.argv = {"images", "list", "--type", "machine"},
       .method = "ImageService/ListImages",
       .reply = images,
       .sent = "type: IMAGE_TYPE_MACHINE",
       .out = line},
      {.argv = {"image", "list", "--type", "SyStEm"},
       .method = "ImageService/ListImages",
       .reply = images,
       .sent = "type: IMAGE_TYPE_SYSTEM",
       .out = line},
      {.argv = {"image", "list", "--type", "windows"},
       .method = "ImageService/ListImages",
       .reply = images,
       .sent = "",
       .out = line},
      {.argv = {"image", "create", "--from-instance", "i-1", "--name", "snap", "--description",
                "d"},
       .method = "ImageService/CreateImageFromInstance",
       .reply = kOp,
       .sent = "instance_id: \"i-1\" name: \"snap\" description: \"d\"",
       .out = kLong},
      {.argv = {"image", "delete", "img-1"},
       .method = "ImageService/DeleteImage",
       .reply = kOp,
       .sent = "id: \"img-1\"",
       .out = kShort},
      {.argv = {"op", "list"},
       .method = "OperationService/ListOperations",
       .reply =
           R"(operations { id: "op-1" action: "create" resource_id: "i-1" state: OPERATION_STATE_RUNNING progress: 40 }
          operations { id: "op-2" state: 17 })",
       .sent = "",
       .out = "op-1  create i-1 OPERATION_STATE_RUNNING 40%\nop-2    17 0%\n"},
      {.argv = {"catalog", "types"},
       .method = "CatalogService/ListInstanceTypes",
       .reply =
           R"(instance_types { id: "t-1" name: "c1.small" vcpus: 1 memory_mb: 2048 hourly_price: 0.0125 }
          instance_types { id: "t-2" name: "free" })",
       .sent = "",
       .out = "t-1  c1.small 1vCPU 2048MB $0.013/h\nt-2  free 0vCPU 0MB $0.000/h\n"},
      {.argv = {"catalog", "types"},
       .method = "CatalogService/ListInstanceTypes",
       .reply = "",
       .sent = "",
       .out = ""},
      // A currency other than US dollars is shown by its code.
      {.argv = {"catalog", "types"},
       .method = "CatalogService/ListInstanceTypes",
       .reply =
           R"(instance_types { id: "t-1" name: "a" vcpus: 1 memory_mb: 1 hourly_price: 0.006 currency: "EUR" }
          instance_types { id: "t-2" name: "b" vcpus: 1 memory_mb: 1 hourly_price: 0.006 currency: "USD" })",
       .sent = "",
       .out = "t-1  a 1vCPU 1MB 0.006 EUR/h\nt-2  b 1vCPU 1MB $0.006/h\n"},
      {.argv = {"catalog", "regions"},
       .method = "CatalogService/ListRegions",
       .reply = R"(regions { id: "eu-1" name: "Frankfurt" country: "DE" available: true }
          regions { id: "us-1" })",
       .sent = "",
       .out = "eu-1  name=Frankfurt country=DE available=yes\nus-1  name= country= available=no\n"},
  });
}

TEST(Firewall, AddRuleSendsTheCurrentRulesThenTheNewOne) {
  support::ApiFixture api;
  // Two existing rules that differ in every field the second one sets, apart from having no port,
  // remote or description. They show that a rule is passed back whole and that its unset fields
  // stay unset.
  api.Reply("NetworkService/GetFirewall", R"(id: "fw1"
      rules { direction: "in" protocol: "tcp" port_range: "443" remote: "10.0.0.0/8" action: "accept" description: "https" }
      rules { direction: "out" protocol: "any" action: "drop" })");
  api.Reply("NetworkService/UpdateFirewallRules", kOp);
  api.Reply("OperationService/GetOperation", support::OpText("op-1", "OPERATION_STATE_DONE"));
  // Only the port is given, so the direction, protocol, remote and action of the new rule in the
  // expected request are the command's defaults.
  auto r = api.Run({"firewall", "add-rule", "fw1", "--port", "22", "--wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(api.Sent("NetworkService/GetFirewall"), "id: \"fw1\"");
  // The update carries the complete list, so a rule missing here would be missing from the request
  // as well. The old rules keep their order and the new one goes last. Text format prints fields
  // in the contract's order, which is why description stands before action here although the reply
  // above has them the other way round.
  EXPECT_EQ(
      api.Sent("NetworkService/UpdateFirewallRules"),
      "id: \"fw1\" "
      "rules { direction: \"in\" protocol: \"tcp\" port_range: \"443\" remote: \"10.0.0.0/8\" "
      "description: \"https\" action: \"accept\" } "
      "rules { direction: \"out\" protocol: \"any\" action: \"drop\" } "
      "rules { direction: \"in\" protocol: \"tcp\" port_range: \"22\" remote: \"0.0.0.0/0\" "
      "action: \"accept\" }");
  // The finished operation has no message, so its line ends with a colon and a space. The space
  // belongs to the expected text.
  EXPECT_EQ(r.out, kShort + "waiting\noperation op-1 OPERATION_STATE_DONE: \n");
  api.Verify();
}

// A firewall created with its instances ends, as one document, with the firewall as it is; as
// tsv that is one row of every field of it in the contract's order, set or not, so that its
// columns stay in place.
TEST(Firewall, CreateWithInstancesEndsWithTheFirewallsEveryField) {
  support::ApiFixture api;
  // The create reply names the resource r-1, the id of the firewall that the final GetFirewall
  // returns. The single GetOperation reply serves the waiting.
  api.Reply("NetworkService/CreateFirewall", kOp);
  api.Reply("NetworkService/AttachFirewall", kOp);
  api.Reply("OperationService/GetOperation", support::OpText("op-1", "OPERATION_STATE_DONE"));
  api.Reply("NetworkService/GetFirewall", R"(id: "r-1" name: "web")");
  const auto r =
      api.Run({"firewall", "create", "--name", "web", "--instance", "i-1", "--wait", "-o", "tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
  // the id and the name come first.
  ASSERT_EQ(r.out.rfind("r-1\tweb\t", 0), 0u) << r.out;
  // Tabs separate cells, so a row has one cell more than it has tabs.
  const auto cells = std::count(r.out.begin(), r.out.end(), '\t') + 1;
  // The expected number comes from the message descriptor, so a field added to the contract is
  // required in the output without a change here. Only two fields are set in the reply; the others
  // have to appear as empty or default cells.
  EXPECT_EQ(cells, orbelin::v1::Firewall::descriptor()->field_count()) << r.out;
}

// In the raw string \n stays two characters, and the text format parser turns them into line
// breaks. The result is the key below, where the compiler has already done so.
const std::string kKeyReply =
    R"(key { id: "k-1" fingerprint: "SHA256:xy" } private_key: "-----BEGIN KEY-----\nabc\n-----END KEY-----")";
const std::string kKey = "-----BEGIN KEY-----\nabc\n-----END KEY-----";

TEST(SshKey, CreateShowsThePrivateKeyOnceOrWritesItWithMode0600) {
  support::ApiFixture shown;
  shown.Reply("NetworkService/CreateSshKey", kKeyReply);
  auto r = shown.Run({"ssh-key", "create", "--name", "k"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shown.Sent("NetworkService/CreateSshKey"), "name: \"k\" type: \"ed25519\"");
  // The key itself has no final line break; the one expected here is added for the terminal. The
  // file written further down must not have it.
  EXPECT_EQ(r.out, "created k-1 (SHA256:xy)\n---- PRIVATE KEY (store now, shown once) ----\n" +
                       kKey + "\n");

  // A new file, and with --force an existing wider file, end up as a 0600 regular file holding
  // exactly the key; a symbolic link planted at the path is refused, even with --force, and
  // its target is untouched.
  support::TempDir dir;
  // The link's target exists and has content, so writing through the link would be noticed at the
  // end.
  const std::string target = dir.Path() + "/elsewhere";
  std::ofstream(target) << "keep me";
  // At 52 characters this is longer than the 41 of the key, so overwriting it in place without
  // cutting it off would leave a visible tail.
  std::ofstream(dir.Path() + "/wide.pem") << "old content that is longer than the key itself......";
  // Sets the wide mode explicitly, since the mode of a newly created file depends on the umask.
  // Keeping the old file's mode would then fail the 0600 check.
  chmod((dir.Path() + "/wide.pem").c_str(), 0644);
  fs::create_symlink(target, dir.Path() + "/link.pem");
  support::ApiFixture linked;
  r = linked.Run(
      {"ssh-key", "create", "--name", "k", "--out", dir.Path() + "/link.pem", "--force"});
  EXPECT_EQ(r.err, "error: --out " + dir.Path() +
                       "/link.pem exists and is not a regular file; it is never replaced, even "
                       "with --force\n");
  // The path is refused before the API is asked, so no key is created whose private half could not
  // be stored.
  EXPECT_FALSE(linked.Called());
  // new.pem does not exist yet and wide.pem does; both have to end in the same state, and --force
  // does no harm where there is nothing to replace.
  for (const std::string name : {"new.pem", "wide.pem"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.Path() + "/" + name;
    support::ApiFixture api;
    api.Reply("NetworkService/CreateSshKey", kKeyReply);
    r = api.Run({"ssh-key", "create", "--name", "k", "--type", "rsa", "--out", path, "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created k-1 (SHA256:xy)\nprivate key written to " + path + "\n");
    EXPECT_EQ(ReadAll(path), kKey);
    // Needed beside the permission check, because fs::status follows a link and would report the
    // mode of its target.
    EXPECT_FALSE(fs::is_symlink(path));
    // Compares the whole set of permission bits, including set-user-id and the like, so an
    // additional bit fails as much as a missing one.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(ReadAll(target), "keep me");
  // The directory must not be empty, or the loop below would pass without looking at anything.
  EXPECT_EQ(fs::directory_iterator(dir.Path()) == fs::directory_iterator(), false);
  // No temporary file may remain beside the result, since it could hold a copy of the private key.
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST(SshKey, AnUnwritableOutPathFailsBeforeTheKeyIsCreated) {
  support::TempDir dir;
  std::ofstream(dir.Path() + "/file") << "x";
  // A parent directory that does not exist, and a parent that is a regular file. Neither depends
  // on permissions, so both also fail when the tests run as root.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.Path() + "/missing/k.pem", "no such file or directory"},
      {dir.Path() + "/file/k.pem", "not a directory"},
  };
  for (const auto& [path, reason] : cases) {
    support::ApiFixture api;
    auto r = api.Run({"ssh-key", "create", "--name", "k", "--out", path, "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: open " + path + ": " + reason + "\n");
    EXPECT_FALSE(api.Called());  // no key exists that could be lost
  }
}

TEST(SshKey, ImportSendsTheFileUnchangedAndRefusesAnUnreadableOne) {
  support::TempDir dir;
  const std::string pub = dir.Path() + "/id.pub";
  // The two final line breaks are there to catch trimming: the request has to contain both. Binary
  // mode keeps them as written.
  std::ofstream(pub, std::ios::binary) << "ssh-ed25519 AAAA me@host\n\n";
  support::ApiFixture api;
  // The import answers with the key's fields at the top level, whereas the create reply nests them
  // under key next to the private key.
  api.Reply("NetworkService/ImportSshKey", R"(id: "k-2" fingerprint: "SHA256:zz")");
  auto r = api.Run({"ssh-key", "import", "--name", "me", "--public-key", pub});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(api.Sent("NetworkService/ImportSshKey"),
            "name: \"me\" public_key: \"ssh-ed25519 AAAA me@host\\n\\n\"");
  EXPECT_EQ(r.out, "imported k-2 (SHA256:zz)\n");
  api.Verify();

  support::ApiFixture missing;
  r = missing.Run({"ssh-key", "import", "--name", "me", "--public-key", dir.Path() + "/nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + dir.Path() + "/nope: no such file or directory\n");
  EXPECT_FALSE(missing.Called());
}

TEST(Network, BadInputIsRefusedBeforeAnyCall) {
  // When several required flags are absent they are named together in one message, as for image
  // create, and not one per attempt.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"ssh-key", "create"}, "required flag(s) \"name\" not set"},
      {{"ssh-key", "import", "--name", "x"}, "required flag(s) \"public-key\" not set"},
      {{"firewall", "add-rule"}, "accepts 1 arg(s), received 0"},
      {{"fip", "associate", "ip-1"}, "required flag(s) \"instance\" not set"},
      {{"image", "create"}, "required flag(s) \"from-instance\", \"name\" not set"},
      {{"image", "delete"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& [argv, message] : cases) {
    // No reply is registered, as none of these commands may get as far as a call; the new fixture
    // ties a failure to its own row.
    support::ApiFixture api;
    auto r = api.Run(argv);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(argv);
    EXPECT_EQ(r.err, "error: " + message + "\n");
    EXPECT_FALSE(api.Called());
  }
}

}  // namespace
