// A program built as the build's programs are (the test executables link differently), for the
// ELF reader's test to read.
#include <iostream>

int main(int argc, char**) {
  std::cout << argc << '\n';
  return 0;
}
