// What the stack commands ask of the service: the state of an app read through its lists, and
// a plan's changes made in dependency order, side by side where they do not depend on each other.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cmd/kit/app.h"
#include "cmd/kit/parallel.h"
#include "stack/apply.h"
#include "stack/file.h"
#include "stack/plan.h"

namespace cmd {

// What exists in the app the call acts in: every list followed to its last page.
stack::State readStackState(const ClientCall& c);

// What the catalog says of the file's instances, as refusals naming the file's line: a region,
// type or image it does not list, or a type not offered in the instance's region. Apply would
// fail on each, and applying again could not mend it.
std::vector<std::string> catalogRefusals(const ClientCall& c, const stack::File& f);
// The catalog's monthly prices of the instance types in every region the file's instances and
// the stack's own name.
stack::Prices catalogPrices(const ClientCall& c, const stack::File& f, const stack::State& s);

using stack::ApplyHooks;
using stack::ChangeEnd;
using stack::ChangeOutcome;

// How many changes an apply keeps going at once, each mostly waiting for its operation.
inline constexpr size_t kWaitsAtOnce = 64;

// Makes the plan's changes through stack::Apply with the kinds' providers over the API client,
// each operation waited for: up to kWaitsAtOnce changes go on at once, and up to width requests
// are in flight among them. Never throws for a change: each outcome says how it ended, in the
// plan's order.
std::vector<ChangeOutcome> applyPlan(const ClientCall& c, const stack::File& file,
                                     const stack::Plan& plan, const ApplyHooks& hooks = {},
                                     size_t width = kRequestsInFlight);

}  // namespace cmd
