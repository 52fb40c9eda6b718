/*
 * Reads a command's input file whole through POSIX calls. The file is opened without waiting on a
 * FIFO. Its kind and size are taken from the open descriptor, so they belong to the file that is
 * read. It is read to one byte past the wanted size, and any difference becomes a UsageError.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/input_file.h"

namespace kpx::client {

std::vector<std::uint8_t> ReadInput(const std::string& path, std::size_t size) {
  std::vector<std::uint8_t> bytes(size + 1);
  std::size_t got = 0;
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) throw UsageError("cannot open " + path + ": " + std::strerror(errno));
  const struct Closer {
    int fd;
    // Closes the descriptor on every throw below as well as on return.
    ~Closer() { ::close(fd); }
  } closer{file};
  struct stat kind {};
  if (::fstat(file, &kind) != 0) throw UsageError("cannot open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(kind.st_mode)) throw UsageError(path + " is not a regular file");
  if (static_cast<std::uintmax_t>(kind.st_size) != size) {
    RefuseInputSize(path, static_cast<std::uintmax_t>(kind.st_size), size);
  }
  ssize_t count = 0;
  // read may return fewer bytes than asked, so the loop goes on until the buffer is full or read
  // returns 0 (end) or -1 (error).
  while (got < bytes.size() && (count = ::read(file, bytes.data() + got, bytes.size() - got)) > 0) {
    got += static_cast<std::size_t>(count);
  }
  if (got != size) RefuseInputSize(path, got, size);
  bytes.resize(size);
  return bytes;
}

}  // namespace kpx::client
