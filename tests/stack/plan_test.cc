// The planner over fixed states: what exists held against a file, as apply would change it.
#include "stack/plan.h"

#include <gtest/gtest.h>

#include "support/cli.h"

namespace {

namespace v1 = orbelin::v1;

// The docs' example, already read.
stack::File Example() {
  stack::File f;
  f.name = "web";
  f.ssh_keys = {{"deploy", "ssh-ed25519 AAAA me@host\n", {}}};
  f.firewalls = {{"web", {{"in", "tcp", "443", "0.0.0.0/0", "accept", {}}}, {}}};
  // No type is given here, while Built() has gp3, and the "as built" row still expects no change:
  // what the file leaves out is not held against the resource.
  f.volumes = {{"data-1", 10, "", {}}};
  stack::Instance in;
  in.name = "web-1";
  in.type = "c1.small";
  in.image = "alpine-3.20";
  in.region = "local";
  in.ssh_keys = {"deploy"};
  in.firewalls = {"web"};
  in.volumes = {"data-1"};
  in.floating_ip = true;
  f.instances = {in};
  return f;
}

// Takes the message by value, so the caller's own stays unmarked and can be used again. The mark
// is one tag whose value is the stack's name, and it works for any message type with a tags map.
template <typename M>
M Marked(M m, const std::string& stack = "web") {
  (*m.mutable_tags())[stack::kMarkTag] = stack;
  return m;
}

// What the example makes, as the lists then return it.
stack::State Built() {
  // The counterpart of Example(): planning one against the other must give no change, and the
  // table below relies on that. The file refers to things by name and the service by id, so key-1,
  // fw-1 and i-1 have to agree across these messages, or attachments would no longer match.
  stack::State s;
  v1::SshKey key;
  key.set_id("key-1");
  key.set_name("deploy");
  // Example() has another comment, me@host, and a trailing line feed. As the pair must plan to
  // nothing, neither may count as a different key.
  key.set_public_key("ssh-ed25519 AAAA deploy");  // the service names the key in its comment
  s.ssh_keys = {Marked(key)};
  v1::Firewall fw;
  fw.set_id("fw-1");
  fw.set_name("web");
  auto* rule = fw.add_rules();
  rule->set_direction("in");
  rule->set_protocol("tcp");
  rule->set_port_range("443");
  rule->set_remote("0.0.0.0/0");
  rule->set_action("accept");
  s.firewalls = {Marked(fw)};
  v1::Volume vol;
  vol.set_id("vol-1");
  vol.set_name("data-1");
  vol.set_size_gb(10);
  vol.set_type("gp3");
  // The attachment is recorded on the volume, not on the instance; clearing it is enough to make
  // the plan attach data-1 again.
  vol.set_attached_to("i-1");
  s.volumes = {Marked(vol)};
  v1::Instance in;
  in.set_id("i-1");
  in.set_name("web-1");
  in.set_instance_type("c1.small");
  in.set_image("alpine-3.20");
  in.set_region("local");
  in.add_ssh_keys("key-1");
  in.add_security_groups("fw-1");
  in.set_public_ip("203.0.113.7");
  s.instances = {Marked(in)};
  v1::FloatingIp ip;
  ip.set_id("fip-1");
  ip.set_name("web-1");
  ip.set_address("203.0.113.7");
  // One row clears this and still expects the same address to be associated again, so the planner
  // must recognise it by what remains on it, not by its attachment.
  ip.set_attached_to("i-1");
  (*ip.mutable_tags())[stack::kAddressTag] = "web-1";
  s.floating_ips = {Marked(ip)};
  return s;
}

std::vector<std::string> Lines(const stack::Plan& p) {
  std::vector<std::string> out;
  for (const auto& c : p.changes) out.push_back(c.Line());
  for (const auto& c : p.not_in_file) out.push_back(stack::NotInFileLine(c));
  return out;
}

TEST(StackPlan, FromNothingEverythingInDependencyOrder) {
  // With an empty state everything is missing. The key, firewall and volume come before the
  // instance that names them, and attaching and addressing come last because they need the
  // instance to exist.
  const stack::Plan p = stack::MakePlan(Example(), {}, {});
  EXPECT_EQ(Lines(p), (std::vector<std::string>{
                          "+ ssh key deploy",
                          "+ firewall web (1 rule)",
                          "+ volume data-1 (10 GB)",
                          "+ instance web-1 (c1.small, alpine-3.20)",
                          "~ instance web-1: attach volume data-1",
                          "~ instance web-1: a new floating IP",
                      }));
  // The summary counts steps, not resources: the four "+" lines are creations, and the two "~"
  // lines are changes even though they act on an instance this same plan creates.
  EXPECT_EQ(p.Summary(), "4 to create, 2 to change, 0 to delete");
  EXPECT_TRUE(p.refusals.empty());
}

TEST(StackPlan, ChangesAgainstWhatRuns) {
  struct Case {
    const char* what;
    std::function<void(stack::File&, stack::State&)> edit;
    stack::PlanOptions options;
    std::vector<std::string> lines, refusals;
  };
  const std::vector<Case> cases = {
      {"as built: nothing", [](stack::File&, stack::State&) {}, {}, {}, {}},
      {"a bigger volume",
       [](stack::File& f, stack::State&) { f.volumes[0].size_gb = 20; },
       {},
       {"~ volume data-1: size 10 \u2192 20 GB"},
       {}},
      {"a smaller volume cannot shrink in place",
       [](stack::File& f, stack::State&) { f.volumes[0].size_gb = 5; },
       {},
       {},
       {"volume data-1: size 10 \u2192 5 GB cannot be changed in place; give --replace"}},
      {"a bigger volume of another type: one modification",
       [](stack::File& f, stack::State&) {
         f.volumes[0].size_gb = 20;
         f.volumes[0].type = "ssd";
       },
       {},
       {"~ volume data-1: size 10 \u2192 20 GB, type gp3 \u2192 ssd"},
       {}},
      {"a rule changed",
       [](stack::File& f, stack::State&) { f.firewalls[0].rules[0].port = "8443"; },
       {},
       {"~ firewall web: rules: + in tcp 8443 0.0.0.0/0 accept, - in tcp 443 0.0.0.0/0 accept"},
       {}},
      {"another image, with --replace",
       [](stack::File& f, stack::State&) { f.instances[0].image = "debian-12"; },
       {.replace = true},
       {"-/+ instance web-1: image alpine-3.20 \u2192 debian-12",
        "~ instance web-1: attach volume data-1",
        "~ instance web-1: associate floating IP 203.0.113.7"},
       {}},
      {"image and region at once: one replacement",
       [](stack::File& f, stack::State&) {
         f.instances[0].image = "debian-12";
         f.instances[0].region = "eu";
       },
       {},
       {},
       {"instance web-1: image alpine-3.20 \u2192 debian-12 cannot be changed in place; give "
        "--replace",
        "instance web-1: region local \u2192 eu cannot be changed in place; give --replace"}},
      {"another public key",
       [](stack::File& f, stack::State&) { f.ssh_keys[0].public_key = "ssh-ed25519 BBBB me"; },
       {},
       {},
       {"ssh key deploy: the public key cannot be changed in place; give --replace"}},
      {"the address came off",
       [](stack::File&, stack::State& s) { s.floating_ips[0].clear_attached_to(); },
       {},
       {"~ instance web-1: associate floating IP 203.0.113.7"},
       {}},
      {"a tag added in the file",
       [](stack::File& f, stack::State&) { f.instances[0].tags["team"] = "shop"; },
       {},
       {"~ instance web-1: tags: +team=shop"},
       {}},
      {"another type is a resize",
       [](stack::File& f, stack::State&) { f.instances[0].type = "c1.medium"; },
       {},
       {"~ instance web-1: type c1.small \u2192 c1.medium"},
       {}},
      {"a detached volume",
       [](stack::File&, stack::State& s) { s.volumes[0].clear_attached_to(); },
       {},
       {"~ instance web-1: attach volume data-1"},
       {}},
      {"an unmarked volume of the name is refused",
       [](stack::File&, stack::State& s) { s.volumes[0].mutable_tags()->clear(); },
       {},
       {},
       {"volume data-1 exists (vol-1) without the mark of stack web; give --adopt to take it "
        "on"}},
      {"which --adopt cannot mark",
       [](stack::File&, stack::State& s) { s.volumes[0].mutable_tags()->clear(); },
       {.adopt = true},
       {},
       {"volume data-1 exists (vol-1) without the mark of stack web, and --adopt cannot mark "
        "it: the API changes the tags of instances only; rename or remove it"}},
      {"an unmarked instance adopted",
       [](stack::File&, stack::State& s) { s.instances[0].mutable_tags()->clear(); },
       {.adopt = true},
       {"~ instance web-1: adopt"},
       {}},
      {"a volume on a server the stack does not own is not taken off it",
       [](stack::File&, stack::State& s) {
         v1::Instance other;
         other.set_id("i-9");
         other.set_name("db");
         s.instances.push_back(other);
         s.volumes[0].set_attached_to("i-9");
       },
       {},
       {},
       {"volume data-1 (vol-1) is attached to instance db (i-9), which stack web does not own; "
        "detach it first"}},
      {"another stack's instance is not adopted",
       [](stack::File&, stack::State& s) { s.instances[0] = Marked(s.instances[0], "shop"); },
       {.adopt = true},
       {},
       {"instance web-1 exists (i-1) with the mark of stack shop; it is not this stack's to take "
        "on; rename it in the file"}},
      {"an instance dropped from the file, without --prune: kept, and listed",
       [](stack::File& f, stack::State&) { f.instances.clear(); },
       {},
       {"! instance web-1 (i-1): not in the file; --prune deletes it",
        "! floating IP web-1 (fip-1): not in the file; --prune deletes it"},
       {}},
      {"with --prune: deleted first, and nothing unmarked",
       [](stack::File& f, stack::State& s) {
         f.instances.clear();
         v1::Instance other;
         other.set_id("i-9");
         other.set_name("not-ours");
         s.instances.push_back(other);
         s.instances.push_back(Marked(other, "another-stack"));
       },
       {.prune = true},
       {"- instance web-1", "- floating IP web-1"},
       {}},
      {"an address no longer asked for, with --prune",
       [](stack::File& f, stack::State&) { f.instances[0].floating_ip = false; },
       {.prune = true},
       {"- floating IP web-1"},
       {}},
  };
  for (const Case& c : cases) {
    stack::File f = Example();
    stack::State s = Built();
    c.edit(f, s);
    const stack::Plan p = stack::MakePlan(f, s, c.options);
    EXPECT_EQ(Lines(p), c.lines) << c.what;
    EXPECT_EQ(p.refusals, c.refusals) << c.what;
  }
}

TEST(StackPlan, DestroyTakesWhatCarriesTheMarkInReverseOrder) {
  stack::State s = Built();
  // Has the same name as the stack's firewall but no mark. A single "- firewall web" is expected
  // below, which shows that destroying selects by mark and not by name.
  v1::Firewall theirs;
  theirs.set_id("fw-9");
  theirs.set_name("web");
  s.firewalls.push_back(theirs);
  // The instance goes first because it uses the others; the key and firewall it refers to go last.
  EXPECT_EQ(Lines(stack::DestroyPlan("web", s)),
            (std::vector<std::string>{"- instance web-1", "- volume data-1", "- floating IP web-1",
                                      "- firewall web", "- ssh key deploy"}));
  // Everything marked in this state belongs to web, so another stack's name finds nothing to
  // delete.
  EXPECT_TRUE(stack::DestroyPlan("other", s).changes.empty());
}

// A second of one name with the mark (two applies at once, a copy made by hand) is no dead end:
// the newer is deleted when nothing hangs on it, else refused naming both.
TEST(StackPlan, ASecondMarkedOfOneNameIsRepaired) {
  const auto at = [](auto m, int64_t seconds, const std::string& id) {
    m.set_id(id);
    m.mutable_created_at()->set_seconds(seconds);
    return m;
  };
  stack::State s = Built();
  s.instances[0].mutable_created_at()->set_seconds(100);
  s.instances.push_back(at(s.instances[0], 200, "i-4"));
  s.instances[1].clear_security_groups();
  stack::Plan p = stack::MakePlan(Example(), s, {});
  EXPECT_TRUE(p.refusals.empty()) << p.refusals[0];
  EXPECT_EQ(Lines(p), std::vector<std::string>{"- instance web-1 (i-4, a second of i-1)"});
  EXPECT_EQ(p.ids.at("instance/web-1"), "i-1");

  // The newer one made first by its id: a tie goes to the lower id.
  s = Built();
  s.volumes.push_back(at(s.volumes[0], 0, "vol-10"));
  s.volumes[0].set_id("vol-9");
  s.instances[0].set_id("i-1");
  p = stack::MakePlan(Example(), s, {});
  ASSERT_EQ(p.refusals.size(), 1u);
  EXPECT_EQ(p.refusals[0],
            "two volumes named data-1 carry the mark of stack web: vol-9 and vol-10, and vol-10 "
            "has it attached to i-1; remove one by hand");
}

}  // namespace
