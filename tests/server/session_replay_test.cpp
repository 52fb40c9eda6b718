/*
 * Checks that a device replaying a recording sends the recorded replies, including an empty and a
 * cut one, while still acting on each request. The first request that differs from the recording
 * ends the replay, and from then on the device answers from its own state. The test also checks
 * what the replay logged.
 */
#include "server/session_replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_device.h"
#include "support/temp_dir.h"

namespace kpx {
namespace {

using test::Bytes;
using test::MakeFrame;

// The number is the exchange's place in the recording, which the abort notice reports as 5 of 5.
records::RecordedExchange Exchange(std::uint64_t number, Bytes request, Bytes reply) {
  records::RecordedExchange exchange;
  exchange.number = number;
  exchange.request = std::move(request);
  exchange.reply = std::move(reply);
  return exchange;
}

// The device executes what the recording answers, so that it answers on from where the
// controller's requests left it once the recording is left.
TEST(SessionReplay, RecordedRepliesStandInWhileTheDeviceFollowsTheRequests) {
  test::TempDir dir;
  test::RecordingSink log;
  test::RecordingDevice device(dir.path, log);
  // 512 pattern bytes make eight 64-byte blocks, so block(3) and block(4) below lie inside the
  // image.
  const Bytes firmware = test::PatternBytes(512, 9);
  ASSERT_EQ(device.LoadFirmware(firmware).status, ImageStatus::Done);
  const Bytes recordedBlock = MakeFrame(KPX_REPLY_DATA, Bytes(64, 0x5A));
  // The first 9 bytes of the block frame form a frame cut short, which the log reports with its
  // byte count of 9.
  const Bytes cut = Bytes(recordedBlock.begin(), recordedBlock.begin() + 9);
  SessionReplay replay({Exchange(1, MakeFrame(KPX_CMD_FSTART), MakeFrame(KPX_REPLY_OK)),
                        Exchange(2, MakeFrame(KPX_CMD_RDBLOCK), recordedBlock),
                        Exchange(3, MakeFrame(KPX_CMD_RDBLOCK), {}), Exchange(4, MakeFrame(KPX_CMD_RDBLOCK), cut),
                        Exchange(5, MakeFrame(KPX_CMD_GETVERSION), MakeFrame(KPX_REPLY_DATA, {1, 2, 3, 6}))},
                       log);
  device.ReplayFrom(&replay);
  // Drops what was logged while loading and attaching, so only the replay's messages are compared.
  log.Take();
  // The reply the device itself gives for the block at index; for example, index 3 covers firmware
  // bytes 192 to 255.
  const auto block = [&](std::size_t index) {
    return MakeFrame(KPX_REPLY_DATA, Bytes(firmware.begin() + static_cast<std::ptrdiff_t>(64 * index),
                                           firmware.begin() + static_cast<std::ptrdiff_t>(64 * index + 64)));
  };
  const struct {
    Bytes request;
    std::vector<Bytes> sent;
  } steps[] = {
      {MakeFrame(KPX_CMD_FSTART), {MakeFrame(KPX_REPLY_OK)}},
      {MakeFrame(KPX_CMD_RDBLOCK), {recordedBlock}},
      {MakeFrame(KPX_CMD_RDBLOCK), {}},
      {MakeFrame(KPX_CMD_RDBLOCK), {cut}},
      // Departs from the recording: the device answers block 3, the fourth it was asked for.
      {MakeFrame(KPX_CMD_RDBLOCK), {block(3)}},
      {MakeFrame(KPX_CMD_RDBLOCK), {block(4)}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    device.Receive(steps[i].request);
    EXPECT_EQ(device.TakeSent(), steps[i].sent);
  }
  std::vector<std::string> told;
  // Keeps faults and every line that names the capture: the three substituted-reply notices and
  // the abort notice.
  for (const auto& [level, text] : log.Take()) {
    if (level == LOG_FAULT || text.find("захват") != std::string::npos) told.push_back(text);
  }
  EXPECT_EQ(
      told,
      (std::vector<std::string>{
          "Ответ из захвата вместо ответа устройства: код 0 L=64 D={0x5A,0x5A,0x5A,0x5A,0x5A,0x5A,0x5A,0x5A, ...}",
          "Ответ из захвата вместо ответа устройства: нет ответа",
          "Ответ из захвата вместо ответа устройства: обрывок кадра, байт: 9",
          "Повтор захвата прерван на запросе 5 из 5: пришёл KPX_CMD_RDBLOCK 55 AA 00 04 00 FC, в записи "
          "KPX_CMD_GETVERSION 55 AA 00 0D 00 F3; дальше отвечает устройство",
      }));
}

}  // namespace
}  // namespace kpx
