// What the stack commands ask of the service: the state of an app read through its lists, and
// a plan's changes made in dependency order, side by side where they do not depend on each other.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cmd/kit/app.h"
#include "stack/file.h"
#include "stack/plan.h"

namespace cmd {

// What exists in the app the call acts in: every list followed to its last page.
stack::State readStackState(const ClientCall& c);

// What the catalog says of the file's instances, as refusals naming the file's line: a region,
// type or image it does not list, or a type not offered in the instance's region. Apply would
// fail on each, and applying again could not mend it.
std::vector<std::string> catalogRefusals(const ClientCall& c, const stack::File& f);

// How one change of a plan ended.
enum class ChangeEnd { NotDone, Done, Failed };
struct ChangeOutcome {
  ChangeEnd end = ChangeEnd::NotDone;
  std::string id;         // the resource's, a new one's included, once done
  std::string error;      // why it failed
  bool in_doubt = false;  // failed with its answer lost: it may have been done all the same
};

// What the caller hears of an apply as it goes; any may be empty.
struct ApplyHooks {
  // Once a phase has ended, with the range [first, last) of the plan's changes it held.
  std::function<void(size_t first, size_t last, const std::vector<ChangeOutcome>& outcomes)>
      phase_done;
  // As change i starts (started) and ends; from the workers' threads.
  std::function<void(size_t i, bool started)> change;
  // Whether to start nothing more (the command was interrupted): what is left is not done.
  std::function<bool()> stopped;
};

// Makes the plan's changes phase by phase (the plan's order): the changes of one phase side by
// side, kRequestsInFlight at most, those of one resource in turn, each operation waited for. A
// change is not started once its resource, or one it needs (an instance's keys and firewalls,
// what an attachment attaches), has failed or was not done; the others go on. Never throws for a
// change: each outcome says how it ended, in the plan's order.
std::vector<ChangeOutcome> applyPlan(const ClientCall& c, const stack::File& file,
                                     const stack::Plan& plan, const ApplyHooks& hooks = {});

}  // namespace cmd
