#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kpx::test {

// A program started by a test, with its standard output (and standard error, when asked) read line
// by line. Killed if the test ends without waiting for it.
class ChildProcess {
 public:
  enum class Errors { Inherited, WithOutput };

  // `environment` holds NAME=VALUE settings added to the test's own environment, or replacing
  // its values.
  explicit ChildProcess(std::vector<std::string> arguments, Errors errors = Errors::Inherited,
                        const std::vector<std::string>& environment = {}) {
    std::vector<std::string> settings = environment;
    for (char** inherited = environ; *inherited != nullptr; ++inherited) {
      const std::string setting = *inherited;
      const std::string name = setting.substr(0, setting.find('=') + 1);
      if (std::none_of(environment.begin(), environment.end(),
                       [&](const std::string& given) { return given.rfind(name, 0) == 0; })) {
        settings.push_back(setting);
      }
    }
    std::vector<char*> envp;
    for (std::string& setting : settings) envp.push_back(setting.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      // Also when the test or bench gives up half-way (the death of the thread that made it).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(pipeFds[1], STDOUT_FILENO);
      if (errors == Errors::WithOutput) ::dup2(pipeFds[1], STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    output = pipeFds[0];
  }
  ~ChildProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(output);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line break, or nothing at the end of the
  // output or after `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd readable{output, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(output, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Reads lines until one contains `part`; false when the output ends or `limit` passes first.
  bool WaitForLine(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (const auto line = ReadLine(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      if (line->find(part) != std::string::npos) return true;
    }
    return false;
  }

  void Signal(int signal) const { ::kill(pid, signal); }
  pid_t Pid() const { return pid; }

  // The exit status, or -1 when the program did not exit by itself within `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(5'000);
    }
    return -1;
  }

 private:
  pid_t pid = -1;
  int output = -1;
  std::string pending;
};

// The device of the pseudo-terminal that a headless emulator serves, from its first line of output
// ("PTY /dev/pts/N"); empty when the first line says anything else or none comes.
inline std::string AnnouncedPty(ChildProcess& emulator, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto first = emulator.ReadLine(limit);
  return first && first->rfind("PTY ", 0) == 0 ? first->substr(4) : std::string();
}

}  // namespace kpx::test
