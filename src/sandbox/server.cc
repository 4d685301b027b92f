#include "sandbox/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/support/server_interceptor.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "crypto/crypto.h"
#include "sandbox/core/records.h"
#include "sandbox/core/world.h"
#include "sandbox/http/console.h"
#include "sandbox/http/routes.h"
#include "sandbox/services/services.h"
#include "sandbox/tls.h"
#include "text/timefmt.h"
#include "wire/contract.h"

namespace sandbox {
namespace {

// gRPC answers a request it cannot parse (not protobuf, or a text field that is not UTF-8) with
// Internal and no message, before any handler runs. The caller sent a bad request; say so.
class BadRequestInterceptor : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status sent = methods->GetSendStatus();
      // Our own Internal answers always carry a message; the parser's never (or "No payload").
      if (sent.error_code() == grpc::StatusCode::INTERNAL &&
          (sent.error_message().empty() || sent.error_message() == "No payload")) {
        methods->ModifySendStatus(
            grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                         "the request is not a valid message for this procedure"));
      }
    }
    methods->Proceed();
  }
};

class BadRequestInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo*) override {
    return new BadRequestInterceptor;
  }
};

std::atomic<bool> g_stop{false};
std::atomic<bool> g_replaced{false};  // SIGHUP: the store was replaced (state import, reset)

std::pair<std::string, int> HostPort(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw orbelin::Error("bad address " + address + ": no port");
  const std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    throw orbelin::Error("bad address " + address + ": the port is not a number from 0 to 65535");
  }
  return {address.substr(0, colon), std::stoi(port)};
}

// Whether address can be bound now (a probe: the server binds it moments later).
bool Free(const std::string& address) {
  const auto [host, port] = HostPort(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool free = false;
  if (found != nullptr) {
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    free = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    if (fd >= 0) close(fd);
  }
  freeaddrinfo(found);
  return free;
}

// The address to serve on: the one given, or where this folder's sandbox served before when
// none was given or the one given leaves the port to the system. A recorded address that is
// taken fails when none was given (the profiles pointing here would break) and gives way to
// the system's choice under port 0.
std::string Keep(const std::string& address, bool given, const std::string& recorded,
                 const char* flag) {
  const bool any_port = given && HostPort(address).second == 0;
  if (recorded.empty() || (given && !any_port)) return address;
  if (any_port && HostPort(recorded).first != HostPort(address).first) return address;
  if (Free(recorded)) return recorded;
  if (any_port) return address;
  throw orbelin::Error(fmt::format(
      "listen on {} (where this folder's sandbox served before): address in use; stop what "
      "listens there or give {} HOST:PORT ({} 127.0.0.1:0 lets the system choose)",
      recorded, flag, flag));
}

}  // namespace

std::optional<ServedRecord> ReadServed(const std::string& dir) {
  std::string text;
  try {
    text = orbelin::ReadFile(dir + "/" + kAddressesFile, 4096, "addresses too large", true);
  } catch (const orbelin::Error&) {
    return std::nullopt;
  }
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto text_of = [&doc](const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ServedRecord r{text_of("grpc"), text_of("http"), text_of("started")};
  if (const auto it = doc.find("pid"); it != doc.end() && it->is_number_integer()) {
    r.pid = it->get<int>();
  }
  return r;
}

Options WithServedAddresses(Options opts, bool grpc_given, bool http_given) {
  // A given address may name its scheme, which decides the issuer's.
  bool scheme_given = false;
  for (const char* scheme : {"https://", "http://"}) {
    if (http_given && opts.http_address.rfind(scheme, 0) == 0) {
      opts.tls = scheme[4] == 's';
      opts.http_address = opts.http_address.substr(strlen(scheme));
      scheme_given = true;
    }
  }
  const auto served = ReadServed(opts.data_dir);
  if (!served) return opts;  // no server running on this folder: the defaults or the flags hold
  if (!grpc_given && !served->grpc.empty()) opts.grpc_address = served->grpc;
  const std::string& http = served->http;
  if (!http_given && !http.empty()) {
    // Tokens name the issuer as the server answers: https under --tls.
    opts.tls = http.rfind("https://", 0) == 0;
    opts.http_address = opts.tls ? http.substr(8) : http;
  } else if (http_given && !scheme_given && !http.empty()) {
    // An address without a scheme is served as the folder's server serves it.
    opts.tls = http.rfind("https://", 0) == 0;
  }
  return opts;
}

namespace {

// What a data folder holds besides its sandbox's own lock and log.
struct Held {
  bool store = false;   // sandbox.db
  bool others = false;  // anything else
};

// The folder holds the signing key, every tenant's data and the addresses clients are pointed
// at: like ssh with ~/.ssh, it must be the user's own and closed to others, and nothing in it
// may be another user's or a link to somewhere else. Says what it holds, read in the same pass.
Held CheckTrusted(const std::string& dir, const struct stat& st) {
  const uid_t me = geteuid();
  if (st.st_uid != me) {
    throw orbelin::Error(fmt::format(
        "{} belongs to another user (uid {}); give --data a folder of your own", dir, st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw orbelin::Error(fmt::format(
        "{} can be written by other users (mode {:04o}); make it yours alone: chmod 700 {}", dir,
        st.st_mode & 07777, dir));
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) throw orbelin::SystemError("open", dir, errno);
  struct Closer {
    DIR* d;
    ~Closer() { closedir(d); }
  } closer{d};
  Held held;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Its own lock, and the log scripts/sandbox.sh appends to before the first start.
    if (name == "sandbox.db") {
      held.store = true;
    } else if (name != "serve.lock" && name != "sandbox.log") {
      held.others = true;
    }
    struct stat f {};
    if (fstatat(dirfd(d), e->d_name, &f, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISLNK(f.st_mode)) {
      throw orbelin::Error(fmt::format(
          "{}/{} is a symbolic link; the sandbox's folder holds its own files only", dir, name));
    }
    if (f.st_uid != me) {
      throw orbelin::Error(
          fmt::format("{}/{} belongs to another user (uid {}); the sandbox's "
                      "folder holds its own files only",
                      dir, name, f.st_uid));
    }
  }
  return held;
}

}  // namespace

void OpenDataDir(const std::string& dir, bool create) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (!create) {
      throw orbelin::Error("no sandbox in " + dir +
                           " (it does not exist); start one with orbelin-sandbox serve --data " +
                           dir);
    }
    orbelin::MakeDirs(dir, 0700);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw orbelin::Error(dir + " is not a folder");
  const Held held = CheckTrusted(dir, st);
  if (held.store) return;
  if (held.others) {
    throw orbelin::Error(dir +
                         " holds other files and no sandbox; give --data a new or empty "
                         "folder");
  }
  if (!create) {
    throw orbelin::Error("no sandbox in " + dir + "; start one with orbelin-sandbox serve --data " +
                         dir);
  }
}

namespace {

User UserByEmail(World& w, const std::string& email) {
  for (const User& u : w.Users()) {
    if (u.email == email) return u;
  }
  throw orbelin::Error("no sandbox user " + email);
}

}  // namespace

Options ServedOptions(const std::string& dir) {
  Options opts;
  opts.data_dir = dir;
  return WithServedAddresses(opts, false, false);
}

std::string UserToken(const Options& opts, const std::string& email) {
  OpenDataDir(opts.data_dir, false);
  World w(opts);
  const User u = UserByEmail(w, email);
  return AccessToken(*w.signer, w.base, u.tenant, u.id, u.email, opts.token_lifetime);
}

std::string UserID(const Options& opts, const std::string& email) {
  OpenDataDir(opts.data_dir, false);
  World w(opts);
  return UserByEmail(w, email).id;
}

PrincipalCredentials CreatePrincipal(const Options& opts, const std::string& tenant,
                                     const std::string& name) {
  OpenDataDir(opts.data_dir, false);
  World w(opts);
  if (!w.store->Get(kTenantRows, tenant)) throw orbelin::Error("no sandbox tenant " + tenant);
  PrincipalCredentials p;
  p.secret = crypto::RandomString(32);
  w.store->Tx([&] {
    p.client_id = w.store->NextID("sp-");
    w.store->Put(kPrincipalRows, "", p.client_id,
                 nlohmann::json{{"tenant", tenant},
                                {"name", name.empty() ? p.client_id : name},
                                {"secret_sha256", HashID(p.secret)}}
                     .dump());
  });
  return p;
}

// One server per data folder: a second one beside it would serve the same state and take over
// the first one's pid file. The lock goes with the process.
class DataLock {
 public:
  explicit DataLock(const std::string& dir) {
    const std::string path = dir + "/serve.lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw orbelin::SystemError("open", path, errno);
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      close(fd_);
      throw orbelin::Error("another orbelin-sandbox is serving " + dir +
                           "; stop it first (orbelin-sandbox stop --data " + dir + ")");
    }
  }
  ~DataLock() { close(fd_); }
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  int fd_ = -1;
};

// The local port of a bound socket, or 0.
int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// The HTTP library lets an idle kept-alive connection hold its worker until the keep-alive
// timeout, and joins every worker when it stops, so a client that keeps a connection open
// would delay the stop by seconds. Shutting those connections down (not closing: the workers
// own the descriptors) ends them at once.
void EndConnectionsOn(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr || port == 0) {
    if (fds != nullptr) closedir(fds);
    return;
  }
  while (const dirent* e = readdir(fds)) {
    const int fd = atoi(e->d_name);
    struct stat st {};
    if (fd <= 2 || fd == dirfd(fds) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (LocalPort(fd) == port && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(fds);
}

// Workers of the HTTP side: each connection holds one while it is open, so idle or slow
// clients must not be able to take them all.
constexpr int kHTTPWorkers = 256;

// The HTTP side's workers, started as connections need them (up to max) rather than all at
// once: a sandbox serving a script holds a few threads, not 256.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(fn));
      // Idle workers not yet woken are counted as idle: each queued job needs one of its own,
      // or a burst of connections waits behind the few workers that were idle when it came.
      if (jobs_.size() > idle_ && !stopping_ && threads_.size() < max_) {
        threads_.emplace_back([this] { Work(); });
      }
    }
    ready_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to do
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

void Serve(const Options& given) {
  Options opts = given;
  // Both listeners are checked before anything is made, so a bad port costs nothing.
  HostPort(opts.http_address);
  HostPort(opts.grpc_address);
  OpenDataDir(given.data_dir, true);
  const DataLock lock(given.data_dir);
  const std::string ports_file = opts.data_dir + "/" + kPortsFile;
  {
    std::string grpc, http;
    try {
      const auto kept = nlohmann::json::parse(
          orbelin::ReadFile(ports_file, 4096, "ports too large", true), nullptr, false);
      if (kept.is_object()) {
        grpc = kept.value("grpc", "");
        http = kept.value("http", "");
        HostPort(grpc);
        HostPort(http);
      }
    } catch (const orbelin::Error&) {
      grpc.clear();  // none kept, or not as written here: the given or default addresses hold
      http.clear();
    }
    opts.grpc_address = Keep(opts.grpc_address, opts.grpc_given, grpc, "--grpc");
    opts.http_address = Keep(opts.http_address, opts.http_given, http, "--http");
  }
  const auto [host, port] = HostPort(opts.http_address);
  std::optional<TLSFiles> tls;
  if (opts.tls) tls = EnsureTLS(opts.data_dir);

  std::unique_ptr<httplib::Server> served =
      tls ? std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str())
          : std::make_unique<httplib::Server>();
  httplib::Server& http = *served;
  if (!http.is_valid()) throw orbelin::Error("serve HTTPS: the server certificate was refused");
  http.set_payload_max_length(1 << 20);
  // A connection that sends nothing gives its worker back after a few seconds, between
  // requests as well as within one.
  http.set_read_timeout(3, 0);
  http.set_keep_alive_timeout(3);
  http.new_task_queue = [] { return new GrowingPool(kHTTPWorkers); };
  // Answers leave at once: with Nagle's algorithm a kept-alive connection waits for the
  // client's delayed acknowledgement (about 40 ms) before each small answer.
  http.set_tcp_nodelay(true);
  // No SO_REUSEPORT: a second sandbox on the same port must fail, not share it.
  socket_t listener = -1;
  http.set_socket_options([&listener](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = sock;
  });
  if (!http.bind_to_port(host, port)) {
    throw orbelin::Error("listen on " + opts.http_address + ": address in use or not available");
  }
  // The library listens with a backlog of 5: a burst of connections would overflow it and
  // every later client would wait a second for its retried handshake. Listening again sets a
  // longer queue.
  if (listener >= 0) ::listen(listener, kHTTPWorkers);
  const int http_port = listener >= 0 ? LocalPort(listener) : 0;
  // With port 0 the system chose one: tokens and the addresses file name the real one.
  if (http_port != 0) opts.http_address = fmt::format("{}:{}", host, http_port);
  World w(opts);
  RegisterRoutes(w, http);
  const std::unique_ptr<Console> console = NewConsole(w, http);
  http.set_pre_routing_handler([&w, &console](const httplib::Request& req, httplib::Response& res) {
    CurrentHTTPRequest() = HTTPNote{std::chrono::steady_clock::now()};
    CurrentHTTPRequest().request_id = RequestLog::NewID();
    res.set_header("X-Request-Id", CurrentHTTPRequest().request_id);
    const bool for_console = Console::Serves(req.path);
    if (for_console) {
      // The library compresses every text answer with Brotli at its slowest setting when the
      // browser accepts it (a thousand rows: 15 ms became 300 ms), and has no switch for it;
      // on loopback compressing gains nothing. The request is the library's own object.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    }
    // Faults spare the console: it is where they are turned off.
    const bool answered = for_console ? console->BeforeBody(req, res) : RESTBeforeBody(w, req, res);
    return answered ? httplib::Server::HandlerResponse::Handled
                    : httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_logger([&w](const httplib::Request& req, const httplib::Response& res) {
    HTTPNote& note = CurrentHTTPRequest();
    if (!note.quiet) {
      w.requests.Line(fmt::format("http {} {} {}", req.method, req.path, res.status));
      // Why a request failed: the "error" every refusal here answers with, kept as answered
      // (a compressed body no longer reads as JSON), else read from the body.
      std::string why = note.why;
      if (res.status >= 400 && why.empty()) {
        const auto body = nlohmann::json::parse(res.body, nullptr, false);
        if (body.is_object() && body.contains("error") && body["error"].is_string()) {
          why = body["error"].get<std::string>();
        }
      }
      w.requests.Remember(note.caller ? &*note.caller : nullptr, req.method + " " + req.path,
                          std::to_string(res.status), note.start, why,
                          req.get_header_value("X-Orbelin-App"), note.request_id);
    }
    // A request the library answers before routing (a malformed one) finds no note of another.
    note = HTTPNote{std::chrono::steady_clock::now()};
  });
  std::thread http_thread([&http] { http.listen_after_bind(); });

  std::unique_ptr<grpc::Service> services[] = {
      NewCatalogService(w), NewCatalogAdminService(w), NewComputeService(w), NewIamService(w),
      NewImageService(w),   NewMigrationService(w),    NewNetworkService(w), NewOperationService(w),
      NewPaasService(w),    NewStorageService(w)};
  grpc::ServerBuilder builder;
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<BadRequestInterceptorFactory>());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  int bound = 0;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions tls_opts;
    tls_opts.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
    creds = grpc::SslServerCredentials(tls_opts);
  }
  builder.AddListeningPort(opts.grpc_address, creds, &bound);
  builder.SetMaxReceiveMessageSize(4 << 20);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC's sync server keeps at most two idle pollers by default: under a crowd every thread
  // that finished a call found two polling and ended, and the next call started a new one (500
  // threads a second). Threads that finish stay, up to one per core's worth of callers.
  builder.SetSyncServerOption(
      grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
      static_cast<int>(std::max(8u, 2 * std::thread::hardware_concurrency())));
  for (auto& s : services) builder.RegisterService(s.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) {
    http.stop();
    http_thread.join();
    throw orbelin::Error("listen on " + opts.grpc_address + ": address in use or not available");
  }
  opts.grpc_address = fmt::format("{}:{}", HostPort(opts.grpc_address).first, bound);
  // Before the addresses are written: a state import finds the server through them and signals.
  signal(SIGINT, [](int) { g_stop = true; });
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGHUP, [](int) { g_replaced = true; });
  const std::string scheme = tls ? "https://" : "";
  // Scripts stop the sandbox through this file (scripts/sandbox.sh stop); `token` and
  // `principal create` find the server's addresses in the other.
  const std::string pid_file = opts.data_dir + "/sandbox.pid";
  const std::string addresses_file = opts.data_dir + "/" + kAddressesFile;
  {
    orbelin::AtomicFile pid(pid_file, 0600);
    pid.Commit(std::to_string(getpid()) + "\n");
    orbelin::AtomicFile ports(ports_file, 0600);
    ports.Commit(nlohmann::json{{"grpc", opts.grpc_address}, {"http", opts.http_address}}.dump() +
                 "\n");
    orbelin::AtomicFile addresses(addresses_file, 0600);
    addresses.Commit(
        nlohmann::json{{"grpc", scheme + opts.grpc_address},
                       {"http", scheme + opts.http_address},
                       {"pid", getpid()},
                       {"started", text::FormatRFC3339(std::chrono::system_clock::now())}}
            .dump() +
        "\n");
  }
  if (tls) {
    w.requests.Line(
        fmt::format("serving gRPC on https://{} and HTTPS on https://{} (data in {}; trust "
                    "{} with ORBELIN_CA_FILE)",
                    opts.grpc_address, opts.http_address, opts.data_dir, tls->ca));
  } else {
    w.requests.Line(fmt::format("serving gRPC on {} and HTTP on {} (data in {})", opts.grpc_address,
                                opts.http_address, opts.data_dir));
  }

  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_replaced.exchange(false)) {
      try {
        w.StateReplaced();
      } catch (const std::exception& e) {
        w.requests.Line(std::string("reading the replaced state: ") + e.what());
      }
    }
  }
  w.requests.Line("stopping");
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  http.stop();
  EndConnectionsOn(http_port);
  http_thread.join();
  unlink(pid_file.c_str());
  unlink(addresses_file.c_str());
}

}  // namespace sandbox
