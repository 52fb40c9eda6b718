#include "serial/telnet.h"

#include <initializer_list>
#include <iterator>
#include <string_view>

namespace kpx::serial {
namespace {

// Telnet commands. NOP (241) up to GA (249) take no argument and mean nothing on a line that
// carries binary data.
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kDont = 254;

constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;

// Port commands as the client sends them; the access server answers each with the code plus 100.
constexpr std::uint8_t kSignature = 0;
constexpr std::uint8_t kSetBaudRate = 1;
constexpr std::uint8_t kSetDataSize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopSize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kNotifyLineState = 6;
constexpr std::uint8_t kNotifyModemState = 7;
constexpr std::uint8_t kFlowControlSuspend = 8;
constexpr std::uint8_t kFlowControlResume = 9;
constexpr std::uint8_t kSetLineStateMask = 10;
constexpr std::uint8_t kSetModemStateMask = 11;
constexpr std::uint8_t kPurgeData = 12;
constexpr std::uint8_t kServerCode = 100;

constexpr std::uint8_t kNoFlowControl = 1;
constexpr std::uint8_t kDtrOn = 8;
constexpr std::uint8_t kRtsOn = 11;
constexpr std::uint8_t kPurgeServerInput = 1;

constexpr std::string_view kSignatureText = "KPX emulator";

// A served line has no modem lines of its own: the client is shown a cabled, ready peer.
constexpr auto kModemState = static_cast<std::uint8_t>(kModemCts | kModemDsr | kModemCarrier);

// Stop bits as the port commands count them (1 one, 2 two, 3 one and a half) from LineSettings'
// 0 one, 1 one and a half, 2 two.
std::uint8_t StopSizeCode(std::uint8_t stopBits) {
  switch (stopBits) {
    case 1: return 3;
    case 2: return 2;
    default: return 1;
  }
}

std::uint8_t StopBitsOf(std::uint8_t code) { return code == 3 ? 1 : code == 2 ? 2 : 0; }

std::array<std::uint8_t, 4> BigEndian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

void AppendPortCommand(std::vector<std::uint8_t>& out, std::uint8_t command, const std::uint8_t* value,
                       std::size_t size) {
  out.insert(out.end(), {kIac, kSb, kComPort, command});
  TelnetLine::Escape(value, size, out);
  out.insert(out.end(), {kIac, kSe});
}

void AppendPortCommand(std::vector<std::uint8_t>& out, std::uint8_t command,
                       std::initializer_list<std::uint8_t> value) {
  AppendPortCommand(out, command, value.begin(), value.size());
}

}  // namespace

TelnetLine::TelnetLine(Side which) : side(which) {
  // Set as if already agreed, because the opening asks for them: the other end's agreeing answers
  // are then taken silently instead of being answered again.
  ours[kBinary] = ours[kSuppressGoAhead] = true;
  theirs[kBinary] = theirs[kSuppressGoAhead] = true;
  (side == Side::AccessServer ? theirs : ours)[kComPort] = true;
  sub.reserve(kMaxSubnegotiation);
}

std::vector<std::uint8_t> TelnetLine::Opening(const LineSettings& line) const {
  static constexpr std::uint8_t kServerOptions[] = {kIac, kWill, kBinary,          kIac, kDo, kBinary,
                                                    kIac, kWill, kSuppressGoAhead, kIac, kDo, kSuppressGoAhead,
                                                    kIac, kDo,   kComPort};
  static constexpr std::uint8_t kClientOptions[] = {kIac, kWill, kComPort,        kIac, kWill, kBinary,
                                                    kIac, kDo,   kBinary,         kIac, kWill, kSuppressGoAhead,
                                                    kIac, kDo,   kSuppressGoAhead};
  if (side == Side::AccessServer) {
    std::vector<std::uint8_t> out(std::begin(kServerOptions), std::end(kServerOptions));
    // The modem lines as the device holds them, told unasked: clients that read CTS or DSR wait
    // for a notification and fail without one.
    AppendPortCommand(out, static_cast<std::uint8_t>(kNotifyModemState + kServerCode), {kModemState});
    return out;
  }
  std::vector<std::uint8_t> out(std::begin(kClientOptions), std::end(kClientOptions));
  const auto baud = BigEndian(line.baudRate);
  AppendPortCommand(out, kSetBaudRate, baud.data(), baud.size());
  AppendPortCommand(out, kSetDataSize, {line.byteSize});
  AppendPortCommand(out, kSetParity, {static_cast<std::uint8_t>(line.parity + 1)});
  AppendPortCommand(out, kSetStopSize, {StopSizeCode(line.stopBits)});
  AppendPortCommand(out, kSetControl, {kNoFlowControl});
  AppendPortCommand(out, kSetControl, {kDtrOn});
  AppendPortCommand(out, kSetControl, {kRtsOn});
  AppendPortCommand(out, kPurgeData, {kPurgeServerInput});
  return out;
}

std::size_t TelnetLine::Receive(std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& answers) {
  std::size_t data = 0;
  for (std::size_t at = 0; at < count; ++at) {
    const std::uint8_t byte = bytes[at];
    switch (state) {
      case State::Data:
        if (byte == kIac) {
          state = State::Iac;
        } else {
          bytes[data++] = byte;
        }
        break;
      case State::Iac:
        if (byte == kIac) {
          bytes[data++] = byte;
          state = State::Data;
        } else {
          state = Command(byte);
        }
        break;
      case State::Will:
      case State::Wont:
      case State::Do:
      case State::Dont:
        Negotiate(state, byte, answers);
        state = State::Data;
        break;
      case State::Sub: state = byte == kIac ? State::SubIac : Collect(byte); break;
      case State::SubIac:
        if (byte == kSe) {
          Subnegotiation(answers);
          state = State::Data;
        } else {
          state = byte == kIac ? Collect(byte) : Command(byte);
        }
        break;
      case State::SubTooLong:
        if (byte == kIac) state = State::SubTooLongIac;
        break;
      case State::SubTooLongIac:
        if (byte == kSe) {
          state = State::Data;
        } else {
          state = byte == kIac ? State::SubTooLong : Command(byte);
        }
        break;
    }
  }
  return data;
}

// Also where a command interrupts a subnegotiation: an end that lost its SE would otherwise hold
// back all line data up to the next SE, which may never come.
TelnetLine::State TelnetLine::Command(std::uint8_t command) {
  switch (command) {
    case kWill: return State::Will;
    case kWont: return State::Wont;
    case kDo: return State::Do;
    case kDont: return State::Dont;
    case kSb: sub.clear(); return State::Sub;
    default: return State::Data;
  }
}

TelnetLine::State TelnetLine::Collect(std::uint8_t byte) {
  if (sub.size() == kMaxSubnegotiation) {
    sub.clear();
    return State::SubTooLong;
  }
  sub.push_back(byte);
  return State::Sub;
}

bool TelnetLine::Accepts(bool theyPerform, std::uint8_t option) const {
  if (option == kBinary || option == kSuppressGoAhead) return true;
  // The client performs the port option: it is the one that sets up the port.
  return option == kComPort && theyPerform == (side == Side::AccessServer);
}

void TelnetLine::Negotiate(State verb, std::uint8_t option, std::vector<std::uint8_t>& answers) {
  const bool theyPerform = verb == State::Will || verb == State::Wont;
  const bool enable = verb == State::Will || verb == State::Do;
  const std::uint8_t yes = theyPerform ? kDo : kWill;
  const std::uint8_t no = theyPerform ? kDont : kWont;
  if (enable && !Accepts(theyPerform, option)) {
    answers.insert(answers.end(), {kIac, no, option});
    return;
  }
  // Only a change is acknowledged, so that two ends that both answer cannot keep answering.
  bool& enabled = (theyPerform ? theirs : ours)[option];
  if (enabled == enable) return;
  enabled = enable;
  answers.insert(answers.end(), {kIac, enable ? yes : no, option});
}

void TelnetLine::Subnegotiation(std::vector<std::uint8_t>& answers) {
  if (sub.size() < 2 || sub[0] != kComPort) return;
  PortCommand(sub[1], sub.data() + 2, sub.size() - 2, answers);
}

void TelnetLine::PortCommand(std::uint8_t command, const std::uint8_t* value, std::size_t size,
                             std::vector<std::uint8_t>& answers) {
  // Suspend and resume carry no value; one sent with a value is still obeyed.
  if (side == Side::Client) {
    if (command == kFlowControlSuspend || command == kServerCode + kFlowControlSuspend) suspended = true;
    if (command == kFlowControlResume || command == kServerCode + kFlowControlResume) suspended = false;
    return;
  }
  if (command == kFlowControlSuspend || command == kFlowControlResume) {
    suspended = command == kFlowControlSuspend;
    return;
  }
  const auto answer = static_cast<std::uint8_t>(command + kServerCode);
  if (command == kSignature) {
    // A client that tells its own signature is owed nothing.
    if (size == 0) {
      AppendPortCommand(answers, answer, reinterpret_cast<const std::uint8_t*>(kSignatureText.data()),
                        kSignatureText.size());
    }
    return;
  }
  if (command == kSetBaudRate) {
    if (size != 4) return;
    const std::uint32_t baud =
        std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 | std::uint32_t{value[2]} << 8 | value[3];
    if (baud != 0) settings.baudRate = baud;
    const auto current = BigEndian(settings.baudRate);
    AppendPortCommand(answers, answer, current.data(), current.size());
    return;
  }
  // A client that polls the line or the modem state asks without a value (pyserial does) or with
  // one that means nothing.
  if (command == kNotifyLineState || command == kNotifyModemState) {
    const std::uint8_t now = command == kNotifyLineState ? 0 : static_cast<std::uint8_t>(kModemState & modemStateMask);
    AppendPortCommand(answers, answer, {now});
    return;
  }
  if (size != 1) return;
  const std::uint8_t v = value[0];
  switch (command) {
    case kSetDataSize:
      if (v >= 5 && v <= 8) settings.byteSize = v;
      AppendPortCommand(answers, answer, {settings.byteSize});
      break;
    case kSetParity:
      if (v >= 1 && v <= 5) settings.parity = static_cast<std::uint8_t>(v - 1);
      AppendPortCommand(answers, answer, {static_cast<std::uint8_t>(settings.parity + 1)});
      break;
    case kSetStopSize:
      if (v >= 1 && v <= 3) settings.stopBits = StopBitsOf(v);
      AppendPortCommand(answers, answer, {StopSizeCode(settings.stopBits)});
      break;
    case kSetControl:
      if (const auto result = Control(v)) AppendPortCommand(answers, answer, {*result});
      break;
    case kSetLineStateMask:
      lineStateMask = v;
      AppendPortCommand(answers, answer, {lineStateMask});
      break;
    case kSetModemStateMask:
      modemStateMask = v;
      AppendPortCommand(answers, answer, {modemStateMask});
      break;
    case kPurgeData:
      if (v >= 1 && v <= 3) AppendPortCommand(answers, answer, {v});
      break;
    default: break;
  }
}

std::optional<std::uint8_t> TelnetLine::Control(std::uint8_t value) {
  // Each setting: the value that asks for it, and the range of values that set it.
  struct Setting {
    std::uint8_t query;
    std::uint8_t first;
    std::uint8_t last;
    std::uint8_t TelnetLine::*state;
  };
  static constexpr Setting kSettings[] = {
      {0, 1, 3, &TelnetLine::flowControl}, {4, 5, 6, &TelnetLine::breakState},     {7, 8, 9, &TelnetLine::dtrState},
      {10, 11, 12, &TelnetLine::rtsState}, {13, 14, 16, &TelnetLine::inboundFlow},
  };
  // DCD and DSR flow control hold back what the server sends, DTR flow control what it receives.
  if (value == 17 || value == 19) return flowControl = value;
  if (value == 18) return inboundFlow = value;
  for (const Setting& setting : kSettings) {
    if (value == setting.query) return this->*setting.state;
    if (value >= setting.first && value <= setting.last) return this->*setting.state = value;
  }
  return std::nullopt;
}

void TelnetLine::Escape(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out) {
  for (std::size_t at = 0; at < count; ++at) {
    out.push_back(bytes[at]);
    if (bytes[at] == kIac) out.push_back(kIac);
  }
}

}  // namespace kpx::serial
