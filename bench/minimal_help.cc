// The floor for start-up: a plain C++ program that prints a line.
#include <cstdio>

int main() {
  std::fputs("Provider-agnostic cloud orbelin CLI\n", stdout);
  return 0;
}
