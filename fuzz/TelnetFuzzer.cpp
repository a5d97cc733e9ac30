// The Telnet / COM-PORT-OPTION client against whatever a server sends. The
// first input bytes pick the line settings asked and where the stream is cut
// between reads; the rest is the server's byte stream. Checked on every
// input:
// - the line bytes equal those of a plain reference reading of the whole
//   stream (no byte lost or invented outside IAC sequences; IAC IAC is one
//   0xFF), and they do not depend on where the stream was cut;
// - the replies do not depend on the cuts either, hold nothing but whole
//   Telnet commands (IAC verb option, IAC SB 44 ... IAC SE), and are never
//   longer than what was fed, besides the line settings sent once;
// - a server that confirmed all it was asked has no difference to report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/network/TelnetComPort.h"

namespace tn = q418::platform::telnet;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "telnet fuzzer: %s\n", what);
  std::abort();
}
#define CHECK(c)        \
  do {                  \
    if (!(c)) Fail(#c); \
  } while (0)

// Line bytes of a whole stream, read the simple way: IAC IAC is a 0xFF;
// IAC and a verb take the option byte too; a subnegotiation runs to IAC SE,
// with IAC IAC inside it a value byte and any other IAC command ending it
// (and read as that command); any other IAC command is two bytes.
Bytes ReferenceLineBytes(std::span<const std::uint8_t> s) {
  Bytes out;
  std::size_t i = 0;
  bool inSub = false;
  while (i < s.size()) {
    if (inSub) {
      if (s[i] != tn::kIac) {
        ++i;
        continue;
      }
      if (i + 1 >= s.size()) break;
      if (s[i + 1] == tn::kIac) {
        i += 2;
        continue;
      }
      inSub = false;
      if (s[i + 1] == tn::kSe) {
        i += 2;
        continue;
      }
      // The command that ended it is read from its IAC as usual.
    }
    if (s[i] != tn::kIac) {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 >= s.size()) break;
    const std::uint8_t cmd = s[i + 1];
    if (cmd == tn::kIac) {
      out.push_back(tn::kIac);
      i += 2;
    } else if (cmd >= tn::kWill && cmd <= tn::kDont) {
      i += 3;
    } else if (cmd == tn::kSb) {
      inSub = true;
      i += 2;
    } else {
      i += 2;
    }
  }
  return out;
}

// Whether `r` is a sequence of whole client commands only.
bool WholeCommands(const Bytes& r) {
  std::size_t i = 0;
  while (i < r.size()) {
    if (r[i] != tn::kIac || i + 1 >= r.size()) return false;
    const std::uint8_t cmd = r[i + 1];
    if (cmd >= tn::kWill && cmd <= tn::kDont) {
      if (i + 2 >= r.size()) return false;
      i += 3;
      continue;
    }
    if (cmd != tn::kSb || i + 3 >= r.size() || r[i + 2] != tn::kComPort) return false;
    i += 3;
    for (;;) {
      if (i >= r.size()) return false;
      if (r[i] != tn::kIac) {
        ++i;
        continue;
      }
      if (i + 1 >= r.size()) return false;
      if (r[i + 1] == tn::kIac) {
        i += 2;
        continue;
      }
      if (r[i + 1] != tn::kSe) return false;
      i += 2;
      break;
    }
  }
  return true;
}

struct Run {
  Bytes data, reply;
};

Run Feed(const q418::platform::DeviceSettings& s, std::span<const std::uint8_t> stream,
         std::span<const std::uint8_t> cuts, Bytes* greeting = nullptr) {
  tn::ComPortClient client(s, true);
  Run run;
  const Bytes hello = client.Greeting();
  if (greeting != nullptr) *greeting = hello;
  std::size_t at = 0;
  std::size_t c = 0;
  while (at < stream.size()) {
    const std::size_t n = cuts.empty() ? stream.size() : 1 + cuts[c++ % cuts.size()] % 17;
    const std::size_t take = std::min(n, stream.size() - at);
    client.Feed(stream.subspan(at, take), run.data, run.reply);
    at += take;
  }
  if (client.SettingsConfirmed() && !client.ComPortRefused() && !client.BinaryRefused()) {
    // Unconfirmed is empty exactly then; a difference stays a text.
    CHECK(client.Unconfirmed().empty());
  }
  (void)client.ConfirmedDifference();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static constexpr std::uint32_t kBauds[] = {300, 9600, 19200, 57600, 115200, 230400, 0xFFFFFFFF, 0};
  static constexpr char kParities[] = {'N', 'O', 'E', 'M', 'S'};
  q418::platform::DeviceSettings s;
  s.baud = kBauds[data[0] % 8];
  s.parity = kParities[data[1] % 5];
  s.dataBits = 5 + data[1] / 5 % 4;
  s.stopBits = 1 + data[2] % 2;
  s.dtr = (data[2] & 2) != 0;
  s.rts = (data[2] & 4) != 0;
  const std::size_t cutCount = data[3] % 8;
  if (size < 4 + cutCount) return 0;
  const std::span<const std::uint8_t> cuts(data + 4, cutCount);
  const std::span<const std::uint8_t> stream(data + 4 + cutCount, size - 4 - cutCount);

  Bytes greeting;
  const Run whole = Feed(s, stream, {}, &greeting);
  const Run cut = Feed(s, stream, cuts.empty() ? std::span<const std::uint8_t>(data, 1) : cuts);
  CHECK(whole.data == ReferenceLineBytes(stream));
  CHECK(cut.data == whole.data);
  CHECK(cut.reply == whole.reply);
  CHECK(WholeCommands(greeting));
  CHECK(WholeCommands(whole.reply));
  // The line settings: eight commands of at most 4 value bytes, each doubled.
  constexpr std::size_t kSettingsMost = 8 * (4 + 2 * 4 + 2);
  CHECK(whole.reply.size() <= stream.size() + kSettingsMost);
  return 0;
}
