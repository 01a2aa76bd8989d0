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

std::optional<std::uint64_t> littleEndian64(std::string_view bytes, std::size_t at) {
  const auto low = littleEndian(bytes, at, 4);
  const auto high = littleEndian(bytes, at + 4, 4);
  if (!low || !high) return std::nullopt;
  return (std::uint64_t{*high} << 32) | *low;
}

// Whether [offset, offset + size) lies within the file.
bool within(std::string_view bytes, std::uint64_t offset, std::uint64_t size) {
  return offset <= bytes.size() && size <= bytes.size() - offset;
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

// A copy cut short (an interrupted transfer) still starts like a program;
// Windows refuses to load it. Every section's bytes must be in the file.
Status peWhole(std::string_view bytes, std::uint32_t header) {
  const Error cut("is a Windows executable cut short: its sections run past the end of the file");
  const auto sections = littleEndian(bytes, header + 6, 2);
  const auto optional_size = littleEndian(bytes, header + 20, 2);
  if (!sections || !optional_size) return Fail(cut);
  const std::uint64_t table = std::uint64_t{header} + 24 + *optional_size;
  if (!within(bytes, table, std::uint64_t{*sections} * 40)) return Fail(cut);
  for (std::uint32_t i = 0; i < *sections; ++i) {
    const std::size_t at = table + std::size_t{i} * 40;
    const auto raw_size = littleEndian(bytes, at + 16, 4);
    const auto raw_at = littleEndian(bytes, at + 20, 4);
    if (!raw_size || !raw_at || (*raw_size > 0 && !within(bytes, *raw_at, *raw_size))) {
      return Fail(cut);
    }
  }
  return {};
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
  return peWhole(bytes, *header);
}

// Every loaded segment, and the tables that describe the file, must be in
// the file: a copy cut short is refused here rather than by the loader.
Status elfWhole(std::string_view bytes, bool wide) {
  const Error cut("is a Linux executable cut short: its segments run past the end of the file");
  const auto word = [&](std::size_t at) -> std::optional<std::uint64_t> {
    if (wide) return littleEndian64(bytes, at);
    return littleEndian(bytes, at, 4);
  };
  const auto ph_at = word(wide ? 32 : 28);
  const auto sh_at = word(wide ? 40 : 32);
  const auto ph_size = littleEndian(bytes, wide ? 54 : 42, 2);
  const auto ph_count = littleEndian(bytes, wide ? 56 : 44, 2);
  const auto sh_size = littleEndian(bytes, wide ? 58 : 46, 2);
  const auto sh_count = littleEndian(bytes, wide ? 60 : 48, 2);
  if (!ph_at || !sh_at || !ph_size || !ph_count || !sh_size || !sh_count) return Fail(cut);
  if (!within(bytes, *ph_at, std::uint64_t{*ph_size} * *ph_count)) return Fail(cut);
  if (*sh_at != 0 && !within(bytes, *sh_at, std::uint64_t{*sh_size} * *sh_count)) {
    return Fail(cut);
  }
  constexpr std::uint32_t kLoad = 1;
  for (std::uint32_t i = 0; i < *ph_count; ++i) {
    const std::size_t at = *ph_at + std::size_t{i} * *ph_size;
    const auto type = littleEndian(bytes, at, 4);
    const auto offset = word(at + (wide ? 8 : 4));
    const auto file_size = word(at + (wide ? 32 : 16));
    if (!type || !offset || !file_size) return Fail(cut);
    if (*type == kLoad && !within(bytes, *offset, *file_size)) return Fail(cut);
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
  return elfWhole(bytes, wide);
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
