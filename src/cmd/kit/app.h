// App: the command context every command builder and run function shares, with the lazy
// factories through which a run function gets its API or REST client.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

#include "cli/command.h"
#include "cmd/kit/format.h"
#include "net/context.h"
#include "orbelinsdk/call.h"
#include "rest/client.h"

// Command files include the generated header of the service they call; this header names the
// client and the operation only, so it stays light.
namespace orbelinsdk {
class Client;
}
namespace orbelin::v1 {
class Operation;
}

namespace cmd {

// How many writes this process has made (calls that change something, answered): a command
// that failed is tried again with names resolved only when it had changed nothing.
void noteWrite();
size_t writesMade();

// A unary procedure of the contract, as a stub's method pointer.
template <typename Stub, typename Request, typename Response>
using Method = grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*);

// What the API factory yields: the client, a call context carrying the call metadata, and the
// context's cancel function (which also cancels when it goes out of scope).
struct ClientCall {
  std::shared_ptr<orbelinsdk::Client> client;
  net::Context ctx;
  net::CancelFunc cancel;
  // Called before every call that may change something (App::beforeWrite: a protected
  // profile's question or refusal, which throws).
  std::function<void()> before_write;

  // Calls one procedure with this call's context; the stub is the method's service's. A list
  // procedure that pages is followed to its last page, or until limit items are in (0: all).
  //   auto in = c.call(&ComputeService::Stub::GetInstance, req);
  // marks, when given, is told what a list's texts held on the wire (a call that does not page
  // leaves it as it was).
  template <typename Stub, typename Request, typename Response>
  Response call(Method<Stub, Request, Response> method, const Request& request, int64_t limit = 0,
                orbelinsdk::TextMarks* marks = nullptr) const {
    if constexpr (orbelinsdk::Paged<Request, Response>) {
      return orbelinsdk::CallAll(ctx, *client, method, request, limit, marks);
    } else {
      const bool writes = !orbelinsdk::ReadOnly(Request::descriptor()->name());
      if (writes && before_write) before_write();
      Response answer = orbelinsdk::Call(ctx, *client, method, request);
      if (writes) noteWrite();
      if (limit > 0) orbelinsdk::KeepItems(answer, limit);
      return answer;
    }
  }
};

// Makes call act in app: its context's x-orbelin-app metadata becomes app.
void actIn(ClientCall& call, const std::string& app);

// Factories throw orbelin::Error; on error nothing needs releasing.
using ClientFunc = std::function<ClientCall()>;
using RESTFunc = std::function<std::shared_ptr<rest::Client>()>;

struct RESTCall {
  std::shared_ptr<rest::Client> client;
  net::Context ctx;
  net::CancelFunc cancel;
};

// Starts the system's URL handler on an http(s) URL without waiting and without a shell.
void openBrowser(const std::string& url);

class App {
 public:
  explicit App(std::ostream& out) : out(out), in(&std::cin) {}

  std::ostream& out;
  std::istream* in;  // standard input: pasted tokens and client secrets, never arguments
  // Where prompts and warnings go when standard output holds a JSON document.
  std::ostream* err = &std::cerr;
  ClientFunc client;  // wrapped: applies --app to the call context's metadata
  RESTFunc rest;      // wrapped: applies --app to the REST client
  // The factories of shell completion: the stored session only, never a refresh or a lock.
  ClientFunc quick_client;
  RESTFunc quick_rest;
  std::string app;     // the global --app flag; empty when not given
  std::string output;  // the global --output flag; empty: ORBELIN_OUTPUT, else text
  std::string jq;      // the global --jq flag: a jq program over the JSON output
  // A person is watching: standard error is a terminal (and TERM is not "dumb"), so waits show
  // a live status line there. Set by main only; tests and pipes never see it.
  bool progress = false;
  // A person can answer: standard input and standard error are terminals, so irreversible
  // deletes ask first. Set by main only.
  bool ask = false;
  // Standard output and standard error are the same terminal: an error is shown once (the
  // "Error:" line a script reads on standard output is left out). Set by main only.
  bool one_screen = false;
  // Standard output is a terminal: -o json is indented. Set by main only.
  bool pretty_json = false;

  // The command running and its arguments (set by the root before each run): what a protected
  // profile's question names.
  cli::Command* running = nullptr;
  std::vector<std::string> running_args;
  // Before the first change a command makes: in a protected profile, asks at a terminal for the
  // profile's name, or refuses without one unless --yes or ORBELIN_YES=1 was given. Once per
  // command; nothing in a profile that is not protected.
  void beforeWrite();
  // The same question, about what (for "Delete instance api (i-2)"), asked now; false when the
  // profile is not protected (the caller asks its own).
  bool confirmProtected(const std::string& what);
  // Where a question's change is made: " in app web", " in profile prod, app web" (the profile
  // when it is not the default one, or always with name_profile).
  std::string where(bool name_profile = false) const;
  bool write_confirmed = false;
  std::mutex confirm_mu;  // changes made side by side (a stack's) ask once

  // The output format in force (cmd/format.h): --output, else ORBELIN_OUTPUT, else text.
  // Throws for an unknown name; a run function takes it first, before anything is called, and
  // prints its answer through it.
  const Output& format() const;
  mutable std::unique_ptr<Output> filtered;  // the --jq output, made by the first format()
  // Whether the command running has asked for the format: each does so before it prints (and
  // before it calls anything), which is how every one of them prints JSON when asked.
  mutable bool format_asked = false;
  // Whether the format asked for prints one document; never throws (an unknown one does not).
  bool documentRequested() const;

  // How login opens the sign-in page; tests put a scripted "browser" here.
  std::function<void(const std::string&)> browser = [](const std::string& url) {
    try {
      openBrowser(url);
    } catch (const std::exception&) {
      // The printed address remains the way to sign in.
    }
  };

  // The REST client with a call context that ends 120 seconds from now.
  RESTCall restCall();

  // Commands whose calls do not act in an app (listing the apps, choosing one): they send no
  // app unless --app names one, so a stored app that no longer opens cannot stop them.
  std::set<const cli::Command*> appless_commands;
  // client(), for cmd: without the stored app when cmd is one of appless_commands.
  ClientCall clientFor(const cli::Command& cmd);
};

// The --param values of manual-action resolve as a map: split at the first "=", empty values
// allowed, the last key wins. Throws "--param %q is not key=value". Pure.
std::map<std::string, std::string> parseKeyValues(const std::vector<std::string>& values);

// The default factories: the API client and the REST client built from the stored configuration.
ClientCall DialFromConfig();
std::shared_ptr<rest::Client> RESTFromConfig();
// The same with a token that needs no network (cliconf::StoredToken); throw without one.
ClientCall DialStored();
std::shared_ptr<rest::Client> RESTStored();

// How long one command may take, from the client factory to its last call or wait.
inline constexpr std::chrono::seconds kAPICommandTimeout{300};
inline constexpr std::chrono::seconds kRESTCommandTimeout{120};
inline constexpr std::chrono::seconds kPrincipalLoginTimeout{60};
inline constexpr std::chrono::seconds kBrowserLoginTimeout{300};

// The address of the public API shown in help texts and messages.
inline constexpr const char* kPublicAPIExample = "https://api.orbelin.cloud";

// The App a root built by NewRootWithREST runs with.
App& AppOf(cli::Command& root);

// Builds the root command around a new App that it keeps alive. Absent factories mean the
// defaults above; nothing is read or dialled until a command's run function asks.
std::unique_ptr<cli::Command> NewRootWithREST(std::ostream& out, ClientFunc newClient,
                                              RESTFunc newREST);

}  // namespace cmd
