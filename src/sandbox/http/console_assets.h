// The console's page, script and style sheet, compiled into the sandbox from
// src/sandbox/console/ (console_assets.cc is generated in the build folder).
#pragma once

#include <span>
#include <string_view>

namespace sandbox {

struct ConsoleAsset {
  std::string_view name;  // "index.html", "console.js"
  std::string_view type;  // its Content-Type
  std::string_view body;
};

std::span<const ConsoleAsset> ConsoleAssets();

}  // namespace sandbox
