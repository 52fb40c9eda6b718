/*
 * Renders the image summary of --info in two forms: InfoText writes labelled lines for people, and
 * InfoJson one ordered JSON object for scripts. Both take the firmware version text from
 * FirmwareVersionText and the same four cursor fields of each area header, so the two outputs
 * carry the same values.
 */
#include "operator/image_info.h"

#include <nlohmann/json.hpp>

#include "operator/status.h"

namespace kpx::op {
namespace {

std::string Cursors(const AreaHeader& header) {
  return "read " + std::to_string(header.readPos) + ", write " + std::to_string(header.writePos) + ", read start " +
         std::to_string(header.readStart) + ", write start " + std::to_string(header.writeStart);
}

nlohmann::ordered_json CursorsJson(const AreaHeader& header) {
  return {{"readPos", header.readPos},
          {"writePos", header.writePos},
          {"readStart", header.readStart},
          {"writeStart", header.writeStart}};
}

}  // namespace

std::string InfoText(const ImageSummary& summary) {
  std::string journals;
  // The slots are joined with single spaces in the order the summary holds them; an empty list
  // prints as "none", not as an empty value.
  for (const std::int16_t slot : summary.journalsNewestFirst) {
    if (!journals.empty()) journals += ' ';
    journals += std::to_string(slot);
  }
  return "firmware version: " + op::FirmwareVersionText(summary.versionLow, summary.versionHigh) +
         "\nF cursors: " + Cursors(summary.f) + "\nJ slots: read " + std::to_string(summary.j.readJournal) +
         ", write " + std::to_string(summary.j.writeJournal) + "\nJ cursors: " + Cursors(summary.j) +
         "\njournals, newest first: " + (journals.empty() ? "none" : journals);
}

std::string InfoJson(const ImageSummary& summary) {
  // The J object starts from the four cursors and then gains the two slot numbers; ordered_json
  // keeps that insertion order when it is dumped.
  nlohmann::ordered_json j = CursorsJson(summary.j);
  j["readJournal"] = summary.j.readJournal;
  j["writeJournal"] = summary.j.writeJournal;
  const nlohmann::ordered_json info = {
      {"firmwareVersion", op::FirmwareVersionText(summary.versionLow, summary.versionHigh)},
      {"f", CursorsJson(summary.f)},
      {"j", j},
      {"journalsNewestFirst", summary.journalsNewestFirst},
  };
  return info.dump();
}

}  // namespace kpx::op
