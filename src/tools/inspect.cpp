// pexaldo-inspect: looks into captured traffic and stored blobs.
//
//   pexaldo-inspect decode [FILE|-] [--code]
//       Reads code-format text (several consecutive nodes, as in a response
//       body) and prints each node as JSON, or re-encoded with --code, one per line.
//   pexaldo-inspect screen [FILE|-] --png OUT.png
//       Applies screen update records in order, as a viewer does, and writes the picture.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/posix/allocator_tuning.h"
#include "tools/inspect_decode.h"
#include "tools/inspect_screen.h"

namespace {

void usage() {
  std::fputs(
      "usage: pexaldo-inspect decode [FILE|-] [--code]\n"
      "       pexaldo-inspect screen [FILE|-] --png OUT.png\n"
      "  decode   print each code-format node of FILE (default: standard input) as JSON,\n"
      "           or as re-encoded code text with --code, one node per line\n"
      "  screen   apply the screen updates of FILE in order and write the picture as PNG\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  px::platform::tuneAllocatorForLargeMessages();
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    usage();
    return argc < 2 ? 2 : 0;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  if (!std::strcmp(argv[1], "decode")) return pexaldo::tools::runDecode(args, std::cout, std::cerr);
  if (!std::strcmp(argv[1], "screen")) return pexaldo::tools::inspectScreen(argc - 1, argv + 1);
  std::fprintf(stderr, "pexaldo-inspect: unknown command \"%s\"\n", argv[1]);
  usage();
  return 2;
}
