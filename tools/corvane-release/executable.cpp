#include "executable.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace corvane::release {

namespace {

std::optional<std::uint32_t> littleEndian(std::string_view bytes, std::size_t at,
                                          std::size_t size) {
  if (at > bytes.size() || bytes.size() - at < size) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// IMAGE_FILE_MACHINE_* of the PE header.
std::optional<std::uint32_t> peMachine(std::string_view arch) {
  if (arch == "amd64") return 0x8664;
  if (arch == "arm64") return 0xaa64;
  if (arch == "386") return 0x14c;
  return std::nullopt;
}

// EM_* of the ELF header, and whether the class is 64-bit.
struct ElfMachine {
  std::uint32_t machine;
  bool wide;
};
std::optional<ElfMachine> elfMachine(std::string_view arch) {
  if (arch == "amd64") return ElfMachine{62, true};
  if (arch == "arm64") return ElfMachine{183, true};
  if (arch == "386") return ElfMachine{3, false};
  if (arch == "arm") return ElfMachine{40, false};
  return std::nullopt;
}

Status checkPe(std::string_view bytes, std::string_view arch, std::uint32_t want) {
  constexpr std::uint32_t kExecutableImage = 0x0002;
  constexpr std::uint32_t kDll = 0x2000;
  const auto header = littleEndian(bytes, 0x3c, 4);
  const bool pe = bytes.starts_with("MZ") && header && *header <= bytes.size() &&
                  bytes.substr(*header, 4) == std::string_view("PE\0\0", 4);
  const auto machine = pe ? littleEndian(bytes, *header + 4, 2) : std::nullopt;
  const auto flags = pe ? littleEndian(bytes, *header + 22, 2) : std::nullopt;
  if (!machine || !flags) return Fail(Error("is not a Windows executable (PE)"));
  if ((*flags & kExecutableImage) == 0 || (*flags & kDll) != 0) {
    return Fail(Error("is a Windows library or object file, not a program"));
  }
  if (*machine != want) {
    return Fail(
        Error(fmt::format("is a Windows executable for machine {:#x}, not {}", *machine, arch)));
  }
  return {};
}

Status checkElf(std::string_view bytes, std::string_view arch, ElfMachine want) {
  constexpr std::uint32_t kExec = 2;
  constexpr std::uint32_t kDyn = 3;  // a position-independent program
  if (bytes.size() < 20 || !bytes.starts_with("\x7f"
                                              "ELF")) {
    return Fail(Error("is not a Linux executable (ELF)"));
  }
  // Class (1: 32-bit, 2: 64-bit) and data (1: little-endian) of e_ident.
  const bool wide = bytes[4] == 2;
  const auto type = littleEndian(bytes, 16, 2);
  const auto machine = littleEndian(bytes, 18, 2);
  if (bytes[5] != 1 || (bytes[4] != 1 && !wide) || (*type != kExec && *type != kDyn)) {
    return Fail(Error("is an ELF file but not a little-endian program"));
  }
  if (*machine != want.machine || wide != want.wide) {
    return Fail(Error(fmt::format("is an ELF file for machine {} ({}-bit), not {}", *machine,
                                  wide ? 64 : 32, arch)));
  }
  return {};
}

}  // namespace

Status CheckExecutableFormat(std::string_view bytes, std::string_view os, std::string_view arch) {
  if (os == "windows") {
    if (const auto machine = peMachine(arch)) return checkPe(bytes, arch, *machine);
  } else if (os == "linux") {
    if (const auto machine = elfMachine(arch)) return checkElf(bytes, arch, *machine);
  }
  return Fail(Error(fmt::format("cannot check a {}/{} file", os, arch)));
}

}  // namespace corvane::release
