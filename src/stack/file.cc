#include "stack/file.h"

#include <errno.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <set>

#include "base/error.h"
#include "base/file.h"
#include "text/controls.h"
#include "text/quote.h"
#include "wire/defaults.h"

namespace stack {
namespace {

// Files a stack names (public keys, user data) are small; a device or a huge file is refused.
constexpr size_t kFileLimit = 1 << 20;

// The path with every link followed and every "." and ".." gone; "open <path>: <reason>" when
// it does not exist.
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) throw orbelin::SystemError("open", path, errno);
  return buf;
}

// A name from the file inside a message: one line, no controls.
std::string Shown(const std::string& s) { return text::EscapeControls(text::EscapeLineBreaks(s)); }

// Whether text holds a private key in any of the usual armours (PEM, OpenSSH, PuTTY).
bool HoldsPrivateKey(const std::string& text) {
  return text.find("PRIVATE KEY-----") != std::string::npos ||
         text.find("PuTTY-User-Key-File") != std::string::npos;
}

class Reader {
 public:
  Reader(std::string path, std::string dir) : path_(std::move(path)), dir_(std::move(dir)) {}

  [[noreturn]] void Fail(const YAML::Mark& m, const std::string& what) const {
    throw orbelin::Error(fmt::format("{}:{}:{}: {}", path_, m.line + 1, m.column + 1, what));
  }
  [[noreturn]] void Fail(const Where& w, const std::string& what) const {
    throw orbelin::Error(fmt::format("{}:{}:{}: {}", path_, w.line, w.column, what));
  }
  static Where At(const YAML::Node& n) { return {n.Mark().line + 1, n.Mark().column + 1}; }

  // The fields of a mapping, each read by its own reader; an unknown key, a repeated one or a
  // missing required one is refused where it stands.
  using Field = std::function<void(const YAML::Node&)>;
  void Map(const YAML::Node& n, const std::string& what, const std::map<std::string, Field>& fields,
           const std::set<std::string>& required = {}) const {
    if (!n.IsMap()) Fail(n.Mark(), what + " must be a mapping of keys to values");
    std::set<std::string> seen;
    for (const auto& kv : n) {
      const std::string key = kv.first.Scalar();
      const auto it = fields.find(key);
      if (!kv.first.IsScalar() || it == fields.end()) {
        Fail(kv.first.Mark(), fmt::format("unknown key {}", text::Quote(key)));
      }
      if (!seen.insert(key).second) {
        Fail(kv.first.Mark(), fmt::format("{} given twice", text::Quote(key)));
      }
      it->second(kv.second);
    }
    for (const std::string& key : required) {
      if (!seen.count(key)) Fail(n.Mark(), fmt::format("{} needs {}", what, text::Quote(key)));
    }
  }

  // Every text goes to the service as a protobuf string, which must be UTF-8.
  std::string Text(const YAML::Node& n, const std::string& key) const {
    if (!n.IsScalar()) Fail(n.Mark(), key + ": text expected");
    if (!text::ValidUTF8(n.Scalar())) {
      Fail(n.Mark(), fmt::format("{}: {} is not UTF-8 text", key, text::Quote(n.Scalar())));
    }
    return n.Scalar();
  }
  int64_t Whole(const YAML::Node& n, const std::string& key) const {
    const std::string s = n.IsScalar() ? n.Scalar() : "";
    int64_t v = 0;
    size_t used = 0;
    try {
      v = std::stoll(s, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (s.empty() || used != s.size() || v <= 0) {
      Fail(n.Mark(), fmt::format("{}: a whole number above 0, got {}", key, text::Quote(s)));
    }
    return v;
  }
  bool Bool(const YAML::Node& n, const std::string& key) const {
    bool v = false;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) {
      Fail(n.Mark(), key + ": true or false expected");
    }
    return v;
  }
  std::vector<std::string> Names(const YAML::Node& n, const std::string& key,
                                 std::vector<Where>* at) const {
    if (!n.IsSequence()) Fail(n.Mark(), key + ": a list of names expected");
    std::vector<std::string> out;
    for (const auto& item : n) {
      out.push_back(Text(item, key));
      at->push_back(At(item));
    }
    return out;
  }
  template <typename T>
  void List(const YAML::Node& n, const std::string& key,
            const std::function<T(const YAML::Node&)>& one, std::vector<T>& out) const {
    if (!n.IsSequence()) Fail(n.Mark(), key + ": a list expected");
    for (const auto& item : n) out.push_back(one(item));
  }
  // A file the stack names, read only when it lies inside the stack file's folder once every
  // link is followed: a stack file from a pull request must not be able to send
  // /proc/self/environ, ~/.ssh/id_ed25519 or ../../secret to the service.
  std::string Local(const YAML::Node& n, const std::string& key) const {
    const std::string name = Text(n, key);
    const std::string path = !name.empty() && name[0] == '/' ? name : dir_ + "/" + name;
    const std::string shown = text::Quote(name);
    std::string resolved;
    try {
      resolved = Resolve(path);
    } catch (const orbelin::Error& e) {
      Fail(n.Mark(), fmt::format("{}: {}", key, e.what()));
    }
    for (const char* system : {"/proc", "/sys", "/dev"}) {
      const std::string root = system;
      if (resolved == root || resolved.rfind(root + "/", 0) == 0) {
        Fail(n.Mark(), fmt::format("{}: {} is a system file ({}); name a file beside the stack "
                                   "file",
                                   key, shown, text::Quote(resolved)));
      }
    }
    std::string folder;
    try {
      folder = Resolve(dir_);
    } catch (const orbelin::Error& e) {
      Fail(n.Mark(), fmt::format("{}: {}", key, e.what()));
    }
    const std::string inside = folder == "/" ? folder : folder + "/";
    if (resolved.rfind(inside, 0) != 0) {
      Fail(n.Mark(), fmt::format("{}: {} is outside the stack file's folder {}; files a stack "
                                 "names must lie in its folder or below",
                                 key, shown, text::Quote(folder)));
    }
    try {
      return orbelin::ReadFile(resolved, kFileLimit, path + " is larger than 1 MiB", true);
    } catch (const orbelin::Error& e) {
      Fail(n.Mark(), fmt::format("{}: {}", key, e.what()));
    }
  }

 private:
  std::string path_, dir_;
};

// Names unique within a kind, each a non-empty text.
template <typename T>
void Unique(const Reader& r, const std::vector<T>& items, const char* kind) {
  std::map<std::string, Where> first;
  for (const T& item : items) {
    if (item.name.empty()) r.Fail(item.at, std::string(kind) + " needs a name");
    const auto [it, fresh] = first.emplace(item.name, item.at);
    if (!fresh) {
      r.Fail(item.at, fmt::format("a second {} named {} (the first at line {})", kind,
                                  text::Quote(item.name), it->second.line));
    }
  }
}

// A reference from an instance to a key, firewall or volume by name, checked once every kind
// is read.
struct Ref {
  std::string kind, name, of;
  Where at;
};

SshKey ReadKey(const Reader& r, const YAML::Node& n) {
  SshKey k;
  k.at = Reader::At(n);
  r.Map(n, "an ssh key",
        {{"name", [&](const YAML::Node& v) { k.name = r.Text(v, "name"); }},
         {"public_key_file",
          [&](const YAML::Node& v) {
            k.public_key = r.Local(v, "public_key_file");
            if (HoldsPrivateKey(k.public_key)) {
              r.Fail(v.Mark(), fmt::format("public_key_file: {} holds a private key; name the "
                                           "public half (.pub)",
                                           text::Quote(v.Scalar())));
            }
          }}},
        {"name", "public_key_file"});
  return k;
}

Rule ReadRule(const Reader& r, const YAML::Node& n) {
  Rule x;
  x.at = Reader::At(n);
  const auto word = [&r](std::string& out, const char* key) {
    return [&r, &out, key](const YAML::Node& w) { out = r.Text(w, key); };
  };
  r.Map(n, "a rule",
        {{"direction", word(x.direction, "direction")},
         {"protocol", word(x.protocol, "protocol")},
         {"port", word(x.port, "port")},
         {"remote", word(x.remote, "remote")},
         {"action", word(x.action, "action")}});
  // A forgotten port must not open every port: that is spelled out.
  if ((x.protocol == "tcp" || x.protocol == "udp") && x.port.empty()) {
    r.Fail(n.Mark(),
           fmt::format("a {} rule needs a port or range (1-65535 for every port)", x.protocol));
  }
  return x;
}

Firewall ReadFirewall(const Reader& r, const YAML::Node& n) {
  Firewall fw;
  fw.at = Reader::At(n);
  r.Map(n, "a firewall",
        {{"name", [&](const YAML::Node& v) { fw.name = r.Text(v, "name"); }},
         {"rules",
          [&](const YAML::Node& v) {
            r.List<Rule>(
                v, "rules", [&](const YAML::Node& x) { return ReadRule(r, x); }, fw.rules);
          }}},
        {"name"});
  return fw;
}

Volume ReadVolume(const Reader& r, const YAML::Node& n) {
  Volume v;
  v.at = Reader::At(n);
  r.Map(n, "a volume",
        {{"name", [&](const YAML::Node& x) { v.name = r.Text(x, "name"); }},
         {"size", [&](const YAML::Node& x) { v.size_gb = r.Whole(x, "size"); }},
         {"type", [&](const YAML::Node& x) { v.type = r.Text(x, "type"); }}},
        {"name", "size"});
  return v;
}

Instance ReadInstance(const Reader& r, const YAML::Node& n, std::vector<Ref>& refs) {
  Instance in;
  in.at = Reader::At(n);
  in.type = wire::kDefaultInstanceType;
  in.image = wire::kDefaultImage;
  in.region = wire::kDefaultRegion;
  std::vector<Ref> mine;
  const auto names = [&](std::vector<std::string>& out, const char* key, const char* kind) {
    return [&, key, kind](const YAML::Node& x) {
      std::vector<Where> at;
      out = r.Names(x, key, &at);
      for (size_t i = 0; i < out.size(); ++i) mine.push_back({kind, out[i], "", at[i]});
    };
  };
  r.Map(n, "an instance",
        {{"name", [&](const YAML::Node& x) { in.name = r.Text(x, "name"); }},
         {"type", [&](const YAML::Node& x) { in.type = r.Text(x, "type"); }},
         {"image", [&](const YAML::Node& x) { in.image = r.Text(x, "image"); }},
         {"region", [&](const YAML::Node& x) { in.region = r.Text(x, "region"); }},
         {"user_data_file",
          [&](const YAML::Node& x) { in.user_data = r.Local(x, "user_data_file"); }},
         {"ssh_keys", names(in.ssh_keys, "ssh_keys", "ssh key")},
         {"firewalls", names(in.firewalls, "firewalls", "firewall")},
         {"volumes", names(in.volumes, "volumes", "volume")},
         {"floating_ip", [&](const YAML::Node& x) { in.floating_ip = r.Bool(x, "floating_ip"); }},
         {"tags",
          [&](const YAML::Node& x) {
            if (!x.IsMap()) r.Fail(x.Mark(), "tags: a mapping of keys to values");
            for (const auto& kv : x) {
              const std::string key = r.Text(kv.first, "tags");
              if (key == kMarkTag || key == kAddressTag) {
                r.Fail(kv.first.Mark(), fmt::format("tags: {} is the stack's own mark", key));
              }
              if (!in.tags.emplace(key, r.Text(kv.second, "tags")).second) {
                r.Fail(kv.first.Mark(), fmt::format("tags: {} given twice", text::Quote(key)));
              }
            }
          }}},
        {"name"});
  for (Ref& ref : mine) ref.of = in.name;
  refs.insert(refs.end(), mine.begin(), mine.end());
  return in;
}

FloatingIp ReadFloatingIp(const Reader& r, const YAML::Node& n) {
  FloatingIp ip;
  ip.at = Reader::At(n);
  r.Map(n, "a floating IP", {{"name", [&](const YAML::Node& x) { ip.name = r.Text(x, "name"); }}},
        {"name"});
  return ip;
}

}  // namespace

File ParseFile(const std::string& text, const std::string& path, const std::string& dir) {
  const Reader r(path, dir);
  YAML::Node doc;
  try {
    // A second document would be ignored silently by a plain load: the stack is one document.
    const std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.size() > 1) {
      r.Fail(docs[1].Mark(), "a second YAML document; a stack file holds one");
    }
    if (!docs.empty()) doc = docs[0];
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own guard against a stack overflow, whose message says "bad file".
    r.Fail(e.mark, "nested too deeply");
  } catch (const YAML::Exception& e) {
    r.Fail(e.mark, e.msg);
  }
  File f;
  f.path = path;
  f.text = text;
  std::vector<Ref> refs;
  const auto each = [&r](auto read, auto& out, const char* key) {
    return [&r, read, &out, key](const YAML::Node& n) {
      using T = typename std::decay_t<decltype(out)>::value_type;
      r.List<T>(
          n, key, [&](const YAML::Node& x) { return read(x); }, out);
    };
  };
  r.Map(doc, "the stack",
        {{"name", [&](const YAML::Node& n) { f.name = r.Text(n, "name"); }},
         {"app", [&](const YAML::Node& n) { f.app = r.Text(n, "app"); }},
         {"ssh_keys",
          each([&](const YAML::Node& x) { return ReadKey(r, x); }, f.ssh_keys, "ssh_keys")},
         {"firewalls",
          each([&](const YAML::Node& x) { return ReadFirewall(r, x); }, f.firewalls, "firewalls")},
         {"volumes",
          each([&](const YAML::Node& x) { return ReadVolume(r, x); }, f.volumes, "volumes")},
         {"instances", each([&](const YAML::Node& x) { return ReadInstance(r, x, refs); },
                            f.instances, "instances")},
         {"floating_ips", each([&](const YAML::Node& x) { return ReadFloatingIp(r, x); },
                               f.floating_ips, "floating_ips")}},
        {"name"});
  if (f.name.empty()) r.Fail(Reader::At(doc), "the stack needs a name");
  Unique(r, f.ssh_keys, "ssh key");
  Unique(r, f.firewalls, "firewall");
  Unique(r, f.volumes, "volume");
  Unique(r, f.instances, "instance");
  Unique(r, f.floating_ips, "floating IP");
  const auto has = [](const auto& items, const std::string& name) {
    for (const auto& i : items) {
      if (i.name == name) return true;
    }
    return false;
  };
  for (const Ref& ref : refs) {
    const bool found = ref.kind == "ssh key"    ? has(f.ssh_keys, ref.name)
                       : ref.kind == "firewall" ? has(f.firewalls, ref.name)
                                                : has(f.volumes, ref.name);
    if (!found) {
      r.Fail(ref.at, fmt::format("instance {} names {} {}, which the file does not declare",
                                 Shown(ref.of), ref.kind, text::Quote(ref.name)));
    }
  }
  // A volume attaches to one instance at a time.
  std::map<std::string, std::string> attached;
  for (const Instance& in : f.instances) {
    for (const std::string& v : in.volumes) {
      if (auto [it, fresh] = attached.emplace(v, in.name); !fresh) {
        r.Fail(in.at, fmt::format("volume {} is attached to instance {} already", text::Quote(v),
                                  Shown(it->second)));
      }
    }
  }
  return f;
}

File ReadFile(const std::string& path) {
  const std::string text =
      orbelin::ReadFile(path, kFileLimit, path + " is larger than 1 MiB", true);
  const size_t slash = path.find_last_of('/');
  return ParseFile(text, path, slash == std::string::npos ? "." : path.substr(0, slash));
}

}  // namespace stack
