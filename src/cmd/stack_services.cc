/*
 * Compares the compose file a stack file gives for each of its services with the one the service
 * has saved, and deploys those that differ. planServices finds and compares; deployServices takes
 * its list and deploys one service after the other, following each before it starts the next. Both
 * set the app on the REST client before a call about one service, because that app is the
 * service's own and the client is shared by the whole loop.
 */
#include "cmd/stack_services.h"

#include <fmt/format.h>

#include "cmd/service.h"
#include "text/controls.h"
#include "text/quote.h"

namespace cmd {
namespace {

// "a\nb\n" and "a\nb" both give {"a", "b"}: a final newline adds no empty line, and empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    out.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

// The lines that differ between a and b, in order: "- " for a's, "+ " for b's (a longest
// common subsequence; a very long pair is shown whole, old then new).
std::vector<std::string> Diff(const std::string& before, const std::string& after) {
  const std::vector<std::string> a = Lines(before), b = Lines(after);
  std::vector<std::string> out;
  // The table below has a 4-byte cell for each pair of lines, so this bounds it to about 16 MB;
  // 2000 lines against 2000 still fit.
  if (a.size() * b.size() > 4'000'000) {
    for (const auto& l : a) out.push_back("- " + l);
    for (const auto& l : b) out.push_back("+ " + l);
    return out;
  }
  // common[i][j] is the length of the longest common subsequence of a from i on and b from j on.
  // It is filled from the end because a cell needs those after it; the extra row and column stay 0
  // for a side that has run out.
  std::vector<std::vector<uint32_t>> common(a.size() + 1, std::vector<uint32_t>(b.size() + 1));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      common[i][j] =
          a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (i < a.size() && (j == b.size() || common[i + 1][j] >= common[i][j + 1])) {
      out.push_back("- " + a[i++]);  // what goes before what comes, as diff -u shows them
    } else {
      out.push_back("+ " + b[j++]);
    }
  }
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string ServiceDeploy::Line() const {
  return fmt::format("~ service {}: compose changes", name);
}

std::vector<ServiceDeploy> planServices(App& app, const stack::File& f, const std::string& app_id) {
  std::vector<ServiceDeploy> out;
  if (f.services.empty()) return out;
  RESTCall rc = app.restCall();
  const std::vector<wire::Service> listed = rc.client->Services(rc.ctx, app_id);
  for (const stack::Service& want : f.services) {
    std::vector<const wire::Service*> found;
    for (const wire::Service& s : listed) {
      // An id match wins, and names are tried just when no id matches, so giving the id settles a
      // name that two services share.
      if (s.ID == want.name) found = {&s};
    }
    if (found.empty()) {
      for (const wire::Service& s : listed) {
        if (s.Name == want.name) found.push_back(&s);
      }
    }
    const std::string where = fmt::format("{}:{}:{}: service {}", f.path, want.at.line,
                                          want.at.column, text::Quote(want.name));
    if (found.empty()) {
      throw orbelin::Error(where + fmt::format(": app {} has no such service (a stack deploys "
                                               "services, it never creates one)",
                                               app_id.empty() ? "in force" : app_id));
    }
    if (found.size() > 1) {
      throw orbelin::Error(where + ": two services have that name; give its id");
    }
    const wire::Service& s = *found[0];
    rc.client->App = s.App;
    const wire::WorkloadView now = rc.client->Workload(rc.ctx, s.ID);
    // Line ends at the very end do not count as a change. When something else differs, the file's
    // text is deployed untrimmed.
    if (Trimmed(now.Workload.Compose) == Trimmed(want.compose)) continue;
    out.push_back({s.ID, s.Name, s.App, want.compose, Diff(now.Workload.Compose, want.compose)});
  }
  return out;
}

void deployServices(App& app, std::ostream& out, const std::vector<ServiceDeploy>& deploys) {
  std::string failed;
  RESTCall rc = app.restCall();
  for (const ServiceDeploy& d : deploys) {
    rc.client->App = d.app;
    rest::DeployRequest req;
    req.Compose = d.compose;
    const std::string deployment = rc.client->Deploy(rc.ctx, d.id, req);
    try {
      followDeployment([&](const std::string&) {}, rc.ctx, *rc.client, d.id, deployment,
                       std::chrono::minutes(10), true, [](const wire::Deployment&) {});
      out << fmt::format("~ service {}: deployment {} succeeded\n", text::EscapeControls(d.name),
                         text::EscapeControls(deployment));
    } catch (const orbelin::Error& e) {
      out << fmt::format("! service {}: {}\n", text::EscapeControls(d.name),
                         text::EscapeControls(text::EscapeLineBreaks(e.what())));
      // Keeps the first failure for the throw after the loop; later ones are still written to out,
      // and the remaining services get their turn.
      if (failed.empty()) failed = fmt::format("service {}: {}", d.name, e.what());
    }
  }
  if (!failed.empty()) throw orbelin::Error(failed);
}

}  // namespace cmd
