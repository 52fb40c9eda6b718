#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "serial/port_backend.h"

namespace kpx::serial {

// A pseudo-terminal that stands in for a serial port on a machine without one: peers open its
// device path (the slave) as they would open a serial device, and the emulator serves on the
// master. The pair is raw 8N1 from the start.
//
// The pseudo-terminal keeps a slave descriptor of its own, so that a peer closing and opening the
// path again does not hang up the master.
class PseudoTerminal {
 public:
  // Null on failure, with the system's reason in `error`.
  static std::shared_ptr<PseudoTerminal> Create(std::string& error);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& DevicePath() const { return devicePath; }
  int MasterDescriptor() const { return master; }

 private:
  PseudoTerminal(int masterFd, int slaveFd, std::string path);

  int master;
  int slave;
  std::string devicePath;
};

// A backend that serves the master side of `terminal` when asked for the terminal's device path,
// and opens any other name as a serial device as usual.
std::unique_ptr<PortBackend> MakePseudoTerminalBackend(std::shared_ptr<PseudoTerminal> terminal);

// A symbolic link to a device, for peers that want a fixed path; removed with the object if it
// still points there. Whatever is at the path already is left alone and refused (a user's file,
// the link of another emulator still serving), except a link left by an emulator that ended
// without removing it: one to a pseudo-terminal that no longer exists, or to this very one.
class DeviceLink {
 public:
  // On failure `error` says why and no link is kept.
  DeviceLink(std::filesystem::path at, const std::string& target, std::string& error);
  // Whether a link to `target` may be made at `at` now: nothing is there, or a stale link.
  static bool MayTake(const std::filesystem::path& at, const std::string& target);
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

 private:
  std::filesystem::path path;
  std::filesystem::path linkedTo;
};

}  // namespace kpx::serial
