/*
 * Holds the option tables of the three subcommands and the parser that checks a command line
 * against one of them. main looks up a command by its first argument with findCommand, then calls
 * parse on the rest of argv. parse scans once for a help request and then walks the arguments,
 * matching each against the command's table. It fills an Args whose values map is keyed by option
 * name; the command code later reads it through has, get and getInt.
 */
#include "apps/lecli/args.h"

#include <cerrno>
#include <cstdlib>

namespace lecli {
namespace {

// Shared by the commands that open a context.
#define LECLI_CONTEXT_HELP                                                          \
  "  --model KEY       director model key (default render: model_render.onnx)\n"   \
  "  --threads N       worker threads, 0 to 256 (0, the default: one per core)\n"  \
  "  --ep EP           execution provider: cpu (the default), neon, coreml[:UNIT]\n" \
  "  --verbose         show the library's and ONNX Runtime's log lines\n"          \
  "  -h, --help        this text\n"

// Option entries shared by several commands' tables; each table lists the ones it accepts, so an
// option missing from a table is an unknown option for that command.
const Option kModel{"--model", Option::kText};
// The two numbers are the inclusive range parse enforces, so --threads 300 fails with "must be 0
// to 256, got 300".
const Option kThreads{"--threads", Option::kInt, 0, 256};
const Option kEp{"--ep", Option::kText};
const Option kVerbose{"--verbose", Option::kFlag};
const Option kQuiet{"--quiet", Option::kFlag};
const Option kUsage{"--usage", Option::kFlag};

}  // namespace

// Built once on first call and returned by reference, so the Command pointers findCommand hands
// out stay valid for the whole run. Only speak sets trailingText, so only speak accepts words
// after "--".
const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"info",
       "usage: lecli info BUNDLE [options]\n"
       "Prints the manifest, the members as resolved, the director's inputs and outputs,\n"
       "the runtime versions, and whether a rendering context opens on this machine.\n"
       "\n"
       "  --usage           then the library's usage document: device facts and the\n"
       "                    counts of this run, as JSON on the last line\n" LECLI_CONTEXT_HELP,
       {kModel, kThreads, kEp, kVerbose, kUsage}},
      {"render",
       "usage: lecli render BUNDLE --out FILE.mp4|DIR/ [options]\n"
       "Renders the bundle's idle drive loop.\n"
       "\n"
       "  --out FILE.mp4    an H.264 MP4 (written whole or not at all)\n"
       "  --out DIR/        numbered PNGs in DIR (created when missing)\n"
       "  --frames N        frames to render, 1 to 1000000 (default: one drive loop)\n"
       "  --sheet FILE.png  a contact sheet of up to 12 evenly spaced frames\n"
       "  --quiet           no progress bar and no closing line\n" LECLI_CONTEXT_HELP,
       {{"--out", Option::kText}, {"--frames", Option::kInt, 1, 1000000}, {"--sheet", Option::kText}, kQuiet, kModel,
        kThreads, kEp, kVerbose}},
      {"speak",
       "usage: lecli speak BUNDLE --out FILE.mp4 (--wav FILE | --text TEXT | -- TEXT...) [options]\n"
       "Runs speech through an utterance session and writes the talking head with the\n"
       "speech muxed in. With --verbose the report ends with the library's usage\n"
       "document (device facts and the counts of this run, JSON on the last line).\n"
       "\n"
       "  --out FILE.mp4    the video (written whole or not at all)\n"
       "  --wav FILE        speech as a WAV (PCM 8 to 32 bit or float, any rate and channels)\n"
       "  --text TEXT       text for espeak-ng to say; \"-\" reads it from standard input\n"
       "  -- TEXT...        the words after \"--\" are the text, even when they begin with '-'\n"
       "  --realtime        pace like a live host: audio pushed and frames shown on the\n"
       "                    25 fps clock; a frame that misses its time is dropped and the\n"
       "                    previous picture repeated, so sound and picture stay aligned\n"
       "  --sheet FILE.png  a contact sheet of up to 12 evenly spaced frames\n"
       "  --motion DIR      audio-to-motion models (default: BUNDLE)\n"
       "  --w2v FILE        audio feature model (default: $W2V_ONNX, else MOTION/w2v.onnx)\n"
       "  --steady KEY      chunk renderer model key (default b24_fp32; \"-\" for none)\n"
       "  --quiet           no progress line\n" LECLI_CONTEXT_HELP,
       {{"--out", Option::kText}, {"--wav", Option::kText}, {"--text", Option::kText}, {"--realtime", Option::kFlag},
        {"--sheet", Option::kText}, {"--motion", Option::kText}, {"--w2v", Option::kText}, {"--steady", Option::kText},
        kQuiet, kModel, kThreads, kEp, kVerbose},
       true},
  };
  return all;
}

#undef LECLI_CONTEXT_HELP

// Linear scan with an exact, case-sensitive match on the name; returns null for anything else,
// which main reports as an unknown command.
const Command* findCommand(const std::string& name) {
  for (const Command& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

const char* topUsage() {
  return "usage: lecli COMMAND BUNDLE [options]\n"
         "\n"
         "  info     what a bundle holds and what this machine runs it on\n"
         "  render   the idle drive loop as an MP4 or PNGs\n"
         "  speak    speech (a WAV or text) through an utterance session into an MP4\n"
         "\n"
         "  lecli COMMAND --help   the options of one command\n"
         "  lecli --version        the version of lecli and the library\n"
         "\n"
         "BUNDLE is a bundle directory or an IMX container. Exit status: 0 done, 1 failed,\n"
         "2 bad usage, 130 or 143 interrupted (SIGINT, SIGTERM; no partial output is left).\n";
}

// Returns the stored value as given, or dflt when the option was not on the command line. A flag
// that was given returns "".
std::string Args::get(const std::string& name, const std::string& dflt) const {
  auto it = values.find(name);
  return it == values.end() ? dflt : it->second;
}

// Converts without checks because parse already rejected non-numbers and out-of-range values. An
// absent option yields dflt, which is how render falls back to one drive loop for --frames.
long Args::getInt(const std::string& name, long dflt) const {
  auto it = values.find(name);
  return it == values.end() ? dflt : std::strtol(it->second.c_str(), nullptr, 10);
}

// Makes two passes over the arguments. The first pass finds a help request, which wins over every
// error. The second pass validates and stores each argument.
Args parse(const Command& cmd, int argc, char** argv, int first) {
  Args a;
  a.command = &cmd;
  for (int i = first; i < argc; ++i) {
    const std::string s = argv[i];
    // The help scan stops at "--", so in "speak B --out x.mp4 -- -h" the "-h" is text to say and
    // not a help request.
    if (s == "--") break;
    if (s == "-h" || s == "--help") {
      a.help = true;
      // Returns before the second pass, so "lecli info --help" succeeds without a BUNDLE and even
      // next to an unknown option.
      return a;
    }
  }
  // Appended to the unknown-option and "--" messages so they name the subcommand, e.g. "unknown
  // option '--x' for 'render'".
  const std::string where = std::string(" for '") + cmd.name + "'";
  for (int i = first; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--") {
      if (!cmd.trailingText) throw UsageError("'--' takes no text" + where);
      // Every remaining argument is taken verbatim into trailing, including ones that begin with
      // '-'.
      for (++i; i < argc; ++i) a.trailing.emplace_back(argv[i]);
      break;
    }
    // Any word not starting with '-' is BUNDLE, and so is a lone "-". A second such word is an
    // error that names the BUNDLE already taken.
    if (s.size() < 2 || s[0] != '-') {
      if (!a.bundle.empty()) throw UsageError("unexpected argument '" + s + "' (BUNDLE is '" + a.bundle + "')");
      a.bundle = s;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    // Only long options are split at the first '='. For example "--frames=10" becomes the name
    // "--frames" with the value "10", while "-x=1" stays whole and fails as unknown.
    if (size_t eq = s.find('='); s.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = s.substr(eq + 1);
      s.resize(eq);
      inlineValue = true;
    }
    const Option* opt = nullptr;
    for (const Option& o : cmd.options)
      if (s == o.name) opt = &o;
    if (!opt) throw UsageError("unknown option '" + s + "'" + where);
    // The check runs after the '=' split, so "--out=a --out b" is caught as given twice.
    if (a.values.count(s)) throw UsageError(s + " given twice");
    if (opt->kind == Option::kFlag) {
      if (inlineValue) throw UsageError(s + " takes no value");
      a.values[s] = "";
      continue;
    }
    // With no "=value", the next argument is consumed as the value even when it begins with '-'.
    // That is what lets "--text -" mean standard input.
    if (!inlineValue) {
      if (i + 1 >= argc) throw UsageError(s + " needs a value");
      value = argv[++i];
    }
    // Free text may look like anything; a path or key that looks like an
    // option is almost always a forgotten value.
    if (opt->kind == Option::kText && s != "--text" && (value.empty() || value.rfind("--", 0) == 0))
      throw UsageError(s + " needs a value" + (value.empty() ? std::string() : ", got '" + value + "'"));
    if (opt->kind == Option::kInt) {
      // errno is cleared first so that a stale ERANGE left by an earlier call does not reject a
      // valid number.
      errno = 0;
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // The value must be consumed whole: "12x" and "" fail. strtol itself skips leading
      // whitespace, so " 12" passes.
      if (value.empty() || !end || *end || errno == ERANGE)
        throw UsageError(s + " wants a whole number, got '" + value + "'");
      if (n < opt->lo || n > opt->hi)
        throw UsageError(s + " must be " + std::to_string(opt->lo) + " to " + std::to_string(opt->hi) + ", got " +
                         value);
    }
    a.values[s] = value;
  }
  // Checked last, after every option has been validated, so a bad option is reported before a
  // missing BUNDLE.
  if (a.bundle.empty()) throw UsageError(std::string(cmd.name) + " needs BUNDLE");
  return a;
}

}  // namespace lecli
