/*
 * Turns Telnet with the COM-PORT-OPTION into plain line bytes and back, working only on byte
 * vectors: the caller does all sending and receiving. Greeting offers the options, and Feed then
 * splits what the server sends into line data and replies that must go back to it. The server's DO
 * for kComPort releases the line settings, and its answers fill confirmed_, which Unconfirmed and
 * ConfirmedDifference hold against the request. Outgoing data takes a separate path through
 * AppendEscaped and SourceBytesSent, which need no client state. Nothing here locks, so the caller
 * must serialise calls on one client.
 */
#include "platform/network/TelnetComPort.h"

namespace q418::platform::telnet {
namespace {

// Options we agree to use when the server sends DO; OnNegotiation answers WONT to the rest.
bool WeWill(std::uint8_t option, bool comPort) {
  return option == kBinary || option == kSuppressGoAhead || (comPort && option == kComPort);
}

// Options the server may use: binary data and no go-aheads. Its echo would
// send our bytes back as if the device had answered them.
bool HeMay(std::uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead;
}

// Letters other than O, E, M and S, lower case included, ask for no parity.
std::uint8_t ParityCode(char parity) {
  switch (parity) {
    case 'O':
      return 2;
    case 'E':
      return 3;
    case 'M':
      return 4;
    case 'S':
      return 5;
    default:
      return 1;
  }
}

// ParityCode yields only 1 to 5, so "unknown" can come only from the server and never equals the
// name of what was asked.
const char* ParityName(std::uint8_t code) {
  switch (code) {
    case 1:
      return "none";
    case 2:
      return "odd";
    case 3:
      return "even";
    case 4:
      return "mark";
    case 5:
      return "space";
    default:
      return "unknown";
  }
}

const char* StopSizeName(std::uint8_t code) {
  switch (code) {
    case 1:
      return "1";
    case 2:
      return "2";
    case 3:
      return "1.5";
    default:
      return "unknown";
  }
}

// Code 3 (1.5 stop bits) is never asked for, so a server that reports it shows up as a difference.
std::uint8_t StopSizeCode(int stopBits) {
  return stopBits == 2 ? 2 : 1;
}

// Line-state bits the server reports (RFC 2217): what the kernel counts on a local line.
constexpr std::uint8_t kLineOverrun = 2, kLineParity = 4, kLineFraming = 8, kLineBreak = 16;
constexpr std::uint8_t kModemCarrier = 128;

}  // namespace

// Doubles each IAC so that the server reads it as data: 41 FF 42 becomes 41 FF FF 42. It appends,
// so a caller that reuses a buffer clears it first.
void AppendEscaped(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  for (std::uint8_t b : data) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
}

// Maps a partial send of escaped bytes back to source bytes. With source 41 FF 42 and 2 bytes
// sent, 41 uses one and the other is half of the FF pair: the result is 1 with halfPair set. Write
// then sends the second IAC and counts 2.
std::size_t SourceBytesSent(std::span<const std::uint8_t> source, std::size_t sentEncoded,
                            bool& halfPair) {
  halfPair = false;
  std::size_t whole = 0;
  for (std::uint8_t b : source) {
    const std::size_t width = b == kIac ? 2 : 1;
    if (sentEncoded < width) {
      halfPair = sentEncoded == 1;  // only a doubled byte can be cut
      break;
    }
    sentEncoded -= width;
    ++whole;
  }
  return whole;
}

ComPortClient::ComPortClient(const DeviceSettings& settings, bool comPort)
    : settings_(settings), comPort_(comPort) {
  saidWill_.fill(kWont);  // every option starts off on both sides
  saidDo_.fill(kDont);
}

// The settings are not sent here: they wait for the server's DO, as it may refuse the option.
std::vector<std::uint8_t> ComPortClient::Greeting() {
  std::vector<std::uint8_t> out;
  Say(kWill, kBinary, out);
  Say(kDo, kBinary, out);
  if (comPort_) Say(kWill, kComPort, out);
  return out;
}

// Records the last verb said for each option, separately for our side (WILL, WONT) and the
// server's (DO, DONT). OnNegotiation relies on this record, so its replies to the server go
// through here.
void ComPortClient::Say(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply) {
  auto& said = verb == kWill || verb == kWont ? saidWill_ : saidDo_;
  said[option] = verb;
  reply.insert(reply.end(), {kIac, verb, option});
}

void ComPortClient::OnNegotiation(std::uint8_t verb, std::uint8_t option,
                                  std::vector<std::uint8_t>& reply) {
  switch (verb) {
    case kDo:
      if (!WeWill(option, comPort_)) {
        Say(kWont, option, reply);  // a refusal is always answered
        break;
      }
      // After the greeting's WILL, a DO is the server's agreement and gets no reply. Answering an
      // agreement could make both sides acknowledge each other forever.
      if (saidWill_[option] != kWill) Say(kWill, option, reply);
      if (option == kBinary) clientBinary_ = true;
      if (option == kComPort) SendSettings(reply);
      break;
    case kDont:
      if (saidWill_[option] == kWill) Say(kWont, option, reply);
      if (option == kComPort) comPortRefused_ = true;
      if (option == kBinary) {
        // binaryRefused_ stays set even if a later DO turns binary mode on again.
        clientBinary_ = false;
        binaryRefused_ = true;
      }
      break;
    case kWill:
      if (!HeMay(option)) {
        Say(kDont, option, reply);
        break;
      }
      // The same rule for the server's side: our DO goes out only if it was not already said.
      if (saidDo_[option] != kDo) Say(kDo, option, reply);
      if (option == kBinary) serverBinary_ = true;
      break;
    case kWont:
      if (saidDo_[option] == kDo) Say(kDont, option, reply);
      if (option == kBinary) {
        serverBinary_ = false;
        binaryRefused_ = true;
      }
      break;
    default:
      break;  // not a negotiation verb: nothing to answer
  }
}

// Only the value is escaped, as a bare FF in it would read as the start of a command: baud 65280
// (00 00 FF 00) travels as 00 00 FF FF 00.
std::vector<std::uint8_t> ComPortClient::Command(std::uint8_t code,
                                                 std::span<const std::uint8_t> value) const {
  std::vector<std::uint8_t> out{kIac, kSb, kComPort, code};
  AppendEscaped(value, out);
  out.insert(out.end(), {kIac, kSe});
  return out;
}

void ComPortClient::SendSettings(std::vector<std::uint8_t>& reply) {
  // A repeated DO must not send the settings a second time.
  if (settingsSent_) return;
  settingsSent_ = true;
  const std::uint32_t b = settings_.baud;
  // The baud rate goes most significant byte first: 9600 is 00 00 25 80.
  const std::uint8_t baud[] = {static_cast<std::uint8_t>(b >> 24), static_cast<std::uint8_t>(b >> 16),
                               static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)};
  const std::uint8_t dataSize = static_cast<std::uint8_t>(settings_.dataBits);
  const std::uint8_t parity = ParityCode(settings_.parity);
  const std::uint8_t stopSize = StopSizeCode(settings_.stopBits);
  // Flow control, DTR and RTS each need their own kSetControl command. Answers to them are not
  // recorded, so they never hold up SettingsConfirmed.
  const std::uint8_t noFlowControl = 1;
  const std::uint8_t dtr = settings_.dtr ? 8 : 9;
  const std::uint8_t rts = settings_.rts ? 11 : 12;
  const std::uint8_t lineMask = kLineOverrun | kLineParity | kLineFraming | kLineBreak;
  for (const auto& cmd : {Command(kSetBaud, baud), Command(kSetDataSize, {&dataSize, 1}),
                          Command(kSetParity, {&parity, 1}), Command(kSetStopSize, {&stopSize, 1}),
                          Command(kSetControl, {&noFlowControl, 1}), Command(kSetControl, {&dtr, 1}),
                          Command(kSetControl, {&rts, 1}),
                          Command(kSetLineStateMask, {&lineMask, 1})})
    reply.insert(reply.end(), cmd.begin(), cmd.end());
}

// Server answers carry our command code plus kServerOffset. A value of the wrong length is
// ignored, which leaves that setting unconfirmed.
void ComPortClient::OnSubnegotiation() {
  if (sub_.size() < 2 || sub_[0] != kComPort) return;  // another option's: not ours
  const std::uint8_t code = sub_[1];
  const std::span<const std::uint8_t> value(sub_.data() + 2, sub_.size() - 2);
  if (code == kServerOffset + kSetBaud && value.size() == 4) {
    confirmed_.baud = static_cast<std::uint32_t>(value[0]) << 24 |
                      static_cast<std::uint32_t>(value[1]) << 16 |
                      static_cast<std::uint32_t>(value[2]) << 8 | value[3];
  } else if (code == kServerOffset + kSetDataSize && value.size() == 1) {
    confirmed_.dataSize = value[0];
  } else if (code == kServerOffset + kSetParity && value.size() == 1) {
    confirmed_.parity = value[0];
  } else if (code == kServerOffset + kSetStopSize && value.size() == 1) {
    confirmed_.stopSize = value[0];
  } else if (code == kServerOffset + kNotifyLineState && value.size() == 1) {
    // One report can count several errors: 12 is 4 + 8 and raises both parity and frame by one.
    const std::uint8_t s = value[0];
    if (s & kLineOverrun) ++counters_.overrun;
    if (s & kLineParity) ++counters_.parity;
    if (s & kLineFraming) ++counters_.frame;
    if (s & kLineBreak) ++counters_.brk;
  } else if (code == kServerOffset + kNotifyModemState && value.size() == 1) {
    carrier_ = (value[0] & kModemCarrier) != 0;
  }
}

// The state lives in members, so a command may be split at any byte between two receives. Both
// outputs are appended to, and data never grows by more than the raw bytes given.
void ComPortClient::Feed(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& data,
                         std::vector<std::uint8_t>& reply) {
  for (std::uint8_t b : raw) {
    switch (state_) {
      case State::Data:
        if (b == kIac)
          state_ = State::Iac;
        else
          data.push_back(b);
        break;
      case State::Iac:
        if (b == kIac) {
          data.push_back(b);
          state_ = State::Data;
        } else if (b >= kWill && b <= kDont) {
          // WILL, WONT, DO and DONT have consecutive codes, so the range test matches just these
          // four.
          verb_ = b;
          state_ = State::Verb;
        } else if (b == kSb) {
          sub_.clear();
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // NOP, GA, DM and the like carry nothing for us
        }
        break;
      case State::Verb:
        OnNegotiation(verb_, b, reply);
        state_ = State::Data;
        break;
      case State::Sub:
        // A cut message still reaches OnSubnegotiation, whose length tests drop it: the longest it
        // accepts is 6 bytes, option and code plus four of baud rate.
        if (b == kIac)
          state_ = State::SubIac;
        else if (sub_.size() < 64)  // longer ones are no COM-PORT message: cut, not grown
          sub_.push_back(b);
        break;
      case State::SubIac:
        if (b == kIac) {
          if (sub_.size() < 64) sub_.push_back(b);
          state_ = State::Sub;
        } else {
          // IAC SE ends it; any other command ends it too (a server that
          // forgot SE) and is taken as a command.
          OnSubnegotiation();
          // The state must be set before the nested Feed, which then reads b as the byte after an
          // IAC. As b is not IAC here, the nesting goes one level deep.
          state_ = b == kSe ? State::Data : State::Iac;
          if (b != kSe) Feed({&b, 1}, data, reply);
        }
        break;
      default:
        state_ = State::Data;
        break;
    }
  }
}

// Tells only that the server has answered, not that it agreed; AwaitSettings therefore checks
// ConfirmedDifference first.
bool ComPortClient::SettingsConfirmed() const {
  return Unconfirmed().empty();
}

// Lists what is still open, for the time-out message; an empty text means complete. Without
// comPort_ only the two binary directions count.
std::string ComPortClient::Unconfirmed() const {
  std::string missing;
  auto add = [&](const char* what, bool done) {
    if (!done) missing += (missing.empty() ? "" : ", ") + std::string(what);
  };
  add("binary mode from the server", serverBinary_);
  add("binary mode to the server", clientBinary_);
  if (comPort_) {
    add("baud rate", confirmed_.baud.has_value());
    add("data size", confirmed_.dataSize.has_value());
    add("parity", confirmed_.parity.has_value());
    add("stop size", confirmed_.stopSize.has_value());
  }
  return missing;
}

// Compares only values already reported, so a mismatch shows before the other answers arrive, such
// as "baud rate 9600 asked, 19200 set".
std::string ComPortClient::ConfirmedDifference() const {
  std::string out;
  auto differ = [&](const std::string& what, const std::string& asked, const std::string& set) {
    if (asked == set) return;
    out += (out.empty() ? "" : "; ") + what + " " + asked + " asked, " + set + " set";
  };
  if (confirmed_.baud)
    differ("baud rate", std::to_string(settings_.baud), std::to_string(*confirmed_.baud));
  if (confirmed_.dataSize)
    differ("data size", std::to_string(settings_.dataBits), std::to_string(*confirmed_.dataSize));
  if (confirmed_.parity)
    differ("parity", ParityName(ParityCode(settings_.parity)), ParityName(*confirmed_.parity));
  if (confirmed_.stopSize)
    differ("stop size", StopSizeName(StopSizeCode(settings_.stopBits)),
           StopSizeName(*confirmed_.stopSize));
  return out;
}

// Only builds the command; the caller sends it. Without the option the result is empty, which
// SendControl skips.
std::vector<std::uint8_t> ComPortClient::Purge(std::uint8_t what) const {
  if (!comPort_) return {};
  return Command(kPurgeData, {&what, 1});
}

}  // namespace q418::platform::telnet
