// The executor of a plan: each change made as soon as what it comes after has ended (the changes
// before it of its resource and of the resources it needs; deletions after everything else),
// up to a width side by side, a change not started once what it needs has failed, nothing more
// started once the caller stops it. It calls the service only through
// a per-kind interface (after Terraform's providers), implemented once over the API client, so
// its ordering, blocking and stopping are tested with a fake.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "stack/file.h"
#include "stack/kind.h"
#include "stack/plan.h"

namespace stack {

// The ids of the stack's resources as the apply goes: the plan's, then what each create made.
// The names it resolves are the file's; "<kind> <name> does not exist" when none is known.
using IdOf = std::function<std::string(Kind kind, const std::string& name)>;

// What the executor asks of the service for one kind. Each call waits for its operation and
// throws orbelin::Error when it fails.
class KindProvider {
 public:
  virtual ~KindProvider() = default;
  // Makes the file's resource of the change's name; its id.
  virtual std::string Create(const Change& change, const IdOf& ids) = 0;
  // Right after a create: an older resource of the kind and name with the stack's mark (another
  // apply's, made at the same moment), whose id then goes on in place of made; "" when none.
  virtual std::string OlderTwin(const Change& change, const std::string& made) = 0;
  // Changes it in place: Mark, Tags, Rules, Modify, Resize.
  virtual void Update(const Change& change) = 0;
  // Attaches to the change's instance: AttachFirewall, AttachVolume, NewAddress (allocated
  // here, unless AllocateAhead did and change.other names it), Associate; the id the change is
  // about.
  virtual std::string Attach(const Change& change, const IdOf& ids) = 0;
  // For a NewAddress change: allocates the instance's new address before the instance exists,
  // marked so that a later plan finds it as the instance's (to associate, or to release), should
  // the instance fail; its id. "": nothing ahead, Attach allocates it.
  virtual std::string AllocateAhead(const Change& /*change*/) { return ""; }
  virtual void Delete(const std::string& id) = 0;
};
using Providers = std::map<Kind, KindProvider*>;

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
  // Once a phase and every one before it have ended, in the plan's order, with the range
  // [first, last) of the plan's changes it held.
  std::function<void(size_t first, size_t last, const std::vector<ChangeOutcome>& outcomes)>
      phase_done;
  // As change i starts (started) and ends; from the workers' threads.
  std::function<void(size_t i, bool started)> change;
  // Whether to start nothing more (the command was interrupted): what is left is not done.
  std::function<bool()> stopped;
  // Whether a failure's error leaves it in doubt (its answer lost).
  std::function<bool(const std::exception&)> in_doubt;
};

// Makes the plan's changes through providers (one per kind the plan holds), up to width side by
// side. Never throws for a change that fails: outcomes[i] says how changes[i] ended.
std::vector<ChangeOutcome> Apply(const File& file, const Plan& plan, const Providers& providers,
                                 size_t width, const ApplyHooks& hooks = {});

}  // namespace stack
