// The XMODEM-1K receiver of the transfer engine against a random sender on
// the engine's fake port and clock. The input is a script: raw bytes, blocks
// built here (good or with a bad check, number or complement), EOT, CAN,
// deliveries of the pending events, silences. Checked after every transfer:
// it ends by itself once the sender falls silent, reports exactly one finish,
// lets go of the port, and the file holds nothing but the data of good blocks
// numbered 1, 2, 3... as the engine read them from the line, in that order;
// a transfer that ends well has stored what it counted.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FakePort.h"
#include "xmodem/Engine.h"

namespace xm = q418::xmodem;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "xmodem receiver fuzzer: %s\n", what);
  std::abort();
}
#define CHECK(c)        \
  do {                  \
    if (!(c)) Fail(#c); \
  } while (0)

constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, CAN = 0x18;

// The port, recording every byte the engine takes from the line.
class TapPort : public xm::test::FakePort {
 public:
  Bytes consumed;
  std::uint8_t ReadByte() override {
    const bool had = ByteReady();
    const std::uint8_t b = FakePort::ReadByte();
    if (had) consumed.push_back(b);
    return b;
  }
};

class Host : public xm::EngineHost {
 public:
  std::vector<int> finishes;
  int statusCalls = 0;
  void NotifyStatus(const q418::platform::TransferSnapshot&,
                    q418::platform::ProgressPhase) override {
    ++statusCalls;
  }
  void NotifyLog(int) override {}
  void NotifyError(int) override {}
  void QueueFinish(int code) override { finishes.push_back(code); }
};

// CRC-16/XMODEM from a table this file builds from the polynomial bit by
// bit (independent of the engine's table). The oracle checks every block it
// makes or finds; bit by bit, that was a large part of each run.
std::uint16_t Crc(const std::uint8_t* d, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      auto crc = static_cast<std::uint16_t>(v << 8);
      for (int b = 0; b < 8; ++b)
        crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                             : static_cast<std::uint16_t>(crc << 1);
      t[v] = crc;
    }
    return t;
  }();
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ d[i]) & 0xFF]);
  return crc;
}
std::uint8_t Sum(const std::uint8_t* d, std::size_t n) {
  unsigned s = 0;
  for (std::size_t i = 0; i < n; ++i) s += d[i];
  return static_cast<std::uint8_t>(s);
}

Bytes MakeBlock(std::uint8_t number, std::uint8_t flags) {
  const std::size_t len = (flags & 1) ? 1024 : 128;
  Bytes b{len == 1024 ? STX : SOH, number, static_cast<std::uint8_t>(~number)};
  if (flags & 8) b[2] ^= 0x10;  // bad complement
  const std::uint8_t seed = flags >> 4;
  for (std::size_t i = 0; i < len; ++i)
    b.push_back(static_cast<std::uint8_t>(number * 7 + seed * 13 + i));
  if (flags & 2) {
    b.push_back(static_cast<std::uint8_t>(Sum(b.data() + 3, len) ^ ((flags & 4) ? 1 : 0)));
  } else {
    std::uint16_t c = Crc(b.data() + 3, len);
    if (flags & 4) c ^= 0x0100;
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
  }
  return b;
}

// Every block that is well formed somewhere in what the engine read, under
// either check, by number: the only data the file may hold.
std::multimap<std::uint8_t, Bytes> GoodBlocks(const Bytes& s) {
  std::multimap<std::uint8_t, Bytes> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != SOH && s[i] != STX) continue;
    const std::size_t len = s[i] == SOH ? 128 : 1024;
    if (i + 3 + len + 1 > s.size()) continue;
    if (static_cast<std::uint8_t>(~s[i + 1]) != s[i + 2]) continue;
    const std::uint8_t* d = s.data() + i + 3;
    const bool sumOk = Sum(d, len) == s[i + 3 + len];
    const bool crcOk =
        i + 3 + len + 2 <= s.size() && Crc(d, len) == ((s[i + 3 + len] << 8) | s[i + 4 + len]);
    if (sumOk || crcOk) out.emplace(s[i + 1], Bytes(d, d + len));
  }
  return out;
}

bool Decomposes(const Bytes& file, std::size_t at, unsigned number,
                const std::multimap<std::uint8_t, Bytes>& good,
                std::map<std::pair<std::size_t, unsigned>, bool>& memo) {
  if (at == file.size()) return true;
  const auto key = std::make_pair(at, number & 0xFF);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  bool ok = false;
  const auto [lo, hi] = good.equal_range(static_cast<std::uint8_t>(number));
  for (auto it = lo; it != hi && !ok; ++it) {
    const Bytes& d = it->second;
    if (at + d.size() <= file.size() && std::equal(d.begin(), d.end(), file.begin() + at))
      ok = Decomposes(file, at + d.size(), number + 1, good, memo);
  }
  memo[key] = ok;
  return ok;
}

const std::filesystem::path& Dir() {
  static const std::filesystem::path dir = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto d = std::filesystem::path(base) / ("q418-fuzz-xm-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Delivers the due events; the engine may answer each of them.
void DeliverAll(TapPort& port) {
  for (int i = 0; i < 100000 && port.DeliverNext(); ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto target = Dir() / "OUT.BIN";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Dir(), ec))
    std::filesystem::remove(e.path(), ec);

  TapPort port;
  Host host;
  auto engine = std::make_shared<xm::Engine>(host);
  engine->SetPort(&port);
  engine->SetProtocolType(xm::TProtocolType::ptXmodem1K);
  if (data[0] & 1) engine->SetBlockCheckMethod(xm::TBlockCheckMethod::bcmChecksum);
  engine->SetFileName(target.string());
  engine->Begin(false);

  std::size_t i = 1;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size && port.Attached()) {
    const std::uint8_t op = next();
    switch (op & 7) {
      case 0:
      case 1: {
        const std::size_t n = (op >> 3) + 1;
        Bytes raw;
        for (std::size_t k = 0; k < n && i < size; ++k) raw.push_back(next());
        port.Feed(raw);
        break;
      }
      case 2: {
        const std::uint8_t number = next();
        port.Feed(MakeBlock(number, next()));
        break;
      }
      case 3:
        port.Feed({EOT});
        break;
      case 4:
        DeliverAll(port);
        port.AdvanceToNextTimer();
        break;
      case 5:
        DeliverAll(port);
        break;
      case 6:
        port.Feed({CAN});
        break;
      case 7:
        port.now += op >> 3;  // a short pause, less than any timeout
        break;
    }
  }
  // The sender falls silent: every state must reach an end from here.
  for (int step = 0; step < 10000 && port.Attached(); ++step) {
    if (port.DeliverNext()) continue;
    if (!port.AdvanceToNextTimer()) break;
  }
  if (port.Attached()) Fail("the receiver waits on a silent line forever");
  if (host.finishes.size() != 1) Fail("not exactly one finish");
  engine->ReleasePortUser();
  CHECK(port.PortUsers() == 0);

  std::ifstream in(target, std::ios::binary);
  const Bytes file{std::istreambuf_iterator<char>(in), {}};
  const auto figures = engine->Figures();
  const auto good = GoodBlocks(port.consumed);
  if (std::getenv("Q418_FUZZ_DEBUG")) {
    std::fprintf(stderr,
                 "finish %d, file %zu bytes, counted %lld, read %zu, good blocks %zu, sent:",
                 host.finishes[0], file.size(), static_cast<long long>(figures.bytesTransferred),
                 port.consumed.size(), good.size());
    for (std::uint8_t b : port.wire) std::fprintf(stderr, " %02X", b);
    std::fprintf(stderr, "\n");
  }
  std::map<std::pair<std::size_t, unsigned>, bool> memo;
  if (!Decomposes(file, 0, 1, good, memo)) Fail("the file holds data of no good block in sequence");
  if (host.finishes[0] == 0)
    CHECK(static_cast<std::int64_t>(file.size()) == figures.bytesTransferred);
  return 0;
}
