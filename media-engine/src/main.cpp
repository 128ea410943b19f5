#include <string_view>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("{\"engineVersion\":\"0.1.0\",\"protocolVersion\":1}\n", stdout);
    return 0;
  }
  return 2;
}
