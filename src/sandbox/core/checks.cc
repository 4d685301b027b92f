// What every service checks of a request before it changes anything: names, references to the
// catalog, providers and required fields.
#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "sandbox/core/records.h"
#include "sandbox/core/world.h"
#include "text/quote.h"

namespace sandbox {

using namespace orbelin::v1;
using google::protobuf::util::TimeUtil;
using json = nlohmann::json;

// The limit counts bytes, not characters, so 128 two-byte UTF-8 letters (256 bytes) are refused.
// An empty name passes; Require is the check that refuses one.
void CheckName(const std::string& name, const char* what) {
  if (name.size() > 255) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("{} is {} bytes long; at most 255 are allowed", what, name.size()));
  }
  // As a signed char, a UTF-8 byte from 0x80 up would be negative, fall below 0x20 and be refused
  // as a control character.
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7F) {
      Refuse(grpc::StatusCode::INVALID_ARGUMENT,
             fmt::format("{} {} holds control characters", what, text::Quote(name)));
    }
  }
}

void CheckInstanceType(World& w, const std::string& id) {
  // An empty id means none was given and passes.
  if (id.empty()) return;
  const auto row = w.store->Get(RecordOf<orbelin::v1::AdminInstanceType>().kind, id);
  orbelin::v1::AdminInstanceType t;
  // A row whose data does not parse is answered like a missing one.
  if (!row || !t.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("instance type {} not found", id));
  }
  // Both conditions must hold: a disabled type in state "active" is refused with "(active,
  // disabled)".
  if (!t.enabled() || t.state() != "active") {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("instance type {} is not available ({}{})", id, t.state(),
                       t.enabled() ? "" : ", disabled"));
  }
}

void CheckRegion(World& w, const std::string& id) {
  if (id.empty()) return;
  const auto row = w.store->Get(RecordOf<orbelin::v1::AdminRegion>().kind, id);
  orbelin::v1::AdminRegion r;
  if (!row || !r.ParseFromString(row->data)) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("region {} not found", id));
  }
  if (r.state() != "active") {
    Refuse(grpc::StatusCode::FAILED_PRECONDITION,
           fmt::format("region {} is not available ({})", id, r.state()));
  }
}

void CheckImage(World& w, const Caller& c, const std::string& id) {
  if (id.empty()) return;
  const auto row = w.store->Get(RecordOf<orbelin::v1::Image>().kind, id);
  // A row with an empty app is shared by every app. An image of another app gets the same
  // NOT_FOUND as one that does not exist, so a caller cannot tell the two apart.
  if (!row || (!row->app.empty() && row->app != c.app)) {
    Refuse(grpc::StatusCode::NOT_FOUND, fmt::format("image {} not found", id));
  }
}

void CheckProvider(const std::string& provider) {
  // Unlike the id checks above, an empty provider is refused too, shown as "(none)".
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders)) {
    Refuse(grpc::StatusCode::INVALID_ARGUMENT,
           fmt::format("unknown provider {}; the sandbox simulates sandbox-a and sandbox-b",
                       provider.empty() ? "(none)" : provider));
  }
}

void Require(const std::string& value, const char* what) {
  if (value.empty()) Refuse(grpc::StatusCode::INVALID_ARGUMENT, std::string(what) + " is required");
}

}  // namespace sandbox
