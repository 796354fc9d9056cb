// lecli: command-line host of the le C interface. `lecli --help` and
// `lecli COMMAND --help` describe it; the option tables are in args.cc.
//
// Exit status 0 on success, 1 on a library or I/O failure, 2 on bad usage,
// 128 + the signal when SIGINT or SIGTERM stopped it.
#include <onnxruntime_c_api.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "apps/lecli/args.h"
#include "apps/lecli/commands.h"
#include "apps/lecli/output.h"
#include "le/le.h"

namespace lecli {

std::string libraryEp(const Args& a) {
  std::string ep = a.get("--ep");
  return ep == "cpu" ? std::string() : ep;
}

void printUsage() {
  std::string doc(1024, '\0');
  int need;
  // The counters may grow between the two calls: ask until it fits.
  while ((need = le_usage_json(doc.data(), doc.size())) > static_cast<int>(doc.size())) doc.resize(need + 64);
  if (need < 0) throw std::runtime_error(le_usage_last_error());
  doc.resize(need - 1);
  std::printf("usage\n%s\n", doc.c_str());
}

}  // namespace lecli

int main(int argc, char** argv) {
  using namespace lecli;
  if (argc < 2) {
    std::fputs(topUsage(), stderr);
    return 2;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help") {
    std::fputs(topUsage(), stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("lecli %s (onnxruntime %s)\n", le_version(), OrtGetApiBase()->GetVersionString());
    return 0;
  }
  const Command* cmd = findCommand(first);
  if (!cmd) {
    std::fprintf(stderr, "lecli: unknown command '%s'\n\n%s", first.c_str(), topUsage());
    return 2;
  }
  Args args;
  try {
    args = parse(*cmd, argc, argv, 2);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "lecli: %s\n\n%s", e.what(), cmd->usage);
    return 2;
  }
  if (args.help) {
    std::fputs(cmd->usage, stdout);
    return 0;
  }
  // Quiet unless asked: the library's and the runtime's lines are for
  // diagnosis. A level the user set in the environment stands.
  if (args.has("--verbose"))
    le_set_log_level(2);
  else if (!std::getenv("LE_LOG_LEVEL"))
    le_set_log_level(0);
  // FFmpeg's own lines too (the encoders' statistics, decoders the library
  // probes and passes over); failures reach lecli as errors either way.
  av_log_set_level(args.has("--verbose") ? AV_LOG_INFO : AV_LOG_QUIET);
  installSignalHandlers();
  try {
    if (first == "info") return cmdInfo(args);
    if (first == "render") return cmdRender(args);
    return cmdSpeak(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "lecli: %s\n\n%s", e.what(), cmd->usage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lecli: %s\n", e.what());
    return 1;
  }
}
