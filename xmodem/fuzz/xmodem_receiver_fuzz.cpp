// libFuzzer target: the receiver on the fake port, fed random bytes, whole
// blocks with a valid check and timer runs. It must always end, never crash,
// and store only data that arrived as a block with a correct check.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FakePort.h"
#include "xmodem/BlockFormat.h"
#include "xmodem/Engine.h"

using namespace q418::xmodem;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct QuietHost : EngineHost {
  int finishes = 0;
  void NotifyStatus(const q418::platform::TransferSnapshot&, q418::platform::ProgressPhase) override {}
  void NotifyLog(int) override {}
  void NotifyError(int) override {}
  void QueueFinish(int) override { ++finishes; }
};

// True when data occurs in the fed stream as a block with a correct check.
bool ArrivedAsValidBlock(const Bytes& fed, const std::uint8_t* data, std::size_t len) {
  const std::uint8_t header = len == 128 ? SOH : STX;
  auto it = fed.begin();
  for (;;) {
    it = std::search(it, fed.end(), data, data + len);
    if (it == fed.end()) return false;
    const std::size_t pos = static_cast<std::size_t>(it - fed.begin());
    if (pos >= 3 && fed[pos - 3] == header && fed[pos - 1] == static_cast<std::uint8_t>(~fed[pos - 2])) {
      const std::span<const std::uint8_t> d(data, len);
      const std::uint16_t crc = Crc16(d);
      if (pos + len + 2 <= fed.size() && fed[pos + len] == (crc >> 8) && fed[pos + len + 1] == (crc & 0xFF))
        return true;
      if (pos + len + 1 <= fed.size() && fed[pos + len] == Checksum(d)) return true;
    }
    ++it;
  }
}

// The file must split into data fields of valid blocks.
bool FileIsMadeOfValidBlocks(const Bytes& file, const Bytes& fed) {
  std::vector<char> reach(file.size() + 1, 0);
  reach[0] = 1;
  for (std::size_t o = 0; o < file.size(); ++o) {
    if (!reach[o]) continue;
    for (std::size_t len : {std::size_t{128}, std::size_t{1024}})
      if (o + len <= file.size() && !reach[o + len] && ArrivedAsValidBlock(fed, file.data() + o, len))
        reach[o + len] = 1;
  }
  return reach[file.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
  static const std::string path = [] {
    char tmpl[] = "/tmp/q418xmfuzz-XXXXXX";
    return std::string(::mkdtemp(tmpl)) + "/OUT";
  }();
  std::filesystem::remove(path);
  q418::xmodem::test::FakePort port;
  QuietHost host;
  auto engine = std::make_shared<Engine>(host);
  engine->SetPort(&port);
  engine->SetProtocolType(TProtocolType::ptXmodem1K);
  engine->SetWriteFailAction(TWriteFailAction::wfWriteAnyway);
  engine->SetFileName(path);
  engine->Begin(false);

  Bytes fed;
  auto feed = [&](const Bytes& b) {
    fed.insert(fed.end(), b.begin(), b.end());
    port.Feed(b);
  };
  std::size_t i = 0;
  std::uint8_t number = 1;
  while (i < size && port.Attached()) {
    const std::uint8_t op = in[i++];
    switch (op % 4) {
      case 0: {  // raw bytes
        const std::size_t n = std::min<std::size_t>(op / 4 + 1, size - i);
        feed(Bytes(in + i, in + i + n));
        i += n;
        break;
      }
      case 1:  // silence until the next timer
        port.AdvanceToNextTimer();
        break;
      case 2: {  // a block with a correct check, data taken from the input
        const std::size_t len = (op & 4) ? 1024 : 128;
        Bytes data(len, static_cast<std::uint8_t>(op));
        for (std::size_t k = 0; k < len && i < size; ++k) data[k] = in[i++];
        const bool crc = engine->RecordCopy().crcMode;
        Bytes block{len == 128 ? SOH : STX, number, static_cast<std::uint8_t>(~number)};
        block.insert(block.end(), data.begin(), data.end());
        if (crc) {
          const std::uint16_t c = Crc16(data);
          block.push_back(static_cast<std::uint8_t>(c >> 8));
          block.push_back(static_cast<std::uint8_t>(c & 0xFF));
        } else {
          block.push_back(Checksum(data));
        }
        if (op & 8) ++number;  // sometimes repeat the number
        feed(block);
        break;
      }
      default:
        break;
    }
    while (port.DeliverNext()) {
    }
  }
  // Silence from here on: the receiver must give up within a bounded time.
  for (int guard = 0; port.Attached() && guard < 200000; ++guard)
    if (!port.DeliverNext() && !port.AdvanceToNextTimer()) break;
  if (port.Attached() || host.finishes != 1) {
    std::fprintf(stderr, "transfer did not end exactly once\n");
    std::abort();
  }
  std::ifstream f(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(f)), {});
  if (!FileIsMadeOfValidBlocks(file, fed)) {
    std::fprintf(stderr, "stored data that did not arrive as a valid block\n");
    std::abort();
  }
  return 0;
}
