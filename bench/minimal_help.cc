// The floor for `orbelin --help`: print a fixed text from a program that loads the same shared
// libraries as orbelin (linked with --no-as-needed so none is dropped).
#include <cstdio>

int main() {
  std::fputs("Provider-agnostic cloud orbelin CLI\n\nUsage:\n  orbelin [command]\n", stdout);
  return 0;
}
