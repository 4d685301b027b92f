// The stack file's reader: a team's first stack file reads as written, and every refusal names its
// line and column before anything else happens.
#include "stack/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "stack/example.h"
#include "support/cli.h"

namespace {

using stack_test::kExample;

// Each test gets its own directory with key.pub in it, and Write puts web.yaml beside that file,
// which lets the example's ./key.pub be found.
class StackFile : public testing::Test {
 protected:
  StackFile() { std::ofstream(dir_.Path() + "/key.pub") << "ssh-ed25519 AAAA me@host\n"; }
  std::string Write(const std::string& text) {
    const std::string path = dir_.Path() + "/web.yaml";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before ReadFile opens the path. A later call truncates the same file.
    std::ofstream(path) << text;
    return path;
  }
  support::TempDir dir_;
};

TEST_F(StackFile, TheExampleReadsAsWritten) {
  const stack::File f = stack::ReadFile(Write(kExample));
  EXPECT_EQ(f.name, "web");
  ASSERT_EQ(f.ssh_keys.size(), 1u);
  // The line feed is still there: the reader hands over the key file's contents untrimmed.
  EXPECT_EQ(f.ssh_keys[0].public_key, "ssh-ed25519 AAAA me@host\n");
  ASSERT_EQ(f.firewalls.size(), 1u);
  ASSERT_EQ(f.firewalls[0].rules.size(), 1u);
  EXPECT_EQ(f.firewalls[0].rules[0].port, "443");
  EXPECT_EQ(f.firewalls[0].rules[0].remote, "0.0.0.0/0");
  ASSERT_EQ(f.volumes.size(), 1u);
  EXPECT_EQ(f.volumes[0].size_gb, 10);
  ASSERT_EQ(f.instances.size(), 1u);
  const stack::Instance& in = f.instances[0];
  EXPECT_EQ(in.type, "c1.small");
  EXPECT_EQ(in.volumes, std::vector<std::string>{"data-1"});
  EXPECT_TRUE(in.floating_ip);
  EXPECT_EQ(in.at.line, 13);
}

TEST_F(StackFile, RefusalsNameTheirPlace) {
  struct Case {
    std::string text, error;
  };
  // An unknown key is placed at the key and a bad value at the value: after four spaces, sise is
  // at 4:5 and ten at 4:11. In the nesting row 6 + 3000 + 3000 characters come first, so column
  // 6007 is just past the last bracket.
  const std::vector<Case> cases = {
      {"name: web\nvolumes:\n  - name: d\n    sise: 10\n", "web.yaml:4:5: unknown key \"sise\""},
      {"name: web\nvolumes:\n  - name: d\n    size: ten\n",
       "web.yaml:4:11: size: a whole number above 0, got \"ten\""},
      {"name: web\nvolumes:\n  - {name: d, size: 1}\n  - {name: d, size: 2}\n",
       "web.yaml:4:5: a second volume named \"d\" (the first at line 3)"},
      {"name: web\ninstances:\n  - name: i\n    volumes: [nope]\n",
       "web.yaml:4:15: instance i names volume \"nope\", which the file does not declare"},
      {"name: web\ninstances:\n  - name: i\n    floating_ip: maybe\n",
       "web.yaml:4:18: floating_ip: true or false expected"},
      {"name: web\ninstances:\n  - name: i\n    tags: {orbelin-stack: other}\n",
       "web.yaml:4:12: tags: orbelin-stack is the stack's own mark"},
      {"volumes: []\n", "web.yaml:1:1: the stack needs \"name\""},
      {"name: " + std::string(3000, '[') + std::string(3000, ']') + "\n",
       "web.yaml:1:6007: nested too deeply"},
      {"name: web\nname: again\n", "web.yaml:2:1: \"name\" given twice"},
      {"name: web\nssh_keys:\n  - {name: k, public_key_file: missing.pub}\n",
       "web.yaml:3:32: public_key_file: open "},
      {"name: web\ninstances: {name: i}\n", "web.yaml:2:12: instances: a list expected"},
      {"name: [web\n", "web.yaml:2:1: "},
      {"name: web\nvolumes:\n  - {name: d, size: 1}\ninstances:\n  - {name: a, volumes: [d]}\n"
       "  - {name: b, volumes: [d]}\n",
       "web.yaml:6:5: volume \"d\" is attached to instance a already"},
  };
  for (const Case& c : cases) {
    const std::string err = support::ErrorOf([&] { stack::ReadFile(Write(c.text)); });
    // Drops whatever precedes the file name, such as the temporary directory. The message has to
    // contain web.yaml, since substr throws on npos.
    const std::string where = err.substr(err.find("web.yaml"));
    // Only the expected length is compared, so a row may give just the start of a message, as the
    // missing key file and the unclosed list do.
    EXPECT_EQ(where.substr(0, c.error.size()), c.error) << c.text;
  }
}

// A stack file is outside input (a pull request's): the files it names stay in its folder, and
// nothing is read from the system's own trees or sent as a public key when it is a private one.
TEST_F(StackFile, FilesItNamesStayInItsFolder) {
  support::TempDir outside;
  std::ofstream(outside.Path() + "/secret") << "password\n";
  mkdir((dir_.Path() + "/keys").c_str(), 0700);
  std::ofstream(dir_.Path() + "/keys/inner.pub") << "ssh-ed25519 BBBB me@host\n";
  symlink((outside.Path() + "/secret").c_str(), (dir_.Path() + "/escape.pub").c_str());
  symlink("keys/inner.pub", (dir_.Path() + "/inside.pub").c_str());
  std::ofstream(dir_.Path() + "/id_ed25519")
      << "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n";
  const auto key = [](const std::string& file) {
    return "name: web\nssh_keys:\n  - name: k\n    public_key_file: " + file + "\n";
  };
  const auto data = [](const std::string& file) {
    return "name: web\ninstances:\n  - name: i\n    user_data_file: " + file + "\n";
  };
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> refused = {
      {data("/proc/self/environ"),
       "web.yaml:4:21: user_data_file: \"/proc/self/environ\" is a "
       "system file"},
      {data("/etc/shadow"), "web.yaml:4:21: user_data_file: "},
      {data("/etc/hostname"),
       "web.yaml:4:21: user_data_file: \"/etc/hostname\" is outside the "
       "stack file's folder"},
      {key("../../x"), "web.yaml:4:22: public_key_file: "},
      {key(outside.Path() + "/secret"), "web.yaml:4:22: public_key_file: "},
      {key("escape.pub"),
       "web.yaml:4:22: public_key_file: \"escape.pub\" is outside the stack "
       "file's folder"},
      {key("id_ed25519"),
       "web.yaml:4:22: public_key_file: \"id_ed25519\" holds a private key; "
       "name the public half (.pub)"},
  };
  for (const Case& c : refused) {
    const std::string err = support::ErrorOf([&] { stack::ReadFile(Write(c.text)); });
    ASSERT_NE(err.find("web.yaml"), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.find("web.yaml")).substr(0, c.error.size()), c.error) << c.text;
    EXPECT_EQ(err.find("password"), std::string::npos) << err;
  }
  // A link inside the folder, a subfolder and ./ are the stack's own files.
  for (const std::string file : {"inside.pub", "keys/inner.pub", "./keys/../keys/inner.pub"}) {
    EXPECT_EQ(stack::ReadFile(Write(key(file))).ssh_keys.at(0).public_key,
              "ssh-ed25519 BBBB me@host\n")
        << file;
  }
}

// What the service would take differently from what the file says is refused when reading.
TEST_F(StackFile, WhatWouldBeTakenSilentlyIsRefused) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"name: web\ninstances:\n  - name: i\n    tags: {env: a, env: b}\n",
       "web.yaml:4:20: tags: \"env\" given twice"},
      {"name: web\nfirewalls:\n  - name: w\n    rules:\n      - {direction: in, protocol: tcp, "
       "remote: 0.0.0.0/0, action: accept}\n",
       "web.yaml:5:9: a tcp rule needs a port or range (1-65535 for every port)"},
      {"name: web\n---\nname: other\n", "web.yaml:3:1: a second YAML document"},
      {"name: web\n---\n", "web.yaml:3:1: a second YAML document"},
      {"name: web\ninstances:\n  - name: a\xff"
       "b\n",
       "web.yaml:3:11: name: \"a\\xffb\" is not UTF-8 text"},
      {"name: web\ninstances:\n  - name: \"a\\nb\"\n    volumes: [nope]\n",
       "web.yaml:4:15: instance a\\nb names volume \"nope\""},
  };
  for (const Case& c : cases) {
    const std::string err = support::ErrorOf([&] { stack::ReadFile(Write(c.text)); });
    ASSERT_NE(err.find("web.yaml"), std::string::npos) << c.text << ": " << err;
    EXPECT_EQ(err.substr(err.find("web.yaml")).substr(0, c.error.size()), c.error) << c.text;
  }
}

}  // namespace

namespace {

// One file for every environment: variables from their sources in precedence order, counts,
// merge keys and x- keys resolved before anything else sees the resources.
constexpr const char* kVaried = R"(name: web
vars:
  servers: {type: int, default: 2}
  size: int
  env: {type: string, default: dev}
  keys: {type: list, default: [deploy]}
profiles:
  prod: {vars: {servers: 5, size: 50, env: prod}}
  dev: {vars: {size: 10}}
x-base: &base
  type: c1.small
  ssh_keys: ${vars.keys}
ssh_keys:
  - {name: deploy, public_key_file: key.pub}
  - {name: ops, public_key_file: key.pub}
volumes:
  - name: data-{index}
    count: ${vars.servers}
    size: ${vars.size}
instances:
  - <<: *base
    name: web-{index}
    count: ${vars.servers}
    volumes: ["data-{index}"]
    tags: {env: "${vars.env}", slot: "{index}"}
)";

TEST_F(StackFile, VariablesAndCountsMakeOneFileForEveryEnvironment) {
  struct Case {
    stack::Inputs in;
    size_t servers;
    int64_t size;
    std::string env, keys;
  };
  const std::string var_file = dir_.Path() + "/prod.yaml";
  std::ofstream(var_file) << "servers: 3\nkeys: [deploy, ops]\n";
  const std::vector<Case> cases = {
      {{.profile = "dev"}, 2, 10, "dev", "[\"deploy\"]"},
      {{.profile = "prod"}, 5, 50, "prod", "[\"deploy\"]"},
      // --var over --var-file over the profile's over the default.
      {{.var_file = var_file, .profile = "prod"}, 3, 50, "prod", "[\"deploy\", \"ops\"]"},
      {{.vars = {{"servers", "1"}, {"keys", "[ops]"}}, .var_file = var_file, .profile = "prod"},
       1,
       50,
       "prod",
       "[\"ops\"]"},
      {{.vars = {{"servers", "0"}, {"size", "1"}}}, 0, 1, "dev", "[\"deploy\"]"},
  };
  for (const Case& c : cases) {
    const stack::File f = stack::ReadFile(Write(kVaried), c.in);
    ASSERT_EQ(f.instances.size(), c.servers) << c.in.profile;
    ASSERT_EQ(f.volumes.size(), c.servers);
    EXPECT_EQ(f.vars.at("servers"), std::to_string(c.servers));
    EXPECT_EQ(f.vars.at("keys"), c.keys);
    for (size_t i = 0; i < c.servers; ++i) {
      const std::string n = std::to_string(i + 1);
      const stack::Instance& in = f.instances[i];
      EXPECT_EQ(in.name, "web-" + n);
      EXPECT_EQ(in.type, "c1.small");  // merged from x-base
      EXPECT_EQ(in.volumes, std::vector<std::string>{"data-" + n});
      EXPECT_EQ(in.tags.at("env"), c.env);
      EXPECT_EQ(in.tags.at("slot"), n);
      EXPECT_EQ(f.volumes[i].name, "data-" + n);
      EXPECT_EQ(f.volumes[i].size_gb, c.size);
    }
    if (c.servers > 0) {
      EXPECT_EQ(f.instances[0].ssh_keys.size(), c.keys == "[\"deploy\", \"ops\"]" ? 2u : 1u);
    }
  }
}

TEST_F(StackFile, AVariableOrCountThatCannotBeIsRefusedWhereItStands) {
  const std::string head = "name: web\nvars:\n  n: {type: int, default: 2}\n  s: string\n";
  struct Case {
    std::string text;
    stack::Inputs in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {head + "volumes:\n  - name: d\n    size: ${vars.size}\n",
       {.vars = {{"s", "x"}}},
       "web.yaml:7:11: size: undeclared variable \"size\" (declare it under vars:)"},
      {head + "volumes:\n  - {name: d, size: 1}\n",
       {},
       "web.yaml:4:3: variable s has no value: give --var s=VALUE"},
      {head + "profiles:\n  prod: {vars: {n: many}}\n",
       {.vars = {{"s", "x"}}},
       "web.yaml:6:20: profiles.prod.vars: n: a whole number expected, got \"many\""},
      {head, {.vars = {{"s", "x"}, {"m", "1"}}}, "--var m: the stack declares no variable \"m\""},
      {head, {.vars = {{"s", "x"}, {"n", "two"}}}, "--var n: a whole number expected"},
      {head + "volumes:\n  - {name: d, count: 2, size: 1}\n",
       {.vars = {{"s", "x"}}},
       "web.yaml:6:5: a counted volume needs {index} in its name (d-{index})"},
      {head + "volumes:\n  - {name: \"d-{index}\", size: 1}\n",
       {.vars = {{"s", "x"}}},
       "web.yaml:6:5: volume \"d-{index}\": {index} stands in the name of a counted volume only"},
      {head + "volumes:\n  - {name: \"d-{index}\", count: 5000, size: 1}\n",
       {.vars = {{"s", "x"}}},
       "web.yaml:6:32: count: at most 1000, got 5000"},
      {"name: web\nvars:\n  n: float\n", {}, "web.yaml:3:6: variable n: type \"float\" is not"},
      {"name: web\ninstances: [{name: a}]\noutputs:\n  ip: ${instances.b.public_ip}\n",
       {},
       "web.yaml:4:7: outputs.ip: no instance of the file is named \"b\""},
      {"name: web\ninstances: [{name: a}]\noutputs:\n  ip: ${instances.a.secret}\n",
       {},
       "web.yaml:4:7: outputs.ip: field \"secret\" is not one of id, name"},
      {"name: web\nvolumes:\n  - {name: d, size: 1, x-note: fine, <<: {size: 2, nope: 1}}\n",
       {},
       "web.yaml:3:52: unknown key \"nope\""},
  };
  for (const Case& c : cases) {
    const std::string err = support::ErrorOf([&] { stack::ReadFile(Write(c.text), c.in); });
    const size_t at = err.find("web.yaml");
    const std::string where =
        c.error.rfind("--var", 0) == 0 ? err : err.substr(at == std::string::npos ? 0 : at);
    EXPECT_EQ(where.substr(0, c.error.size()), c.error) << c.text << "\n" << err;
  }
}

}  // namespace
