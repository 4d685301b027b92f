// The shape of a REST command, the counterpart of onCall: fetch gets the answer with the REST
// client; it is printed as JSON when asked, else as text. The format is checked first (an
// unknown one is refused before anything is read or sent), then the client is obtained.
#pragma once

#include <string>
#include <vector>

#include "cmd/app.h"
#include "cmd/rest_json.h"
#include "text/json.h"

namespace cmd {

//   onREST(app, *get, [](RESTCall& c, const Args& a) { return c.client->Workload(c.ctx, a[0]); },
//          [&app](const rest::WorkloadView& v) { printWorkload(app.out, v); });
template <typename Fetch, typename ToDocument, typename PrintText>
void onREST(App& app, command::Command& cmd, Fetch fetch, ToDocument toDocument,
            PrintText printText) {
  app.json_commands.insert(&cmd);
  cmd.run = [&app, fetch, toDocument, printText](command::Command&,
                                                 const std::vector<std::string>& args) {
    const Output& format = app.format();
    RESTCall c = app.restCall();
    const auto answer = fetch(c, args);
    format.print(
        app.out, [&] { return text::JSONDocument(toDocument(answer)); },
        [&] { printText(answer); });
  };
}

// The answer as JSON is the record's own (ToJSON).
template <typename Fetch, typename PrintText>
void onREST(App& app, command::Command& cmd, Fetch fetch, PrintText printText) {
  onREST(
      app, cmd, fetch, [](const auto& answer) { return ToJSON(answer); }, printText);
}

}  // namespace cmd
