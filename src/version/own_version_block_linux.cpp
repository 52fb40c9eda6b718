/*
 * Finds the running executable through /proc/self/exe and returns the raw bytes of its
 * ".kpx_version" ELF section, which CFwResourceVer then parses. ReadSection reads the ELF header,
 * then the whole section header table, then the section-name string table, and compares each
 * section's name with the wanted one. Every read goes through ReadAt, which fails unless the full
 * requested size arrives. A failure at any step gives std::nullopt, which the caller treats as a
 * program without a version block.
 */
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "version/resource_ver.h"

namespace kpx::version {
namespace {

constexpr const char* kSectionName = ".kpx_version";
// Upper bound on the section's size. The name table may be up to sixteen times this before the
// file is refused.
constexpr std::size_t kLargestBlock = 65'536;

// A short read counts as failure, so a file cut off mid-header or mid-section is refused instead
// of being parsed from a partly filled buffer.
bool ReadAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The bytes of the named section of a 64-bit ELF file; every offset and size is checked
// against the file before it is used.
std::optional<std::vector<std::uint8_t>> ReadSection(int fd, const char* wanted) {
  Elf64_Ehdr header{};
  // Only a 64-bit ELF whose section headers have the expected size is accepted. e_shstrndx must
  // index an existing header, which also refuses a file with no section headers (e_shnum 0).
  if (!ReadAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return std::nullopt;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_size > kLargestBlock * 16) return std::nullopt;
  // The buffer is one byte longer than the table, and that byte stays '\0'. strcmp on the last
  // name therefore stops inside the buffer even if the table has no final terminator.
  std::vector<char> nameTable(names.sh_size + 1, '\0');
  if (!ReadAt(fd, nameTable.data(), names.sh_size, names.sh_offset)) return std::nullopt;
  for (const Elf64_Shdr& section : sections) {
    // sh_name is an offset into the name table; a section whose offset lies past the table's end
    // is skipped.
    if (section.sh_name >= names.sh_size || std::strcmp(nameTable.data() + section.sh_name, wanted) != 0) continue;
    // The first section with the wanted name decides the result. If it is NOBITS (no bytes in the
    // file), empty, or larger than kLargestBlock, the result is nullopt and no later section is
    // tried.
    if (section.sh_type == SHT_NOBITS || section.sh_size == 0 || section.sh_size > kLargestBlock) return std::nullopt;
    std::vector<std::uint8_t> bytes(section.sh_size);
    if (!ReadAt(fd, bytes.data(), bytes.size(), section.sh_offset)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadOwnVersionBlock(std::string& moduleFileName) {
  char path[4096];
  // readlink adds no terminator, so the name is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::nullopt;
  moduleFileName.assign(path, static_cast<std::size_t>(length));
  const int fd = ::open(moduleFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The descriptor is closed whether or not the section was found.
  auto block = ReadSection(fd, kSectionName);
  ::close(fd);
  return block;
}

}  // namespace kpx::version
