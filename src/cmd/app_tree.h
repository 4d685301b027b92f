// The app tree as printed by `app list`: a pure function of the apps the API returned.
#pragma once

#include <vector>

#include "orbelin/v1/iam.pb.h"

namespace cmd {

// One line of the tree: the app and its depth (0 for a top-level row).
struct appRow {
  const orbelin::v1::App* app;
  int depth;
};

// The rows in print order. Roots are top-level apps, apps whose parent is not in the list and
// apps that name themselves; children follow their parent directly; siblings are sorted by name
// byte by byte; every id is printed at most once; apps in a parent loop without a root are not
// printed. The rows point into apps, which must outlive them.
std::vector<appRow> appTreeRows(const google::protobuf::RepeatedPtrField<orbelin::v1::App>& apps);

}  // namespace cmd
