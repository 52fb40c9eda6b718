#pragma once

#include <string>

#include "memory/image_commands.h"

// What --info prints about the images, for people and for scripts.
namespace kpx::op {

// Lines of "name: value", the journals newest first.
std::string InfoText(const ImageSummary& summary);
// The same as one JSON object on one line. Neither ends its last line.
std::string InfoJson(const ImageSummary& summary);

}  // namespace kpx::op
