// A second floor for `orbelin --help`: print a fixed text from a program that loads the shared
// libraries orbelin links when built with -DORBELIN_STATIC_DEPS=OFF (--no-as-needed keeps them
// all).
#include <cstdio>

int main() {
  std::fputs("Provider-agnostic cloud orbelin CLI\n\nUsage:\n  orbelin [command]\n", stdout);
  return 0;
}
