/*
 * Runs the configuration library against real files under a temporary HOME. A ConfigEnv has to
 * exist before anything else in a test, because Load, Save, Path and Profile take no path and find
 * their files through the process environment. From there a test writes raw bytes or saves a
 * Config, then compares the loaded fields or the exact bytes left on disk. The tests of failing
 * and concurrent saves fork, so that a file size limit or a kill strikes the child while the
 * parent inspects the shared directory.
 */
#include "cliconf/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "support/cli.h"

namespace {

namespace fs = std::filesystem;
using cliconf::Config;

// A fresh HOME and no ORBELIN_* variables for one test, restored afterwards.
class ConfigEnv {
 public:
  // Call it before the library call it should influence. A null value takes the variable away, as
  // the Path test does with HOME.
  void Set(const std::string& name, const char* value) { home_.Set(name, value); }
  std::string Dir() const { return home_.Path() + "/.orbelin"; }
  std::string File() const { return Dir() + "/config.json"; }
  // The directory comes first because an ofstream does not create parents. The stream is a
  // temporary, closed at the end of its statement, so the bytes are in the file before a following
  // Load opens it.
  void Write(const std::string& content) const {
    fs::create_directories(Dir());
    std::ofstream(File(), std::ios::binary) << content;
  }
  // A missing file and an empty one both give "", so a comparison with "" cannot tell them apart.
  std::string Read() const {
    std::ifstream in(File(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  support::IsolatedHome home_;
};

// The rows of the table fill these fields by position, and adjacent fields share the type string,
// so a swapped pair still compiles. A file of nullopt means no file is created, while "" creates
// an empty one.
struct LoadCase {
  std::string name;
  std::optional<std::string> file;
  std::map<std::string, std::string> env;
  std::string endpoint, rest, app, token, refresh;
  std::string principal;  // "client_id/tenant/secret" of the principal in force, or ""
  std::string stored;     // the same for the principal kept aside from the file
};

// A null principal gives "", but one with three empty fields gives "//", so the two stay distinct
// in a comparison.
std::string Describe(const std::shared_ptr<const cliconf::Principal>& p) {
  return p ? p->ClientID + "/" + p->Tenant + "/" + p->Secret : "";
}

// Precedence differs by field: ORBELIN_GRPC, ORBELIN_REST and ORBELIN_TOKEN win over the file,
// whereas ORBELIN_APP only fills in when the file names no app.
TEST(Load, DefaultsFileAndEnvironmentInOrder) {
  const std::string D = "127.0.0.1:9090", R = "http://127.0.0.1:8080", A = "app_default";
  // The outer client_id "c1" differs from the principal's "pc", so taking one for the other would
  // show up in the comparison.
  const std::string full = R"({"endpoint":"file:1","rest_endpoint":"http://file","app":"app_f",
    "token":"t1","refresh_token":"r1","expires_at":"2030-01-02T03:04:05Z","client_id":"c1",
    "principal":{"client_id":"pc","tenant":"pt","secret":"ps"}})";
  // In the truncated case, 60 characters end inside the value of "app", after both addresses are
  // complete. Expecting the defaults D and R there shows that members read before the damage are
  // dropped too.
  const std::vector<LoadCase> cases = {
      {"nothing", std::nullopt, {}, D, R, A, "", "", "", ""},
      {"env defaults",
       std::nullopt,
       {{"ORBELIN_GRPC", "g:1"}, {"ORBELIN_REST", "http://r/"}, {"ORBELIN_APP", "app_e"}},
       "g:1",
       "http://r/",
       "app_e",
       "",
       "",
       "",
       ""},
      {"file", full, {}, "file:1", "http://file", "app_f", "t1", "r1", "pc/pt/ps", ""},
      {"file app beats ORBELIN_APP, env beats file addresses",
       full,
       {{"ORBELIN_GRPC", "g:1"}, {"ORBELIN_REST", "http://r"}, {"ORBELIN_APP", "app_e"}},
       "g:1",
       "http://r",
       "app_f",
       "t1",
       "r1",
       "pc/pt/ps",
       ""},
      {"empty file values keep defaults",
       R"({"endpoint":"","app":"","token":""})",
       {{"ORBELIN_APP", "app_e"}},
       D,
       R,
       "app_e",
       "",
       "",
       "",
       ""},
      {"ORBELIN_TOKEN replaces only the token",
       full,
       {{"ORBELIN_TOKEN", "envtok"}},
       "file:1",
       "http://file",
       "app_f",
       "envtok",
       "r1",
       "pc/pt/ps",
       ""},
      {"keys without regard to case, unknown and null members",
       R"({"TOKEN":"t2","Refresh_Token":"r2","extra":{"x":[1,2]},"app":null,"principal":null})",
       {},
       D,
       R,
       A,
       "t2",
       "r2",
       "",
       ""},
      {"environment principal takes the place of the stored one",
       full,
       {{"ORBELIN_CLIENT_ID", "ec"}, {"ORBELIN_TENANT", "et"}, {"ORBELIN_CLIENT_SECRET", "es"}},
       "file:1",
       "http://file",
       "app_f",
       "t1",
       "r1",
       "ec/et/es",
       "pc/pt/ps"},
      {"client id without tenant is no principal",
       full,
       {{"ORBELIN_CLIENT_ID", "ec"}},
       "file:1",
       "http://file",
       "app_f",
       "t1",
       "r1",
       "pc/pt/ps",
       ""},
      // Whatever cannot be read whole is ignored whole.
      {"truncated", full.substr(0, 60), {}, D, R, A, "", "", "", ""},
      {"empty", "", {}, D, R, A, "", "", "", ""},
      {"binary", std::string("\x00\xff\x13{", 4), {}, D, R, A, "", "", "", ""},
      {"wrong member type", R"({"token":"t","refresh_token":5})", {}, D, R, A, "", "", "", ""},
      {"wrong principal type", R"({"token":"t","principal":"p"})", {}, D, R, A, "", "", "", ""},
      {"not an object", R"(["token"])", {}, D, R, A, "", "", "", ""},
      {"trailing garbage", R"({"token":"t"} x)", {}, D, R, A, "", "", "", ""},
  };
  for (const LoadCase& c : cases) {
    // A new environment for each case keeps the file and variables of one row from reaching the
    // next. It must be built before the row's variables are set, since it starts by clearing them.
    ConfigEnv env;
    if (c.file) env.Write(*c.file);
    for (const auto& [k, v] : c.env) env.Set(k, v.c_str());
    const Config got = cliconf::Load();
    EXPECT_EQ(got.Endpoint, c.endpoint) << c.name;
    EXPECT_EQ(got.RESTEndpoint, c.rest) << c.name;
    EXPECT_EQ(got.App, c.app) << c.name;
    EXPECT_EQ(got.Token, c.token) << c.name;
    EXPECT_EQ(got.RefreshToken, c.refresh) << c.name;
    EXPECT_EQ(Describe(got.Principal), c.principal) << c.name;
    EXPECT_EQ(Describe(got.storedPrincipal), c.stored) << c.name;
    // The flag is derived from the stored column: the one row with a complete environment
    // principal also has a principal in its file. A row with an environment principal and no
    // stored one would need an expectation of its own.
    EXPECT_EQ(got.envPrincipal, !c.stored.empty()) << c.name;
    // Reading never writes: an unreadable file stays as it was.
    if (c.file) {
      EXPECT_EQ(env.Read(), *c.file) << c.name;
    }
  }
}

TEST(Save, ExactBytesModesAndNoEnvironmentPrincipal) {
  ConfigEnv env;
  Config c = cliconf::defaultConfig();
  c.App = "a<b>&c";
  cliconf::Session s;
  s.Token = "tok";
  s.RefreshToken = "ref";
  // 5999 milliseconds are 5.999 seconds, and the file is expected to say 03:04:05: the fraction is
  // cut off, not rounded up to 06.
  s.ExpiresAt = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::hours(3) +
                std::chrono::minutes(4) + std::chrono::milliseconds(5999);
  c.Store(s, "cli");
  auto p = std::make_shared<cliconf::Principal>();
  p->ClientID = "pc";
  p->Tenant = "pt";
  p->Secret = "ps";
  c.SetPrincipal(p);
  cliconf::Save(c);
  EXPECT_EQ(env.Read(), R"({
  "endpoint": "127.0.0.1:9090",
  "rest_endpoint": "http://127.0.0.1:8080",
  "app": "a\u003cb\u003e\u0026c",
  "token": "tok",
  "refresh_token": "ref",
  "expires_at": "2030-01-02T03:04:05Z",
  "client_id": "cli",
  "principal": {
    "client_id": "pc",
    "tenant": "pt",
    "secret": "ps"
  }
})");
  // The file holds tokens and a secret, so file and directory must be open to their owner alone.
  // The mask leaves just the permission bits, without the file type that st_mode also carries.
  struct stat st;
  ASSERT_EQ(stat(env.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(env.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An environment principal is used but never written; the stored one survives the save.
  env.Set("ORBELIN_CLIENT_ID", "envid");
  env.Set("ORBELIN_TENANT", "envt");
  env.Set("ORBELIN_CLIENT_SECRET", "envsecret");
  env.Set("ORBELIN_REST", "http://env-rest");
  Config loaded = cliconf::Load();
  EXPECT_EQ(loaded.Principal->ClientID, "envid");
  // Storing an empty session leaves "token" in the file as "", while refresh_token, expires_at and
  // client_id disappear from it.
  loaded.Store(cliconf::Session{}, "");
  cliconf::Save(loaded);
  EXPECT_EQ(env.Read(), R"({
  "endpoint": "127.0.0.1:9090",
  "rest_endpoint": "http://127.0.0.1:8080",
  "app": "a\u003cb\u003e\u0026c",
  "token": "",
  "principal": {
    "client_id": "pc",
    "tenant": "pt",
    "secret": "ps"
  }
})");
  // SetPrincipal(none) removes it whatever the environment says.
  loaded.SetPrincipal(nullptr);
  cliconf::Save(loaded);
  EXPECT_EQ(env.Read().find("principal"), std::string::npos);
}

TEST(Save, ValuesFromTheEnvironmentAreNeverWritten) {
  ConfigEnv env;
  const std::string file = R"({
  "endpoint": "api:443",
  "rest_endpoint": "https://api",
  "app": "app_f",
  "token": "file-token",
  "refresh_token": "file-refresh"
})";
  env.Write(file);
  env.Set("ORBELIN_GRPC", "other:1");
  env.Set("ORBELIN_REST", "http://other");
  env.Set("ORBELIN_TOKEN", "someone-elses");
  Config c = cliconf::Load();
  EXPECT_EQ(c.Token, "someone-elses");
  // The loaded fields carry the overrides, while File() still answers with what the file said.
  EXPECT_EQ(c.File().RESTEndpoint, "https://api");
  c.App = "app_new";  // what `app use` changes
  cliconf::Save(c);
  // The expected text is the original with five characters replaced, so a leaked variable or a
  // change of layout fails the test. The literal above must therefore match the layout Save
  // produces.
  std::string want = file;
  want.replace(want.find("app_f"), 5, "app_new");
  EXPECT_EQ(env.Read(), want);

  // What a command sets itself is written: a sign-in's address and session.
  c.SetRESTEndpoint("https://new");
  cliconf::Session s;
  s.Token = "new-token";
  c.Store(s, "");
  cliconf::Save(c);
  const std::string saved = env.Read();
  EXPECT_NE(saved.find("\"rest_endpoint\": \"https://new\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"token\": \"new-token\""), std::string::npos) << saved;
  // The endpoint was not set by the command, so it keeps the file's value and not other:1 from
  // ORBELIN_GRPC.
  EXPECT_NE(saved.find("\"endpoint\": \"api:443\""), std::string::npos) << saved;
}

TEST(Save, FailureLosesNothing) {
  ConfigEnv env;
  Config c = cliconf::defaultConfig();
  c.Token = "keep-me";
  cliconf::Save(c);
  const std::string before = env.Read();

  // A write that fails part-way (the file size limit hit mid-write) in a child process.
  const pid_t pid = fork();
  if (pid == 0) {
    // By default SIGXFSZ kills the process. Ignored, it lets write fail with an error that Save
    // can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit of 64 bytes is far below the token of 100000, so the write cannot complete. It
    // lasts for the rest of the child's life, which is why it is set after the fork.
    rlimit lim{64, 64};
    setrlimit(RLIMIT_FSIZE, &lim);
    Config big = c;
    big.Token = std::string(100000, 'x');
    try {
      cliconf::Save(big);
    } catch (const orbelin::Error& e) {
      // _exit skips the exit handlers and destructors the child inherited from the test process.
      // Code 3 stands for the expected write error, 4 for another orbelin error and 0 for a save
      // that went through.
      _exit(std::string(e.what()).find("write ") == 0 ? 3 : 4);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the save must fail with the write error";
  EXPECT_EQ(env.Read(), before);
  // The one entry allowed is config.json itself.
  const auto files = std::distance(fs::directory_iterator(env.Dir()), fs::directory_iterator{});
  EXPECT_EQ(files, 1) << "no temporary file is left behind";

  // A home that cannot hold the directory: the system's error, nothing written.
  env.Set("HOME", env.File().c_str());
  try {
    cliconf::Save(c);
    ADD_FAILURE();
  } catch (const orbelin::Error& e) {
    EXPECT_EQ(std::string(e.what()), "mkdir " + env.File() + ": not a directory");
  }
  EXPECT_EQ(env.Read(), before);
}

TEST(Save, ReadersNeverSeeAHalfWrittenFile) {
  ConfigEnv env;
  Config a = cliconf::defaultConfig();
  // A token of 1 MiB makes each save long enough for a reader to have a chance of meeting it half
  // done.
  a.Token = std::string(1 << 20, 'a');
  Config b = a;
  b.Token = std::string(1 << 20, 'b');
  // Saving once before the fork means the first read already finds a file.
  cliconf::Save(a);
  const std::string text_a = cliconf::Marshal(a), text_b = cliconf::Marshal(b);

  const pid_t pid = fork();
  if (pid == 0) {
    // Even rounds save b and odd ones a, without end; the child stops only when the parent kills
    // it.
    for (int i = 0;; ++i) cliconf::Save(i % 2 ? a : b);
  }
  int seen = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
       std::chrono::steady_clock::now() < end;) {
    const std::string got = env.Read();
    ASSERT_TRUE(got == text_a || got == text_b) << "a reader met " << got.size() << " bytes";
    ++seen;
  }
  kill(pid, SIGKILL);  // the writer dies mid-save
  // Once the child is reaped nobody writes any more, so the last read sees the final state.
  waitpid(pid, nullptr, 0);
  const std::string last = env.Read();
  EXPECT_TRUE(last == text_a || last == text_b);
  EXPECT_EQ(cliconf::Load().Token.size(), size_t{1} << 20);
  // Guards against a loop that passed without reading once.
  EXPECT_GT(seen, 0);
}

TEST(Path, FollowsHomeOrTheWorkingDirectory) {
  ConfigEnv env;
  EXPECT_EQ(cliconf::Path(), env.File());
  env.Set("HOME", nullptr);
  // Without HOME the path is relative, so it depends on the directory the command is started in.
  EXPECT_EQ(cliconf::Path(), ".orbelin/config.json");
}

// The profile chosen with `profile use` is read from a file; a name in it that is not one, or
// names no profile, is an error naming the file, never a silent fall back to default.
TEST(Profile, TheRememberedChoiceIsCheckedLikeAnyOther) {
  ConfigEnv env;
  // Only Write creates the directory, and this test does not use it.
  fs::create_directories(env.Dir());
  const std::string file = env.Dir() + "/profile";
  const std::string fix = " (read from " + file + "; choose again with orbelin profile use)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "default"},
      {"  \n", "default"},
      {"default\n", "default"},
      {"../x\n",
       "invalid profile name \"../x\": use 1 to 64 letters, digits, \"-\" and \"_\"" + fix},
      {"gone\n", "unknown profile \"gone\" (from profile use); known profiles: default" + fix},
  };
  // The cases share one environment; opening the stream truncates the file, so each content
  // replaces the previous one. The result or the error text lands in the same string, so one
  // comparison serves both outcomes.
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    std::ofstream(file) << content;
    std::string got;
    try {
      got = cliconf::Profile();
    } catch (const orbelin::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, want);
  }
  // The variable still chooses over the file.
  env.Set("ORBELIN_PROFILE", "default");
  // The file still holds "gone" from the last case, which would be an error if it were consulted.
  EXPECT_EQ(cliconf::Profile(), "default");
}

}  // namespace
