// zbexample.cc: a short tour of the library.
#include <cstdio>

int main() {
  std::printf("zembra example\n");
  return 0;
}
