// The sandbox's NetworkService: SSH keys (real key pairs made with OpenSSL; only the public
// half is kept), firewalls with checked rules, and floating IPs.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "orbelin/v1/compute.pb.h"
#include "orbelin/v1/network.grpc.pb.h"
#include "sandbox/core/decode.h"
#include "sandbox/core/records.h"
#include "sandbox/services/services.h"

namespace sandbox {
namespace {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;

std::string Base64(std::string_view data, bool pad) {
  std::string s = crypto::Base64URLEncode(data);
  for (char& ch : s) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (pad && s.size() % 4 != 0) s += '=';
  return s;
}

std::string SSHUint32(uint32_t v) {
  std::string out(4, '\0');
  const uint32_t n = htonl(v);
  std::memcpy(out.data(), &n, 4);
  return out;
}

// SSH wire format: a length-prefixed string.
std::string SSHString(std::string_view s) {
  return SSHUint32(static_cast<uint32_t>(s.size())).append(s);
}

// An mpint: big-endian, with a leading zero when the top bit is set.
std::string SSHMpint(std::string bytes) {
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(0, 1, '\0');
  return SSHString(bytes);
}

std::string Fingerprint(const std::string& blob) {
  return "SHA256:" + Base64(crypto::SHA256(blob), false);
}

struct KeyPair {
  std::string public_blob, private_pem;
};

// An Ed25519 key in OpenSSH's own private key format (unencrypted), which ssh reads directly.
KeyPair Ed25519(const std::string& comment) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) throw orbelin::Error("ssh-key: key generation failed");
  std::string pub(32, '\0'), priv(32, '\0');
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n);
  n = 32;
  EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(priv.data()), &n);
  EVP_PKEY_free(key);
  KeyPair kp;
  kp.public_blob = SSHString("ssh-ed25519") + SSHString(pub);
  const uint32_t check = static_cast<uint32_t>(std::hash<std::string>{}(crypto::RandomBytes(8)));
  std::string section = SSHUint32(check) + SSHUint32(check) + kp.public_blob +
                        SSHString(priv + pub) + SSHString(comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;
  const std::string body = std::string("openssh-key-v1") + '\0' + SSHString("none") +
                           SSHString("none") + SSHString("") + SSHUint32(1) +
                           SSHString(kp.public_blob) + SSHString(section);
  const std::string b64 = Base64(body, true);
  kp.private_pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) kp.private_pem += b64.substr(i, 70) + "\n";
  kp.private_pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return kp;
}

// An RSA key as a traditional PEM ("BEGIN RSA PRIVATE KEY"), which ssh reads too.
KeyPair RSA(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) throw orbelin::Error("ssh-key: key generation failed");
  KeyPair kp;
  kp.public_blob = SSHString("ssh-rsa") + SSHMpint(BigNum(key, "e")) + SSHMpint(BigNum(key, "n"));
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(mem, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(mem, &data);
  kp.private_pem.assign(data, static_cast<size_t>(len));
  BIO_free(mem);
  EVP_PKEY_free(key);
  return kp;
}

}  // namespace

namespace {

bool ValidCIDR(const std::string& cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  const std::string addr = cidr.substr(0, slash), bits = cidr.substr(slash + 1);
  unsigned char buf[16];
  int max = 0;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    max = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    max = 128;
  } else {
    return false;
  }
  if (bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return std::stoi(bits) <= max;
}

void CheckRules(const google::protobuf::RepeatedPtrField<FirewallRule>& rules) {
  const auto bad = [](int i, const std::string& why) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("rule {}: {}", i + 1, why));
  };
  for (int i = 0; i < rules.size(); ++i) {
    const FirewallRule& r = rules[i];
    if (r.direction() != "in" && r.direction() != "out") bad(i, "direction must be in or out");
    const std::string& p = r.protocol();
    if (p != "tcp" && p != "udp" && p != "icmp" && p != "any") {
      bad(i, "protocol must be tcp, udp, icmp or any");
    }
    if (r.action() != "accept" && r.action() != "drop") bad(i, "action must be accept or drop");
    if (!r.port_range().empty()) {
      const std::string& pr = r.port_range();
      const size_t dash = pr.find('-');
      const std::string lo = pr.substr(0, dash),
                        hi = dash == std::string::npos ? lo : pr.substr(dash + 1);
      const auto port = [](const std::string& s) {
        return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos
                   ? std::stoi(s)
                   : -1;
      };
      if (port(lo) < 1 || port(hi) > 65535 || port(hi) < port(lo)) {
        bad(i, "port must be a port or a range such as 80-90, within 1-65535");
      }
    }
    if (r.remote().rfind("fw-", 0) != 0 && !ValidCIDR(r.remote())) {
      bad(i, fmt::format("remote {} is neither a CIDR nor a firewall id", r.remote()));
    }
  }
}

class NetworkImpl final : public Handlers<NetworkService> {
 public:
  using Handlers::Handlers;

  grpc::Status CreateSshKey(grpc::ServerContext* ctx, const CreateSshKeyRequest* req,
                            CreateSshKeyResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Require(req->name(), "a key name");
      const std::string type = req->type().empty() ? "ed25519" : req->type();
      KeyPair kp;
      if (type == "ed25519") {
        kp = Ed25519(req->name());
      } else if (type == "rsa" || type == "rsa-4096") {
        kp = RSA(type == "rsa" ? 3072 : 4096);
      } else {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT,
               fmt::format("key type {} is not supported; use ed25519, rsa or rsa-4096", type));
      }
      SshKey k = NewKey(c, req->name(), kp.public_blob, req->tags());
      *resp->mutable_key() = k;
      resp->set_private_key(kp.private_pem);  // returned once, never stored
    });
  }

  grpc::Status ImportSshKey(grpc::ServerContext* ctx, const ImportSshKeyRequest* req,
                            SshKey* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Require(req->name(), "a key name");
      *resp = NewKey(c, req->name(), ParsePublicKey(req->public_key()), req->tags());
    });
  }

  grpc::Status ListSshKeys(grpc::ServerContext* ctx, const ListSshKeysRequest* req,
                           ListSshKeysResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      ListInto(w_, c, req->page(), resp->mutable_keys(), resp->mutable_meta());
    });
  }

  grpc::Status GetSshKey(grpc::ServerContext* ctx, const GetSshKeyRequest* req,
                         SshKey* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) { *resp = Load<SshKey>(w_, c, req->id()); });
  }

  grpc::Status DeleteSshKey(grpc::ServerContext* ctx, const DeleteSshKeyRequest* req,
                            Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const SshKey k = Load<SshKey>(w_, c, req->id());
      w_.store->Delete(kRecord<SshKey>.kind, k.id());
      *resp = w_.DoneOperation(c, "delete", "ssh_key", k.id());
    });
  }

  grpc::Status CreateFirewall(grpc::ServerContext* ctx, const CreateFirewallRequest* req,
                              Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Require(req->name(), "a firewall name");
      CheckRules(req->rules());
      Firewall f;
      Stamp(w_, c, f);
      f.set_name(req->name());
      f.set_description(req->description());
      f.set_region("local");
      *f.mutable_rules() = req->rules();
      *f.mutable_tags() = req->tags();
      Save(w_, f);
      *resp = StartOperation(w_, c, "create", f, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status ListFirewalls(grpc::ServerContext* ctx, const ListFirewallsRequest* req,
                             ListFirewallsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      ListInto(w_, c, req->page(), resp->mutable_firewalls(), resp->mutable_meta());
    });
  }

  grpc::Status GetFirewall(grpc::ServerContext* ctx, const GetFirewallRequest* req,
                           Firewall* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) { *resp = Fw(c, req->id()); });
  }

  grpc::Status UpdateFirewallRules(grpc::ServerContext* ctx, const UpdateFirewallRulesRequest* req,
                                   Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      Firewall f = Fw(c, req->id());
      CheckRules(req->rules());
      *f.mutable_rules() = req->rules();
      *f.mutable_updated_at() = Now();
      Save(w_, f);
      *resp = StartOperation(w_, c, "update-rules", f, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status DeleteFirewall(grpc::ServerContext* ctx, const DeleteFirewallRequest* req,
                              Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const Firewall f = Fw(c, req->id());
      // A deleted firewall is detached from every instance, as a cloud's is.
      for (const Row& r : w_.store->List(kFirewallAttachmentRows, c.app)) {
        if (r.data != f.id()) continue;
        w_.store->Delete(kFirewallAttachmentRows, r.id);
        NoteFirewall(c, r.id.substr(r.id.find('|') + 1), f.id(), false);
      }
      *resp = StartOperation(w_, c, "delete", f, RESOURCE_STATE_DELETED);
    });
  }

  grpc::Status AttachFirewall(grpc::ServerContext* ctx, const AttachFirewallRequest* req,
                              Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const Firewall f = Fw(c, req->id());
      const Instance in = LiveInstance(w_, c, req->instance_id());
      const std::string key = f.id() + "|" + in.id();
      if (w_.store->Get(kFirewallAttachmentRows, key)) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("firewall {} is already attached to {}", f.id(), in.id()));
      }
      w_.store->Put(kFirewallAttachmentRows, c.app, key, f.id());
      NoteFirewall(c, in.id(), f.id(), true);
      *resp = StartOperation(w_, c, "attach", f, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status DetachFirewall(grpc::ServerContext* ctx, const DetachFirewallRequest* req,
                              Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const Firewall f = Fw(c, req->id());
      const std::string key = f.id() + "|" + req->instance_id();
      if (!w_.store->Get(kFirewallAttachmentRows, key)) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("firewall {} is not attached to {}", f.id(), req->instance_id()));
      }
      w_.store->Delete(kFirewallAttachmentRows, key);
      NoteFirewall(c, req->instance_id(), f.id(), false);
      *resp = StartOperation(w_, c, "detach", f, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status AllocateFloatingIp(grpc::ServerContext* ctx, const AllocateFloatingIpRequest* req,
                                  Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const std::string type = req->type().empty() ? "ipv4" : req->type();
      if (type != "ipv4" && type != "ipv6") {
        Refuse(grpc::StatusCode::INVALID_ARGUMENT, "type must be ipv4 or ipv6");
      }
      FloatingIp ip;
      Stamp(w_, c, ip);
      const int n = std::stoi(ip.id().substr(4));
      ip.set_name(req->name());
      ip.set_region(req->region().empty() ? "local" : req->region());
      ip.set_type(type);
      ip.set_address(type == "ipv4" ? fmt::format("203.0.113.{}", 1 + n % 254)
                                    : fmt::format("2001:db8::{:x}", n));
      *ip.mutable_tags() = req->tags();
      Save(w_, ip);
      *resp = StartOperation(w_, c, "allocate", ip, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status ListFloatingIps(grpc::ServerContext* ctx, const ListFloatingIpsRequest* req,
                               ListFloatingIpsResponse* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      ListInto(w_, c, req->page(), resp->mutable_ips(), resp->mutable_meta());
    });
  }

  grpc::Status GetFloatingIp(grpc::ServerContext* ctx, const GetFloatingIpRequest* req,
                             FloatingIp* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) { *resp = Ip(c, req->id()); });
  }

  grpc::Status AssociateFloatingIp(grpc::ServerContext* ctx, const AssociateFloatingIpRequest* req,
                                   Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      FloatingIp ip = Ip(c, req->id());
      const Instance in = LiveInstance(w_, c, req->instance_id());
      if (!ip.attached_to().empty()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("floating IP {} is associated with {}; disassociate it first", ip.id(),
                           ip.attached_to()));
      }
      ip.set_attached_to(in.id());
      Save(w_, ip);
      NoteAddress(c, in.id(), ip.address(), true);
      *resp = StartOperation(w_, c, "associate", ip, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status DisassociateFloatingIp(grpc::ServerContext* ctx,
                                      const DisassociateFloatingIpRequest* req,
                                      Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      FloatingIp ip = Ip(c, req->id());
      if (ip.attached_to().empty()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("floating IP {} is not associated", ip.id()));
      }
      NoteAddress(c, ip.attached_to(), ip.address(), false);
      ip.clear_attached_to();
      Save(w_, ip);
      *resp = StartOperation(w_, c, "disassociate", ip, RESOURCE_STATE_RUNNING);
    });
  }

  grpc::Status ReleaseFloatingIp(grpc::ServerContext* ctx, const ReleaseFloatingIpRequest* req,
                                 Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      const FloatingIp ip = Ip(c, req->id());
      if (!ip.attached_to().empty()) {
        Refuse(grpc::StatusCode::FAILED_PRECONDITION,
               fmt::format("floating IP {} is associated with {}; disassociate it first", ip.id(),
                           ip.attached_to()));
      }
      *resp = StartOperation(w_, c, "release", ip, RESOURCE_STATE_DELETED);
    });
  }

  grpc::Status UpdateReverseDns(grpc::ServerContext* ctx, const UpdateReverseDnsRequest* req,
                                Operation* resp) override {
    return Handle(ctx, __func__, [&](const Caller& c) {
      FloatingIp ip = Ip(c, req->id());
      ip.set_reverse_dns(req->reverse_dns());
      Save(w_, ip);
      *resp = w_.DoneOperation(c, "reverse-dns", "floating_ip", ip.id());
    });
  }

 private:
  // The instance's own record says what is attached to it: its firewalls and its public address
  // follow every attach and detach. An instance already gone has nothing to keep true.
  void NoteFirewall(const Caller& c, const std::string& instance_id, const std::string& fw,
                    bool attached) {
    if (!w_.store->Get(RecordOf<Instance>().kind, instance_id)) return;
    Instance in = Load<Instance>(w_, c, instance_id);
    auto* list = in.mutable_security_groups();
    const auto at = std::find(list->begin(), list->end(), fw);
    if (attached == (at != list->end())) return;
    if (attached) {
      list->Add(std::string(fw));
    } else {
      list->erase(at);
    }
    Save(w_, in);
  }
  void NoteAddress(const Caller& c, const std::string& instance_id, const std::string& address,
                   bool associated) {
    if (!w_.store->Get(RecordOf<Instance>().kind, instance_id)) return;
    Instance in = Load<Instance>(w_, c, instance_id);
    if (associated) {
      in.set_public_ip(address);
    } else if (in.public_ip() == address) {
      in.clear_public_ip();
    } else {
      return;
    }
    Save(w_, in);
  }
  SshKey NewKey(const Caller& c, const std::string& name, const std::string& blob,
                const google::protobuf::Map<std::string, std::string>& tags) {
    SshKey k;
    Stamp(w_, c, k);
    k.set_name(name);
    uint32_t len = 0;
    std::memcpy(&len, blob.data(), 4);  // blobs start with their type as an SSH string
    const std::string type = blob.substr(4, ntohl(len));
    k.set_type(type);
    k.set_public_key(type + " " + Base64(blob, true) + " " + name);
    k.set_fingerprint(Fingerprint(blob));
    *k.mutable_tags() = tags;
    Save(w_, k);
    return k;
  }

  Firewall Fw(const Caller& c, const std::string& id) { return Load<Firewall>(w_, c, id); }
  FloatingIp Ip(const Caller& c, const std::string& id) { return Load<FloatingIp>(w_, c, id); }
};

}  // namespace

std::unique_ptr<grpc::Service> NewNetworkService(World& w) {
  return std::make_unique<NetworkImpl>(w);
}

}  // namespace sandbox
