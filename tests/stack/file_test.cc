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

class StackFile : public testing::Test {
 protected:
  StackFile() { std::ofstream(dir_.Path() + "/key.pub") << "ssh-ed25519 AAAA me@host\n"; }
  std::string Write(const std::string& text) {
    const std::string path = dir_.Path() + "/web.yaml";
    std::ofstream(path) << text;
    return path;
  }
  support::TempDir dir_;
};

TEST_F(StackFile, TheExampleReadsAsWritten) {
  const stack::File f = stack::ReadFile(Write(kExample));
  EXPECT_EQ(f.name, "web");
  ASSERT_EQ(f.ssh_keys.size(), 1u);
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
    const std::string where = err.substr(err.find("web.yaml"));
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
