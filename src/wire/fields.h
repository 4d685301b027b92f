// Copying between messages of the contract by field name: a request filled from the record it
// changes (the CLI's read-then-write updates), or a record filled from a request (the sandbox).
#pragma once

#include <google/protobuf/message.h>

#include <set>
#include <string>

namespace wire {

struct CopyOptions {
  // Leave `to` as it is where `from` holds an empty text, a zero number or enumeration, an
  // empty list or no message (an update's "not given"). Booleans are always copied: they have
  // no such value.
  bool skip_empty = false;
  // Field names never copied.
  std::set<std::string> except;
};

// Copies every field of `from` into the field of `to` with the same name, type and (for
// messages and enumerations) the same message or enumeration type, single or repeated; a
// repeated field is replaced whole. Maps are not copied (their entry types differ). The rest of
// `to` stays as it is.
void CopyCommonFields(const google::protobuf::Message& from, google::protobuf::Message& to,
                      const CopyOptions& opts = {});

}  // namespace wire
