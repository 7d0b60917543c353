#include <cstdio>

// Until the application shell exists the program only tells its version.
int main() {
  std::printf("pimlet 0.1.0\n");
  return 0;
}
