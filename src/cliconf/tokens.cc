#include "cliconf/tokens.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "cliconf/tokens_internal.h"
#include "text/controls.h"
#include "text/strings.h"
#include "text/timefmt.h"

namespace cliconf {
namespace {

using namespace std::chrono_literals;

// How long a refresh waits for the lock silently.
constexpr auto kLockNotice = 3s;

// An exclusive lock on the first byte of the lock file, held for the object's life. Open file
// description locks: released by the kernel when the process ends, and exclusive even between
// two opens in one process.
class LockedFile {
 public:
  explicit LockedFile(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw orbelin::SystemError("open", path, errno);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // Try for a few seconds without blocking; then say once why nothing happens (a stopped
    // process may hold the lock) and keep waiting without limit.
    const auto give_notice = std::chrono::steady_clock::now() + kLockNotice;
    bool locked = false;
    while (!(locked = fcntl(fd_, F_OFD_SETLK, &fl) == 0)) {
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
        const int err = errno;
        close(fd_);
        throw orbelin::SystemError("lock", path, err);
      }
      if (std::chrono::steady_clock::now() >= give_notice) {
        std::cerr << "waiting for another orbelin process to finish refreshing the session (lock "
                     "file "
                  << path << ")" << std::endl;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    while (!locked && fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd_);
      throw orbelin::SystemError("lock", path, err);
    }
  }
  ~LockedFile() {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fcntl(fd_, F_OFD_SETLK, &fl);
    close(fd_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

// Holds SIGINT, SIGTERM and SIGHUP for the object's life; one that arrives meanwhile takes
// effect when it ends. A refresh rotates the refresh token on the server: a process stopped
// between the answer and the save would lose the session.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

std::string TrimSlashes(std::string s) { return text::TrimTrailing(s, '/'); }

std::unique_ptr<iam::Client> identity(const std::string& rest_endpoint,
                                      const std::string& client_id,
                                      const std::string& redirect_url) {
  iam::Config cfg;
  cfg.Issuer = TrimSlashes(rest_endpoint) + "/iam/common";
  cfg.ClientID = client_id.empty() ? kOAuthClientID : client_id;
  cfg.RedirectURL = redirect_url;
  return iam::Client::New(cfg);
}

Session sessionFrom(const iam::Tokens& t) {
  Session s;
  s.Token = t.AccessToken;
  s.RefreshToken = t.RefreshToken;
  s.ExpiresAt = t.Expiry;
  if (t.identity) s.Email = t.identity->Email;
  return s;
}

bool accessCurrent(const std::string& expires_at, std::chrono::system_clock::time_point now) {
  if (expires_at.empty()) return false;
  const auto expiry = text::ParseRFC3339(expires_at);
  return expiry && *expiry - now > kExpiryMargin;
}

bool needsRefresh(const Config& c) {
  if (!orbelin::Getenv("ORBELIN_TOKEN").empty()) return false;
  if (c.RefreshToken.empty()) return false;
  return !accessCurrent(c.ExpiresAt, std::chrono::system_clock::now());
}

Session Refresh(const std::string& rest_endpoint, const std::string& client_id,
                const std::string& refresh_token) {
  auto client = identity(rest_endpoint, client_id, "");
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), 30s);
  return sessionFrom(client->Refresh(ctx, refresh_token));
}

void Revoke(const std::string& rest_endpoint, const std::string& client_id,
            const std::string& refresh_token) {
  auto client = identity(rest_endpoint, client_id, "");
  auto [ctx, cancel] = net::WithTimeout(net::Context::Background(), 30s);
  client->Revoke(ctx, refresh_token);
}

namespace {
// The lock that orders every change of a configuration file (each profile has its own).
std::unique_ptr<LockedFile> LockConfig(const std::string& path = Path()) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) orbelin::MakeDirs(path.substr(0, slash), 0700);
  return std::make_unique<LockedFile>(path + ".lock");
}
}  // namespace

void Update(const std::function<void(Config&)>& change) { UpdateFile(Path(), change); }

void UpdateFile(const std::string& path, const std::function<void(Config&)>& change) {
  auto lock = LockConfig(path);
  Config c = LoadFile(path);
  change(c);
  SaveFile(path, c);
}

Config EnsureAccessToken() {
  Config c = Load();
  if (!needsRefresh(c)) return c;
  auto lock = LockConfig();
  // Another process may have refreshed the session while this one waited for the lock.
  c = Load();
  if (!needsRefresh(c)) return c;
  const HeldSignals held;
  Session s;
  try {
    // The refresh token goes only where it came from: the file's REST endpoint, never a
    // one-off ORBELIN_REST.
    s = Refresh(c.File().RESTEndpoint, c.ClientID, c.RefreshToken);
  } catch (const iam::UnverifiedTokens& e) {
    // The server has answered and rotated the refresh token; the new one is the session now,
    // even when the new access token could not be verified this time (its key was out of
    // reach). The stored access token stays, so the next command refreshes again.
    if (!e.tokens.RefreshToken.empty() && e.tokens.RefreshToken != c.RefreshToken) {
      c.RefreshToken = e.tokens.RefreshToken;
      Save(c);
    }
    throw orbelin::Error("session expired; run " + SignInCommand() + ": " + e.what(), e);
  } catch (const orbelin::Error& e) {
    throw orbelin::Error("session expired; run " + SignInCommand() + ": " + e.what(), e);
  }
  // No new refresh token issued: the old one stays valid (RFC 6749, section 6).
  if (s.RefreshToken.empty()) s.RefreshToken = c.RefreshToken;
  c.Store(s, c.ClientID);
  Save(c);
  return c;
}

std::string AccessToken(const net::Context& ctx) {
  if (std::string env = orbelin::Getenv("ORBELIN_TOKEN"); !env.empty()) return env;
  Config loaded = Load();
  if (loaded.Principal) {
    // A stored principal's secret goes only to the identity service it was stored for.
    return principalToken(ctx,
                          loaded.envPrincipal ? loaded.RESTEndpoint : loaded.File().RESTEndpoint,
                          *loaded.Principal);
  }
  Config c = EnsureAccessToken();
  if (c.Token.empty()) throw orbelin::Error(NotSignedIn());
  return c.Token;
}

void CheckSessionGoesTo(const Config& c, Side side) {
  if (c.FromEnv(&Config::Token) || (c.Principal && c.envPrincipal)) return;
  if (c.Token.empty() && c.RefreshToken.empty() && !c.Principal) return;  // nothing to keep
  const bool grpc = side == Side::GRPC;
  const bool moved = grpc ? c.FromEnv(&Config::Endpoint) && c.Endpoint != c.File().Endpoint
                          : c.FromEnv(&Config::RESTEndpoint) &&
                                TrimSlashes(c.RESTEndpoint) != TrimSlashes(c.File().RESTEndpoint);
  if (!moved) return;
  throw orbelin::Error(fmt::format(
      "the session of profile {} belongs to {}, and {} names {}; it is not sent there: set "
      "ORBELIN_TOKEN to send a token there",
      Profile(), text::EscapeControls(grpc ? c.File().Endpoint : c.File().RESTEndpoint),
      grpc ? "ORBELIN_GRPC" : "ORBELIN_REST",
      text::EscapeControls(grpc ? c.Endpoint : c.RESTEndpoint)));
}

std::string StoredToken(const Config& c) {
  if (std::string env = orbelin::Getenv("ORBELIN_TOKEN"); !env.empty()) return env;
  if (c.Principal || needsRefresh(c)) return "";
  return c.Token;
}

}  // namespace cliconf
