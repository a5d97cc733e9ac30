// Test rig for the engine: a fake port, a host that records what the owner
// would see, a temporary folder, and two scripted peers: a receiver that
// parses the blocks the engine sends, a sender that answers the engine's
// prompt bytes from a script.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FakePort.h"
#include "xmodem/BlockFormat.h"
#include "xmodem/Engine.h"

namespace q418::xmodem::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "q418xm-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class RecordingHost : public EngineHost {
 public:
  std::vector<platform::ProgressPhase> phases;
  std::vector<platform::TransferSnapshot> snapshots;
  std::vector<int> logs, errors, finishes;
  std::function<bool(std::string&)> accept;

  void NotifyStatus(const platform::TransferSnapshot& s, platform::ProgressPhase p) override {
    phases.push_back(p);
    snapshots.push_back(s);
  }
  void NotifyLog(int log) override { logs.push_back(log); }
  void NotifyError(int code) override { errors.push_back(code); }
  bool AskAcceptFile(std::string& name) override { return accept ? accept(name) : true; }
  void QueueFinish(int code) override { finishes.push_back(code); }
};

// One unit the engine put on the line, as a receiver sees it.
struct Frame {
  enum Kind { Block, Eot, Cancel, Other } kind = Other;
  std::uint8_t header = 0, number = 0, complement = 0;
  Bytes data;
  bool checkOk = false;
  std::uint32_t tick = 0;
  std::size_t wireSize = 0;
};

inline Bytes MakeBlock(std::uint8_t number, const Bytes& data, bool crc = true) {
  Bytes b{data.size() == 128 ? SOH : STX, number, static_cast<std::uint8_t>(~number)};
  b.insert(b.end(), data.begin(), data.end());
  if (crc) {
    const std::uint16_t c = Crc16(data);
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    b.push_back(static_cast<std::uint8_t>(c & 0xFF));
  } else {
    b.push_back(Checksum(data));
  }
  return b;
}

// Plays the receiving side against the engine's transmitter.
class ReceiverPeer {
 public:
  Bytes handshake{HandshakeCrc};
  bool crc = true;
  // Reply to frame number `index` (0-based over blocks and EOTs); ACK when unset.
  std::function<Bytes(const Frame&, int index)> reply;
  std::vector<Frame> frames;

  void Start(FakePort& p) { p.Feed(handshake); }

  void operator()(FakePort& p) {
    for (;;) {
      if (cursor_ >= p.wire.size()) return;
      const std::uint8_t h = p.wire[cursor_];
      Frame f;
      f.tick = TickOf(p, cursor_);
      if (h == SOH || h == STX) {
        const std::size_t len = h == SOH ? 128 : 1024;
        const std::size_t size = 3 + len + (crc ? 2 : 1);
        if (p.wire.size() - cursor_ < size) return;
        const std::uint8_t* b = p.wire.data() + cursor_;
        f.kind = Frame::Block;
        f.header = h;
        f.number = b[1];
        f.complement = b[2];
        f.data.assign(b + 3, b + 3 + len);
        f.checkOk = crc ? Crc16(f.data) == ((b[3 + len] << 8) | b[4 + len])
                        : Checksum(f.data) == b[3 + len];
        f.wireSize = size;
      } else if (h == EOT) {
        f.kind = Frame::Eot;
        f.wireSize = 1;
      } else if (h == CAN || h == BS) {
        f.kind = Frame::Cancel;
        std::size_t n = 0;
        while (cursor_ + n < p.wire.size() && (p.wire[cursor_ + n] == CAN || p.wire[cursor_ + n] == BS)) ++n;
        f.wireSize = n;
      } else {
        f.wireSize = 1;
      }
      cursor_ += f.wireSize;
      frames.push_back(f);
      if (f.kind == Frame::Block || f.kind == Frame::Eot) {
        const Bytes r = reply ? reply(f, replies_) : Bytes{ACK};
        ++replies_;
        p.Feed(r);
      }
    }
  }

  std::vector<Frame> Blocks() const {
    std::vector<Frame> out;
    for (const Frame& f : frames)
      if (f.kind == Frame::Block) out.push_back(f);
    return out;
  }
  // Data of the blocks it acknowledged, in order, each stored once.
  Bytes Received() const { return received_; }
  void Store(const Frame& f) { received_.insert(received_.end(), f.data.begin(), f.data.end()); }

 private:
  static std::uint32_t TickOf(const FakePort& p, std::size_t offset) {
    std::size_t pos = 0;
    for (const auto& w : p.writes) {
      pos += w.bytes.size();
      if (offset < pos) return w.tick;
    }
    return p.now;
  }
  std::size_t cursor_ = 0;
  int replies_ = 0;
  Bytes received_;
};

// Plays the sending side against the engine's receiver: each prompt byte the
// engine sends ('C', 'G', NAK, ACK) takes the next response of the script; an
// empty response is silence. Cancel bytes take nothing.
class SenderPeer {
 public:
  std::vector<Bytes> script;
  struct Prompt {
    std::uint8_t byte;
    std::uint32_t tick;
  };
  std::vector<Prompt> prompts;
  Bytes cancels;

  void operator()(FakePort& p) {
    while (cursor_ < p.wire.size()) {
      const std::uint8_t b = p.wire[cursor_++];
      if (b == CAN || b == BS) {
        cancels.push_back(b);
        continue;
      }
      prompts.push_back({b, p.now});
      if (next_ < script.size()) p.Feed(script[next_++]);
    }
  }

 private:
  std::size_t cursor_ = 0;
  std::size_t next_ = 0;
};

struct Rig {
  FakePort port;
  RecordingHost host;
  std::shared_ptr<Engine> engine;
  TempDir dir;

  Rig() {
    engine = std::make_shared<Engine>(host);
    engine->SetPort(&port);
    engine->SetProtocolType(TProtocolType::ptXmodem1K);
  }

  // Delivers events, letting the peer answer after each one, until the
  // transfer ends or the clock passes the limit.
  template <class Peer>
  void Run(Peer& peer, std::uint32_t tickLimit = 100000) {
    const std::uint32_t end = port.now + tickLimit;
    peer(port);
    while (port.Attached()) {
      if (port.DeliverNext()) {
        peer(port);
        continue;
      }
      if (port.now > end || !port.AdvanceToNextTimer()) return;
    }
  }

  int Finish() const { return host.finishes.size() == 1 ? host.finishes[0] : 999999; }
};

}  // namespace q418::xmodem::test
