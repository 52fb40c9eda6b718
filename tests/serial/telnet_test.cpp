/*
 * Tests TelnetLine, which splits bytes received from a telnet peer into data and the answers it
 * owes. It also keeps the option negotiation and the port-control subnegotiations of option 44,
 * and builds the opening each side sends. Feed drives Receive over a chunked copy of the input.
 * After every call it checks that no more data came out than went in, and that the held bytes stay
 * within kMaxSubnegotiation. The case table runs at each chunk size and is compared on data,
 * answers and, where given, the peer's settings. Further tests cover output suspension, each
 * side's opening, and two ends joined back to back.
 */
#include "serial/telnet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kpx::serial {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Side = TelnetLine::Side;

// IAC is taken from kIac, so the inputs use the same escape byte that TelnetLine parses.
constexpr std::uint8_t IAC = kIac, SE = 240, NOP = 241, DM = 242, BRK = 243, IP = 244, AO = 245, AYT = 246, EC = 247,
                       EL = 248, GA = 249, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr std::uint8_t BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, COMPORT = 44;

// Concatenates the parts in the order given.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A port command as it goes on the wire; `wire` is the value with any 255 already doubled.
Bytes Port(std::uint8_t command, const Bytes& wire) { return Join({{IAC, SB, COMPORT, command}, wire, {IAC, SE}}); }

// The characters only, with no terminating zero.
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What Feed collects: the data bytes Receive kept, in order, and every answer it appended across
// all calls.
struct Received {
  Bytes data;
  Bytes answers;
};

// Whatever the chunk size, memory stays bounded and a call never gives more data than it took.
Received Feed(TelnetLine& line, Bytes input, std::size_t chunk) {
  Received out;
  // The last chunk may be shorter; with the largest chunk size, the whole input goes in one call.
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t size = std::min(chunk, input.size() - at);
    // Receive works in place. It returns how many data bytes it kept and leaves them at the front
    // of the chunk, which is why input is taken by value and the data is copied from at onward.
    const std::size_t kept = line.Receive(input.data() + at, size, out.answers);
    // Either failure stops the feed: more bytes out than in, or a held subnegotiation grown past
    // kMaxSubnegotiation, which the endless case would otherwise reach.
    if (kept > size || line.HeldBytes() > TelnetLine::kMaxSubnegotiation) {
      ADD_FAILURE() << "took " << size << " bytes, gave " << kept << ", holds " << line.HeldBytes();
      break;
    }
    out.data.insert(out.data.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + kept));
    at += size;
  }
  return out;
}

// One byte at a time cuts every sequence everywhere; 7 cuts them at varying places; then whole.
constexpr std::size_t kChunkSizes[] = {1, 7, std::numeric_limits<std::size_t>::max()};

// One table row: the side the line plays, the input, the data and answers expected from it, and,
// if set, the peer settings the line must hold afterwards.
struct Case {
  const char* name;
  Side side;
  Bytes input;
  Bytes data;
  Bytes answers;
  std::optional<LineSettings> peer = std::nullopt;
};

std::vector<Case> Cases() {
  // A port subnegotiation with no end. The 1 MiB after it runs i % 255, values 0 to 254, so no IAC
  // ever appears to close it. The line must give nothing while holding only bounded bytes.
  Bytes endless{IAC, SB, COMPORT, 0};
  for (std::size_t i = 0; i < 1 << 20; ++i) endless.push_back(static_cast<std::uint8_t>(i % 255));
  // A server answers a port command with its code plus 100, so 1 gets 101 and 12 gets 112. Baud
  // values are four bytes, high first: 00 00 FF 00 is 65,280, sent with its FF doubled. A query
  // with 00 00 00 00 is answered with the current rate, where 00 01 C2 00 is 115,200. A value of
  // the wrong length, such as a three- or five-byte rate, gets no answer at all.
  return {
      {"data passes, CR NUL included",
       Side::AccessServer,
       {'a', '\r', 0, '\r', '\n', 0x7F},
       {'a', '\r', 0, '\r', '\n', 0x7F},
       {}},
      {"IAC IAC is one data byte", Side::Client, {1, IAC, IAC, 2, IAC, IAC, IAC, IAC}, {1, IAC, 2, IAC, IAC}, {}},
      {"commands without argument are dropped",
       Side::AccessServer,
       {'a', IAC, NOP, IAC, DM, IAC, BRK, IAC, IP, IAC, AO, IAC, AYT, IAC, EC, IAC, EL, IAC, GA, 'b'},
       {'a', 'b'},
       {}},
      {"IAC before a byte below SE, or SE outside a subnegotiation, is dropped with it",
       Side::AccessServer,
       {'a', IAC, 0, IAC, 'x', IAC, 239, IAC, SE, 'b'},
       {'a', 'b'},
       {}},
      {"a subnegotiation of another option is ignored",
       Side::AccessServer,
       {IAC, SB, TTYPE, 0, 'v', 't', IAC, SE, 'a'},
       {'a'},
       {}},
      {"a command ends a subnegotiation that lost its SE, which is dropped, too long or not",
       Side::AccessServer,
       Join({{IAC, SB, COMPORT, 0, IAC, WILL, ECHO, 'a', IAC, SB, COMPORT, 0, IAC, SB, COMPORT, 6, 0, IAC, SE},
             {IAC, SB, COMPORT, 0},
             Bytes(70, 'x'),
             {IAC, DO, ECHO, 'b'}}),
       {'a', 'b'},
       Join({{IAC, DONT, ECHO}, Port(106, {0}), {IAC, WONT, ECHO}})},
      {"a too long subnegotiation is dropped whole, the data after it kept",
       Side::AccessServer,
       Join({{IAC, SB, COMPORT, 0}, Bytes(70, 'x'), {IAC, IAC, SE, 'y'}, Bytes(10, IAC), {IAC, SE, 'a', IAC, IAC}}),
       {'a', IAC},
       {}},
      {"a subnegotiation that never ends: nothing out", Side::AccessServer, endless, {}, {}},

      {"server: the client's agreeing answers to the opening are not answered",
       Side::AccessServer,
       {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, COMPORT},
       {},
       {}},
      {"server: other options are refused every time",
       Side::AccessServer,
       {IAC, WILL, ECHO, IAC, WILL, ECHO, IAC, DO, ECHO, IAC, DO, TTYPE, IAC, DO, COMPORT, IAC, WILL, 200},
       {},
       {IAC, DONT, ECHO, IAC, DONT, ECHO, IAC, WONT, ECHO, IAC, WONT, TTYPE, IAC, WONT, COMPORT, IAC, DONT, 200}},
      {"server: a change is answered once, a repeat or an option already off not at all",
       Side::AccessServer,
       {IAC, DONT, BINARY, IAC, DONT, BINARY, IAC, DO,   BINARY, IAC, DO,   BINARY, IAC, WONT, SGA,
        IAC, WONT, SGA,    IAC, WILL, SGA,    IAC, WONT, ECHO,   IAC, DONT, ECHO,   IAC, WONT, COMPORT},
       {},
       {IAC, WONT, BINARY, IAC, WILL, BINARY, IAC, DONT, SGA, IAC, DO, SGA, IAC, DONT, COMPORT}},
      {"client: the server's agreeing answers to the opening are not answered",
       Side::Client,
       {IAC, DO, COMPORT, IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA},
       {},
       {}},
      {"client: the server may not perform the port option, the client stops and resumes",
       Side::Client,
       {IAC, WILL, COMPORT, IAC, DO, ECHO, IAC, DONT, COMPORT, IAC, DONT, COMPORT, IAC, DO, COMPORT},
       {},
       {IAC, DONT, COMPORT, IAC, WONT, ECHO, IAC, WONT, COMPORT, IAC, WILL, COMPORT}},

      {"signature: asked is answered with the emulator's name, told is not",
       Side::AccessServer,
       Join({Port(0, {}), Port(0, Text("a client"))}),
       {},
       Port(100, Text("KPX emulator"))},
      {"baud rate: set and asked, 255 doubled both ways",
       Side::AccessServer,
       Join({Port(1, {0, 0, IAC, IAC, 0}), Port(1, {0, 0, 0, 0})}),
       {},
       Join({Port(101, {0, 0, IAC, IAC, 0}), Port(101, {0, 0, IAC, IAC, 0})}),
       LineSettings{65'280, 0, 8, 0}},
      {"data size, parity and stop size set",
       Side::AccessServer,
       Join({Port(2, {7}), Port(3, {3}), Port(4, {3}), Port(3, {5}), Port(4, {2})}),
       {},
       Join({Port(102, {7}), Port(103, {3}), Port(104, {3}), Port(103, {5}), Port(104, {2})}),
       LineSettings{115'200, 4, 7, 2}},
      {"data size, parity, stop size and baud rate asked",
       Side::AccessServer,
       Join({Port(2, {0}), Port(3, {0}), Port(4, {0}), Port(1, {0, 0, 0, 0})}),
       {},
       Join({Port(102, {8}), Port(103, {1}), Port(104, {1}), Port(101, {0, 1, 0xC2, 0})}),
       LineSettings{115'200, 0, 8, 0}},
      {"invalid values are answered with the current one, which stays",
       Side::AccessServer,
       Join({Port(2, {4}), Port(2, {9}), Port(3, {6}), Port(4, {4}), Port(4, {IAC, IAC})}),
       {},
       Join({Port(102, {8}), Port(102, {8}), Port(103, {1}), Port(104, {1}), Port(104, {1})}),
       LineSettings{115'200, 0, 8, 0}},
      {"SET-CONTROL: queries answer the state, settings the result",
       Side::AccessServer,
       Join({Port(5, {0}),  Port(5, {2}),  Port(5, {0}),  Port(5, {4}),       Port(5, {5}),  Port(5, {4}),
             Port(5, {7}),  Port(5, {9}),  Port(5, {7}),  Port(5, {10}),      Port(5, {12}), Port(5, {10}),
             Port(5, {13}), Port(5, {15}), Port(5, {13}), Port(5, {19}),      Port(5, {0}),  Port(5, {18}),
             Port(5, {13}), Port(5, {17}), Port(5, {20}), Port(5, {IAC, IAC})}),
       {},
       Join({Port(105, {1}),  Port(105, {2}),  Port(105, {2}),  Port(105, {6}),  Port(105, {5}),
             Port(105, {5}),  Port(105, {8}),  Port(105, {9}),  Port(105, {9}),  Port(105, {11}),
             Port(105, {12}), Port(105, {12}), Port(105, {14}), Port(105, {15}), Port(105, {15}),
             Port(105, {19}), Port(105, {19}), Port(105, {18}), Port(105, {18}), Port(105, {17})})},
      {"line and modem state polled, the masks stored and applied",
       Side::AccessServer,
       Join({Port(6, {0}), Port(7, {0}), Port(11, {0x30}), Port(7, {}), Port(10, {IAC, IAC})}),
       {},
       Join({Port(106, {0}), Port(107, {0xB0}), Port(111, {0x30}), Port(107, {0x30}), Port(110, {IAC, IAC})})},
      {"purge answered for its three values only",
       Side::AccessServer,
       Join({Port(12, {1}), Port(12, {2}), Port(12, {3}), Port(12, {0}), Port(12, {4})}),
       {},
       Join({Port(112, {1}), Port(112, {2}), Port(112, {3})})},
      {"unknown commands and wrong value lengths: no answer",
       Side::AccessServer,
       Join({Port(13, {0}),
             Port(101, {0}),
             Port(1, {0, 0, 0}),
             Port(1, {0, 0, 0, 0, 0}),
             Port(2, {}),
             Port(5, {1, 1}),
             Port(12, {}),
             {IAC, SB, COMPORT, IAC, SE, IAC, SB, IAC, SE}}),
       {},
       {}},
      {"client: the server's answers are taken silently",
       Side::Client,
       Join({Port(101, {0, 1, 0xC2, 0}), Port(100, Text("server")), Port(105, {8}), Port(112, {1})}),
       {},
       {}},
  };
}

// Compared field by field, so a failure names the setting that differs.
void ExpectSettings(const LineSettings& actual, const LineSettings& expected) {
  EXPECT_EQ(actual.baudRate, expected.baudRate);
  EXPECT_EQ(actual.byteSize, expected.byteSize);
  EXPECT_EQ(actual.parity, expected.parity);
  EXPECT_EQ(actual.stopBits, expected.stopBits);
}

// A fresh line for each case and chunk size, so every row starts from the initial state.
TEST(TelnetLine, TakesEachSequenceAlikeWhateverTheChunking) {
  for (const Case& c : Cases()) {
    for (const std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(::testing::Message() << c.name << ", chunk " << chunk);
      TelnetLine line(c.side);
      const Received received = Feed(line, c.input, chunk);
      EXPECT_EQ(received.data, c.data);
      EXPECT_EQ(received.answers, c.answers);
      if (c.peer) ExpectSettings(line.PeerSettings(), *c.peer);
      // No row in the table may leave output suspended.
      EXPECT_FALSE(line.OutputSuspended());
    }
  }
}

// Command 8 suspends output and 9 resumes it, with or without a value byte. On the client side,
// 108 and 109 do the same. None of these is answered.
TEST(TelnetLine, StopsAndResumesOutputAsTheOtherEndAsks) {
  struct Step {
    Bytes command;
    bool suspended;
  };
  const std::pair<Side, std::vector<Step>> ends[] = {
      {Side::AccessServer, {{Port(8, {}), true}, {Port(9, {}), false}, {Port(8, {0}), true}, {Port(9, {0}), false}}},
      // A server may send the client's codes or its own.
      {Side::Client,
       {{Port(8, {}), true},
        {Port(9, {}), false},
        {Port(108, {}), true},
        {Port(109, {}), false},
        {Port(108, {}), true},
        {Port(9, {}), false}}},
  };
  for (const auto& [side, steps] : ends) {
    TelnetLine line(side);
    for (const Step& step : steps) {
      // Each command goes in as one call.
      const Received received = Feed(line, step.command, step.command.size());
      EXPECT_TRUE(received.answers.empty());
      EXPECT_EQ(line.OutputSuspended(), step.suspended) << ::testing::PrintToString(step.command);
    }
  }
}

// The server opens by offering and asking binary and suppress-go-ahead and asking the client to
// perform the port option. It then sends 107 with 0xB0, the same value a server answers to command
// 7 before command 11 changes it.
TEST(TelnetLine, OpeningOffersTheOptionsAndOnTheClientSetsUpThePort) {
  EXPECT_EQ(TelnetLine(Side::AccessServer).Opening({}),
            Join({{IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, DO, COMPORT},
                  Port(107, {0xB0})}));
  // 8,388,863 baud is 0x008000FF: its last byte doubled.
  const Bytes client = TelnetLine(Side::Client).Opening(LineSettings{8'388'863, 2, 7, 1});
  // The client offers the port option first, then the same binary and suppress-go-ahead offers. It
  // then sends baud, data size, parity and stop size from its settings, three SET-CONTROL values,
  // and a purge with value 1.
  EXPECT_EQ(client, Join({{IAC, WILL, COMPORT, IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA},
                          Port(1, {0, 0x80, 0, IAC, IAC}),
                          Port(2, {7}),
                          Port(3, {3}),
                          Port(4, {3}),
                          Port(5, {1}),
                          Port(5, {8}),
                          Port(5, {11}),
                          Port(12, {1})}));
}

// A client and a server joined back to back: the talk ends after one exchange, the server holds
// the client's settings, and then every byte value passes both ways.
TEST(TelnetLine, BothEndsAgreeFallQuietAndPassEveryByte) {
  TelnetLine server(Side::AccessServer);
  TelnetLine client(Side::Client);
  const LineSettings line{9'600, 1, 8, 2};
  Bytes toServer = client.Opening(line);
  Bytes toClient = server.Opening(line);
  // Each pass feeds both ends what the other sent last; the loop ends once neither has anything
  // left to send.
  for (int exchanges = 0; !toServer.empty() || !toClient.empty(); ++exchanges) {
    // The openings are pass 0 and the answers to them are pass 1. Needing a pass 2 fails, because
    // each end must take the other's answers without answering again.
    ASSERT_LT(exchanges, 2);
    const Received atServer = Feed(server, toServer, toServer.size());
    const Received atClient = Feed(client, toClient, toClient.size());
    // Negotiation alone: no data may come out of it.
    EXPECT_TRUE(atServer.data.empty());
    EXPECT_TRUE(atClient.data.empty());
    toServer = atClient.answers;
    toClient = atServer.answers;
  }
  // The server now holds the settings that the client's opening sent.
  ExpectSettings(server.PeerSettings(), line);

  Bytes every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  for (TelnetLine* end : {&server, &client}) {
    Bytes wire;
    // Escape doubles each 255 and nothing else, so 256 byte values take 257 wire bytes.
    TelnetLine::Escape(every.data(), every.size(), wire);
    EXPECT_EQ(wire.size(), 257u);
    for (const std::size_t chunk : kChunkSizes) {
      // Each end, already past negotiation, decodes the escaped stream back to the 256 values at
      // every chunk size and answers nothing.
      const Received received = Feed(*end, wire, chunk);
      EXPECT_EQ(received.data, every);
      EXPECT_TRUE(received.answers.empty());
    }
  }
}

}  // namespace
}  // namespace kpx::serial
