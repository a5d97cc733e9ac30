// q418relay: moves bytes between two pseudo-terminals at a given baud rate,
// with optional turnaround delays and seeded faults. Prints the two device
// paths ("A <path>" and "B <path>"), then runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "sim/Relay.h"

namespace {

void Usage(std::FILE* out) {
  std::fputs(
      "usage: q418relay [options]\n"
      "A serial line between two pseudo-terminals A and B.\n\n"
      "  --baud N             pace each direction at N baud, 10 bits per byte (default: unpaced)\n"
      "  --turnaround-ab MS   extra delay before a byte from A after that direction was idle\n"
      "  --turnaround-ba MS   the same from B to A\n"
      "  --flip RATE          per-byte rate of a flipped bit (0..1), both directions\n"
      "  --drop RATE          per-byte rate of a lost byte\n"
      "  --dup RATE           per-byte rate of a doubled byte\n"
      "  --chunk N            hand over N bytes at once, when the last is due (default 1)\n"
      "  --seed N             seed of the faults (default 1)\n"
      "  --link-a PATH        make a symlink PATH to side A\n"
      "  --link-b PATH        make a symlink PATH to side B\n"
      "  --help               show this text\n",
      out);
}

// std::stod stops at the first character it can't use, so the count of characters read is compared
// with the length: "0.5x" reads 3 of 4 and is refused. Text with no number at all makes stod
// itself throw.
double Rate(const std::string& text) {
  std::size_t used = 0;
  const double value = std::stod(text, &used);
  if (used != text.size() || value < 0.0 || value > 1.0) throw std::invalid_argument(text);
  return value;
}

unsigned long Number(const std::string& text) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used);
  if (used != text.size()) throw std::invalid_argument(text);
  return value;
}

// Fractions of a millisecond count: "1.5" becomes 1500000 ns; anything finer than a nanosecond is
// cut off.
std::chrono::nanoseconds Ms(const std::string& text) {
  std::size_t used = 0;
  const double ms = std::stod(text, &used);
  if (used != text.size() || ms < 0) throw std::invalid_argument(text);
  return std::chrono::nanoseconds(static_cast<long long>(ms * 1e6));
}

}  // namespace

int main(int argc, char** argv) {
  // Options not given keep the defaults of RelayOptions; one given twice takes its last value.
  q418::sim::RelayOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Tested before the check for a value, since help is the one option that takes none.
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    // An unknown option in last place also ends here, hence the two causes in the message.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "q418relay: unknown option or missing value: %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
    // Steps over the value, so that the loop's own increment lands on the next option. Even a
    // value that starts with "--" is taken as it stands.
    const std::string value = argv[++i];
    try {
      if (arg == "--baud") {
        options.baud = static_cast<std::uint32_t>(Number(value));
      } else if (arg == "--turnaround-ab") {
        options.turnaroundAtoB = Ms(value);
      } else if (arg == "--turnaround-ba") {
        options.turnaroundBtoA = Ms(value);
      } else if (arg == "--flip") {
        options.noise.flipRate = Rate(value);
      } else if (arg == "--drop") {
        options.noise.dropRate = Rate(value);
      } else if (arg == "--dup") {
        options.noise.dupRate = Rate(value);
      } else if (arg == "--chunk") {
        options.chunk = static_cast<std::size_t>(Number(value));
      } else if (arg == "--seed") {
        options.noise.seed = Number(value);
      } else if (arg == "--link-a") {
        options.linkA = value;
      } else if (arg == "--link-b") {
        options.linkB = value;
      } else {
        std::fprintf(stderr, "q418relay: unknown option %s\n", arg.c_str());
        Usage(stderr);
        return 2;
      }
    } catch (const std::exception&) {
      // Takes both the helpers' invalid_argument and the out_of_range that stod and stoul throw
      // for a number too large for their type.
      std::fprintf(stderr, "q418relay: bad value for %s: %s\n", arg.c_str(), value.c_str());
      return 2;
    }
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the relay starts, because new threads inherit the mask. Otherwise the default
  // action of either signal would end the process without the Stop and the totals below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  q418::sim::Relay relay(options);
  try {
    relay.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "q418relay: %s\n", e.what());
    return 1;
  }
  std::printf("A %s\nB %s\n", relay.PathA().c_str(), relay.PathB().c_str());
  // Into a pipe stdout is fully buffered; without the flush a script waiting for the paths would
  // see nothing while the relay runs.
  std::fflush(stdout);

  int signal = 0;
  // A signal that came since the mask was set is still pending and is taken at once.
  sigwait(&stopSignals, &signal);
  relay.Stop();
  const auto c = relay.Counters();
  // The totals go to stderr, which leaves just the two path lines on stdout for a script to parse.
  std::fprintf(stderr, "q418relay: %llu bytes A->B, %llu bytes B->A, %llu faults\n",
               static_cast<unsigned long long>(c.bytesAtoB),
               static_cast<unsigned long long>(c.bytesBtoA),
               static_cast<unsigned long long>(c.faults));
  return 0;
}
