// q418sim: a simulated Q418 on a pseudo-terminal. Prints the device path on
// its first output line, then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/version/FileVersion.h"
#include "sim/Simulator.h"

namespace {

using q418::sim::SimulatorOptions;
using std::chrono::milliseconds;

// Turns the command line into a SimulatorOptions and a few globals, fills the simulator's memory
// and serves until a stop signal. The table from Flags() drives both parsing and help: main looks
// an argument up there and runs the entry's apply, and Usage prints the same entries. Entries
// write into the options, but those that choose the memory contents set the g_ globals instead,
// because files can be loaded only once the Simulator exists. The exit status is 2 for a bad
// command line, 1 when loading or starting fails, and 0 after a stop signal, --help or --version.
struct Flag {
  const char* name;
  const char* arg;  // nullptr: a switch
  const char* help;
  // Gets an empty string for a switch. It may throw any std::exception for a value it cannot use;
  // main turns that into the "bad value" message.
  std::function<void(SimulatorOptions&, const std::string&)> apply;
};

// What to load, read by main after parsing. A non-empty folder wins over g_empty, and g_hostile
// adds to whichever of them applies.
std::string g_folder;
bool g_empty = false;
bool g_hostile = false;

// Refuses trailing text: for "12x" stoul stops after two characters, and 2 differs from the size
// 3. Text without a number, or a number too large, makes stoul itself throw.
unsigned long Number(const std::string& text) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used);
  if (used != text.size()) throw std::invalid_argument(text);
  return value;
}

// Both bounds are allowed, so 0 turns a fault off and 1 applies it to every byte; "1.5" and "0.1x"
// are refused.
double Rate(const std::string& text) {
  std::size_t used = 0;
  const double value = std::stod(text, &used);
  if (used != text.size() || value < 0.0 || value > 1.0) throw std::invalid_argument(text);
  return value;
}

// Whole milliseconds only: "1.5" is refused because Number stops at the point, having used one of
// three characters.
milliseconds Ms(const std::string& text) {
  return milliseconds(Number(text));
}

// Built at the first call and kept until the program ends, so main may hold a pointer to an entry
// while it parses.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"--folder", "DIR", "load the memory from the valid Q418 names in DIR (default: sample set)",
       [](SimulatorOptions&, const std::string& v) { g_folder = v; }},
      {"--empty", nullptr, "start with an empty memory",
       [](SimulatorOptions&, const std::string&) { g_empty = true; }},
      {"--hostile-names", nullptr,
       "add files with hostile names and listing texts; store any name sent",
       [](SimulatorOptions& o, const std::string&) {
         // The set itself is loaded later by main. anyName has to be in the options as well, or a
         // client that sends such names back would have them refused.
         g_hostile = true;
         o.anyName = true;
       }},
      {"--link", "PATH", "make a symlink PATH to the device",
       [](SimulatorOptions& o, const std::string& v) { o.linkPath = v; }},
      {"--ver-answer", "TEXT", "answer to VER (default \"Q418 V2.10 SIM\")",
       [](SimulatorOptions& o, const std::string& v) { o.version = v; }},
      {"--size", "KB", "memory size in kb (default 512)",
       [](SimulatorOptions& o, const std::string& v) { o.memorySizeKb = Number(v); }},
      {"--free", "KB", "fixed free memory in kb (default: size minus the files)",
       [](SimulatorOptions& o, const std::string& v) { o.memoryFreeKb = Number(v); }},
      {"--delay", "MS", "delay before every answer",
       [](SimulatorOptions& o, const std::string& v) { o.answerDelay = Ms(v); }},
      {"--end-delay", "MS", "delay before the end answer of a FILE transfer",
       [](SimulatorOptions& o, const std::string& v) { o.endAnswerDelay = Ms(v); }},
      {"--handshake-interval", "MS", "'C' repeat while waiting for the first block (default 1000)",
       [](SimulatorOptions& o, const std::string& v) { o.handshakeInterval = Ms(v); }},
      {"--block-timeout", "MS", "time for one block or reply (default 5000)",
       [](SimulatorOptions& o, const std::string& v) { o.blockTimeout = Ms(v); }},
      {"--transfer-timeout", "MS", "silence that ends a transfer or a stall (default 60000)",
       [](SimulatorOptions& o, const std::string& v) { o.transferTimeout = Ms(v); }},
      {"--baud", "N", "slow line: pace bytes at N baud, 10 bits per byte",
       [](SimulatorOptions& o, const std::string& v) { o.baud = Number(v); }},
      {"--turnaround", "MS", "delay before the first byte sent after a quiet spell",
       [](SimulatorOptions& o, const std::string& v) { o.turnaround = Ms(v); }},
      {"--not-in-com-mode", nullptr, "FMODE? answers an error text",
       [](SimulatorOptions& o, const std::string&) { o.notInComMode = true; }},
      {"--silent", nullptr, "answer nothing",
       [](SimulatorOptions& o, const std::string&) { o.silent = true; }},
      {"--bad-listing-header", nullptr, "the listing's first line is not OK",
       [](SimulatorOptions& o, const std::string&) { o.badListingHeader = true; }},
      {"--line-gap", "MS", "pause before each listing line after the first",
       [](SimulatorOptions& o, const std::string& v) { o.listingLineGap = Ms(v); }},
      {"--generated", "N", "add N generated entries to every listing",
       [](SimulatorOptions& o, const std::string& v) { o.generatedEntries = Number(v); }},
      {"--long-lines", "BYTES", "pad every listing file line to BYTES characters",
       [](SimulatorOptions& o, const std::string& v) { o.longLineBytes = Number(v); }},
      {"--refuse-delete", nullptr, "DEL answers an error text",
       [](SimulatorOptions& o, const std::string&) { o.refuseDelete = true; }},
      {"--refuse-file", nullptr, "FILE answers an error text",
       [](SimulatorOptions& o, const std::string&) { o.refuseFile = true; }},
      {"--no-end-answer", nullptr, "send no end answer after a transfer",
       [](SimulatorOptions& o, const std::string&) { o.noEndAnswer = true; }},
      {"--wrong-end-answer", nullptr, "send an error text as the end answer",
       [](SimulatorOptions& o, const std::string&) { o.wrongEndAnswer = true; }},
      {"--stall-after", "K", "stop answering after K blocks of a transfer",
       [](SimulatorOptions& o, const std::string& v) { o.stallAfterBlocks = Number(v); }},
      {"--hang-up-after", "K", "close the pty after K blocks of a transfer",
       [](SimulatorOptions& o, const std::string& v) { o.hangUpAfterBlocks = Number(v); }},
      {"--stray-at", "OFFSET", "\"R\": one extra byte after OFFSET bytes of the exchange",
       [](SimulatorOptions& o, const std::string& v) { o.strayByteOffset = Number(v); }},
      {"--stray-byte", "N", "the extra byte of --stray-at (default 4, EOT)",
       [](SimulatorOptions& o, const std::string& v) { o.strayByte = static_cast<std::uint8_t>(Number(v)); }},
      {"--damage-header", "N", "\"R\": flip the complement byte of block N's first copy",
       [](SimulatorOptions& o, const std::string& v) { o.damagedHeaderBlock = Number(v); }},
      {"--can-before-ack", "N", "\"W\": send one CAN just before the ACK of block N",
       [](SimulatorOptions& o, const std::string& v) { o.canBeforeAckBlock = Number(v); }},
      {"--checksum", nullptr, "receive with the 8-bit checksum (handshake NAK)",
       [](SimulatorOptions& o, const std::string&) { o.receiveWithChecksum = true; }},
      {"--flip", "RATE", "noisy transfers: per-byte rate of a flipped bit (0..1)",
       [](SimulatorOptions& o, const std::string& v) { o.noise.flipRate = Rate(v); }},
      {"--drop", "RATE", "noisy transfers: per-byte rate of a lost byte",
       [](SimulatorOptions& o, const std::string& v) { o.noise.dropRate = Rate(v); }},
      {"--dup", "RATE", "noisy transfers: per-byte rate of a doubled byte",
       [](SimulatorOptions& o, const std::string& v) { o.noise.dupRate = Rate(v); }},
      {"--seed", "N", "seed of the noise (default 1)",
       [](SimulatorOptions& o, const std::string& v) { o.noise.seed = Number(v); }},
  };
  return flags;
}

// Goes to stdout when asked for and to stderr after an unknown option, so that a caller reading
// the device path from stdout never takes help text for it.
void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: q418sim [options]\n"
               "Serves a simulated Q418 on a pseudo-terminal and prints its device path.\n\n");
  for (const auto& f : Flags()) {
    // Name and argument are joined first so that they pad as one column: "--baud N" is 8
    // characters and gets 18 spaces.
    std::string left = std::string(f.name) + (f.arg ? std::string(" ") + f.arg : "");
    std::fprintf(out, "  %-26s %s\n", left.c_str(), f.help);
  }
  // These two are handled in main before the table lookup, so they have no entry and are listed by
  // hand.
  std::fprintf(out, "  %-26s %s\n", "--help", "show this text");
  std::fprintf(out, "  %-26s %s\n", "--version", "show the program's version");
}

}  // namespace

int main(int argc, char** argv) {
  SimulatorOptions options;
  // Options are applied from left to right, so a repeated option overwrites its earlier value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("q418sim %s\n", q418::version::GetVersionText().c_str());
      return 0;
    }
    const Flag* flag = nullptr;
    for (const auto& f : Flags()) {
      // The whole argument must match: "--baud=9600" is unknown, the value has to be an argument
      // of its own.
      if (arg == f.name) flag = &f;
    }
    if (!flag) {
      std::fprintf(stderr, "q418sim: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
    std::string value;
    if (flag->arg) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "q418sim: %s needs %s\n", flag->name, flag->arg);
        return 2;
      }
      // Takes the next argument as it stands and moves i past it, so the loop does not read the
      // value as an option.
      value = argv[++i];
    }
    try {
      flag->apply(options, value);
    } catch (const std::exception&) {
      std::fprintf(stderr, "q418sim: bad value for %s: %s\n", flag->name, value.c_str());
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The thread that Start() creates inherits this mask. A stop signal that comes while files are
  // loading stays pending, and sigwait then returns at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  q418::sim::Simulator simulator(options);
  try {
    if (!g_folder.empty()) {
      const std::size_t n = simulator.LoadFolder(g_folder);
      // Written to stderr because the first line on stdout must be the device path.
      std::fprintf(stderr, "q418sim: %zu file(s) loaded from %s\n", n, g_folder.c_str());
    } else if (!g_empty) {
      simulator.LoadSampleFiles();
    }
    if (g_hostile) simulator.LoadHostileFiles();
    // Started after the loading, so the first client already finds the full memory.
    const std::string path = simulator.Start();
    std::printf("%s\n", path.c_str());
    // Into a pipe stdout is fully buffered, and main now blocks in sigwait; without the flush the
    // reader would wait for the path in vain.
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "q418sim: %s\n", e.what());
    return 1;
  }

  int signal = 0;
  sigwait(&stopSignals, &signal);
  // Ends the serving thread and removes the --link symlink before the program exits.
  simulator.Stop();
  return 0;
}
