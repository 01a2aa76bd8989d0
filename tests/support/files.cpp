// The parts of the test support that every system builds: temporary
// directories, whole text files and free loopback ports. Paths are UTF-8
// with forward slashes, as the agent's own path helpers give them.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

// UTF-8 text as a path, whatever the system's narrow code page.
fs::path U8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Only the Windows branch of TempDir calls this, and the attribute keeps other builds from warning
// about it. The generic form uses forward slashes, which matches the "/" that TempDir puts before
// a name.
[[maybe_unused]] std::string FromPath(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate = base / ("corvane-test-" + std::to_string(random()));
    std::error_code ec;
    // create_directory returns true only when it made the directory itself. A name already taken
    // gives false, and the loop draws another, so two TempDirs never share one.
    if (fs::create_directory(candidate, ec)) path_ = FromPath(candidate);
  }
  if (path_.empty()) throw std::runtime_error("no temporary directory could be made");
#else
  // mkdtemp replaces the six X's in place, so it needs a writable string that ends in them.
  // Afterwards `pattern` holds the real name.
  std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw for file system errors. An exception leaving a
  // destructor would end the test program.
  fs::remove_all(U8(path_), ec);
}

#ifdef _WIN32
int FreeLoopbackPort() {
  // A static local is initialised once, even with several threads, so Winsock is started on the
  // first call and later calls reuse the result.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::closesocket(s);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}
#else
int FreeLoopbackPort() {
  // SOCK_CLOEXEC keeps a child that another thread starts at this moment from inheriting the
  // socket and holding the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still zero, which asks bind to choose one, and getsockname writes the
  // choice back into `addr`. The socket is closed before the result is checked, so the throw leaks
  // nothing.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}
#endif

void WriteTextFile(const std::string& path, const std::string& text) {
  const fs::path target = U8(path);
  // Missing parent folders are made first, so a test can name a nested file directly.
  fs::create_directories(target.parent_path());
  // Binary mode keeps the bytes as given; text mode on Windows would turn each \n into \r\n.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, not as an error. An empty result
// therefore does not prove that the file exists.
std::string ReadTextFile(const std::string& path) {
  std::ifstream in(U8(path), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(U8(dir))) {
    // The match is on the beginning of the name, so a name such as "status.json.tmp" is skipped as
    // well.
    if (entry.path().filename().string().starts_with("status.json")) continue;
    // The keys are full paths in sorted order, so two snapshots of the same directory can be
    // compared directly.
    if (entry.is_regular_file()) files[entry.path().string()] = ReadTextFile(entry.path().string());
  }
  return files;
}

#ifdef _WIN32
void SetModifiedTime(const std::string& path, std::chrono::system_clock::time_point when) {
  // FILETIME counts 100 ns steps from 1601-01-01.
  constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;
  // The time since 1970 is converted to 100 ns steps and then moved to the 1601 epoch. One second
  // after the Unix epoch is 10000000 steps, which gives 116444736010000000.
  const auto steps =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
          when.time_since_epoch())
          .count() +
      kUnixEpochAsFileTime;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(steps & 0xFFFFFFFF);
  time.dwHighDateTime = static_cast<DWORD>(steps >> 32);
  // The backup flag is what lets CreateFileW open a folder. Full sharing allows dating a file that
  // another process has open on the same terms.
  HANDLE file = CreateFileW(U8(path).c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  // The two null arguments leave the creation and access times as they are. The outcome is kept so
  // that the handle is closed before a throw.
  const bool set = SetFileTime(file, nullptr, nullptr, &time) != 0;
  CloseHandle(file);
  if (!set) throw std::runtime_error("cannot date " + path);
}
#else
void SetModifiedTime(const std::string& path, std::chrono::system_clock::time_point when) {
  // The file clock may count from another epoch than the system clock, so the time is converted
  // and not just recast.
  fs::last_write_time(U8(path), fs::file_time_type::clock::from_sys(when));
}
#endif

}  // namespace corvane::testing
