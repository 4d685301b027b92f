// The shape of a REST command, the counterpart of onCall: fetch gets the answer with the REST
// client; it is printed as JSON when asked, else as text. The format is checked first (an
// unknown one is refused before anything is read or sent), then the client is obtained.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cmd/kit/app.h"
#include "text/controls.h"
#include "text/json.h"
#include "wire/records.h"

namespace cmd {

// A REST answer as text shows it: every text field, nested ones included, with line feeds and
// tabs escaped, so a name cannot forge a row or a column (escapeLineBreaks does the same for
// messages). Fields that are many lines by nature stay as they are: a workload's environment
// and compose file (only names are shown), a deployment's summary (one line of it is shown,
// escaped where it is printed) and messages (shown on a line of their own or folded onto one).
// An answer that is all text, a log, stays as it is. JSON output is never passed here.
template <typename T>
void escapeTextFields(T& value) {
  if constexpr (wire::Record<T>) {
    wire::Fields(value, [](const char* name, auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<F, std::string>) {
        const std::string_view n(name);
        if (n != "env" && n != "compose" && n != "summary" && n != "message") {
          field = text::EscapeLineBreaks(field);
        }
      } else {
        escapeTextFields(field);
      }
    });
  } else if constexpr (requires { value.first = value.second; }) {
    value.first = text::EscapeLineBreaks(value.first);
    value.second = text::EscapeLineBreaks(value.second);
  } else if constexpr (requires { value.begin(); } && !std::is_same_v<T, std::string>) {
    for (auto& item : value) escapeTextFields(item);
  }
}

//   onREST(app, *get, [](RESTCall& c, const Args& a) { return c.client->Workload(c.ctx, a[0]); },
//          [&app](const wire::WorkloadView& v) { printWorkload(app.out, v); });
template <typename Fetch, typename ToDocument, typename PrintText>
void onREST(App& app, cli::Command& cmd, Fetch fetch, ToDocument toDocument, PrintText printText) {
  cmd.run = [&app, fetch, toDocument, printText](cli::Command&,
                                                 const std::vector<std::string>& args) {
    const Output& format = app.format();
    RESTCall c = app.restCall();
    const auto answer = fetch(c, args);
    format.print(
        app.out, [&] { return text::JSONDocument(toDocument(answer)); },
        [&](const Rows& rows) {
          auto shown = answer;
          escapeTextFields(shown);
          callWith(printText, rows, shown);
        });
  };
}

// The answer as JSON is the record's own (wire::ToJSON). A workload view carries what is never
// shown (a registry password, environment values): its command gives its own document.
template <typename Fetch, typename PrintText>
void onREST(App& app, cli::Command& cmd, Fetch fetch, PrintText printText) {
  onREST(
      app, cmd, fetch,
      [](const auto& answer) {
        static_assert(!std::is_same_v<std::remove_cvref_t<decltype(answer)>, wire::WorkloadView>);
        return wire::ToJSON(answer);
      },
      printText);
}

}  // namespace cmd
