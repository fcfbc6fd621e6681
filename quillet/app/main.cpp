#include <cstdio>

int main() {
  std::puts("quillet");
  return 0;
}
