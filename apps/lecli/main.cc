// lecli: command-line host of the le C interface.
//
//   lecli info BUNDLE [--model KEY]
//   lecli render BUNDLE [--model KEY] [--frames N] [--threads N] [--ep EP]
//                --out FILE.mp4|DIR/ [--sheet FILE.png] [--quiet]
//   lecli speak BUNDLE (--wav FILE | --text "...") --out FILE.mp4 [--realtime]
//               [--sheet FILE.png] [--motion DIR] [--w2v FILE] [--steady KEY] [--quiet]
//
// Exit status 0 on success, 1 on a library or I/O failure, 2 on bad usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/lecli/commands.h"

namespace lecli {

int usage(const char* why) {
  if (why && *why) std::fprintf(stderr, "lecli: %s\n", why);
  std::fprintf(stderr,
               "usage:\n"
               "  lecli info BUNDLE [--model KEY]\n"
               "  lecli render BUNDLE [--model KEY] [--frames N] [--threads N] [--ep EP]\n"
               "               --out FILE.mp4|DIR/ [--sheet FILE.png] [--quiet]\n"
               "  lecli speak BUNDLE (--wav FILE | --text \"...\") --out FILE.mp4 [--realtime]\n"
               "              [--sheet FILE.png] [--motion DIR] [--w2v FILE] [--steady KEY] [--quiet]\n"
               "              (--motion defaults to BUNDLE; --w2v to $W2V_ONNX, else MOTION/w2v.onnx)\n");
  return 2;
}

bool Args::has(const std::string& flag) const {
  for (auto& a : rest)
    if (a == flag) return true;
  return false;
}

std::string Args::get(const std::string& flag, const std::string& dflt) const {
  for (size_t i = 0; i + 1 < rest.size(); ++i)
    if (rest[i] == flag) return rest[i + 1];
  return dflt;
}

int Args::getInt(const std::string& flag, int dflt) const {
  std::string v = get(flag, "");
  if (v.empty()) return dflt;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (!end || *end || n < -1000000000L || n > 1000000000L)
    throw std::invalid_argument(flag + " wants a number, got '" + v + "'");
  return static_cast<int>(n);
}

}  // namespace lecli

int main(int argc, char** argv) {
  using namespace lecli;
  if (argc < 3) return usage(argc < 2 ? "" : "missing BUNDLE");
  Args args;
  args.command = argv[1];
  args.bundle = argv[2];
  for (int i = 3; i < argc; ++i) args.rest.emplace_back(argv[i]);
  try {
    if (args.command == "info") return cmdInfo(args);
    if (args.command == "render") return cmdRender(args);
    if (args.command == "speak") return cmdSpeak(args);
  } catch (const std::invalid_argument& e) {
    return usage(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lecli: %s\n", e.what());
    return 1;
  }
  return usage(("unknown command '" + args.command + "'").c_str());
}
