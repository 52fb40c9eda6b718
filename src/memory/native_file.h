#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// The operating system's files, file mappings and module path, one backend file per platform.
// Every call that can fail reports the system's own reason as text so that callers can name
// it to the operator unchanged.
namespace kpx::native {

// A descriptor on POSIX, a HANDLE on Win32; all bits set means "none".
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// Clears a read-only mark so that an image file copied from read-only media still opens.
// Missing files and refusals are ignored: the open that follows reports what matters.
void MakeWritable(const std::filesystem::path& path);

// Opens for reading and writing, sharing both with other openers, creating the file if missing.
Handle OpenOrCreate(const std::filesystem::path& path, std::string& reason);

// Takes the file for this program alone, among programs that ask the same; false at once when
// another holds it.
bool LockExclusive(Handle file, std::string& reason);

bool FileLength(Handle file, std::uint64_t& length, std::string& reason);

// Writes all of the bytes at the current end of the file.
bool AppendToFile(Handle file, const void* bytes, std::size_t count, std::string& reason);

// Makes sure that every block of the file's first `size` bytes is on the disk. A file with holes
// (made by truncate, a copy tool or a backup restore) would otherwise take its blocks at the
// first store into each hole, and on a full disk that store could not be reported, only crash.
bool AllocateWhole(Handle file, std::uint64_t size, std::string& reason);

// Whether `path` still names the open file and the file still holds at least `size` bytes: another
// program may rename, remove or cut short an image while it is served. False with what changed.
bool StillBacksPath(Handle file, const std::filesystem::path& path, std::uint64_t size, std::string& reason);

// Maps the first `size` bytes of the file for shared reading and writing, so that every store
// reaches the file. `mapping` receives the platform's mapping object where it has one.
//
// An access to the view after another program cut the file short does not end the program: the
// whole view turns into zeros not backed by the file, and the view counts as faulted from then
// on, so that the program can stop serving in order.
std::uint8_t* MapReadWrite(Handle file, std::size_t size, Handle& mapping, std::string& reason);

// Whether an access to the view met a file cut short. Cheap enough for every reply.
bool ViewFaulted(const std::uint8_t* view);
// How many views of the process faulted so far: 0 lets a caller skip asking each view.
std::uint32_t ViewFaults();

// Puts the view's bytes [offset, offset + count) on the disk and returns once they are there, as a
// sync at commit does: what the program acknowledges must outlive the machine losing power, and
// the system's cache keeps mapped stores for half a minute or more.
bool FlushView(std::uint8_t* view, std::size_t offset, std::size_t count, Handle file, std::string& reason);

void Unmap(std::uint8_t* view, std::size_t size, Handle mapping);

void CloseFile(Handle file);

// The folder of the running program, where the image files live by default.
std::filesystem::path ExecutableFolder();

}  // namespace kpx::native
