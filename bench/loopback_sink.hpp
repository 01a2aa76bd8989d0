// The receiving end of the drain benchmark: one loopback connection on a
// thread of its own. As a WebSocket peer it answers the upgrade, parses every
// frame (header, unmasking, reassembly of fragmented messages), answers the
// hello with ready and times the calls from the ready to the client's close
// frame. As a plain peer it only counts bytes until the writer closes.
//
// Benchmark code: the peer is trusted, so a malformed stream just ends it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Steady = std::chrono::steady_clock;

inline void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

inline std::string AcceptKey(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  const auto at = request.find(field);
  const auto end = request.find("\r\n", at);
  std::string key = request.substr(at + field.size(), end - at - field.size());
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char out[64] = {};
  ::EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return reinterpret_cast<char*>(out);
}

// What arrived: whole messages after reassembly, and the frames they took.
struct Received {
  std::int64_t wire_bytes = 0;
  std::int64_t text = 0;
  std::int64_t binary = 0;
  std::int64_t payload_bytes = 0;  // of the messages after the hello
  std::int64_t frames = 0;
  Steady::time_point start;  // ready written (WebSocket) or accepted (plain)
  Steady::time_point end;    // close frame (WebSocket) or last byte (plain)
  double seconds() const { return std::chrono::duration<double>(end - start).count(); }
};

// Parses a client's frames as they come, in pieces of any size.
class FrameReader {
 public:
  enum class Event { kNone, kMessage, kClose };

  // Consumes bytes up to the end of a message or of a close frame and says
  // which, so that the caller can answer; `used` is what it took.
  Event Feed(const unsigned char* p, std::size_t n, std::size_t& used) {
    used = 0;
    while (used < n) {
      if (left_ == 0 && !in_payload_) {
        header_.push_back(p[used++]);
        if (!headerComplete()) continue;
        if (left_ == 0 && frameDone()) return event_;
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - used));
      appendUnmasked(p + used, take);
      used += take;
      left_ -= take;
      if (left_ == 0 && frameDone()) return event_;
    }
    return Event::kNone;
  }
  int opcode() const { return opcode_; }
  std::size_t message_size() const { return message_.size(); }
  std::int64_t frames() const { return frames_; }

 private:
  bool headerComplete() {
    if (header_.size() < 2) return false;
    const unsigned len7 = header_[1] & 0x7f;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t need = 2 + ext + ((header_[1] & 0x80) != 0 ? 4 : 0);
    if (header_.size() < need) return false;
    std::uint64_t len = len7;
    if (ext > 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = len << 8 | header_[2 + i];
    }
    std::memset(key_, 0, 4);
    if ((header_[1] & 0x80) != 0) std::memcpy(key_, &header_[2 + ext], 4);
    frame_opcode_ = header_[0] & 0x0f;
    fin_ = (header_[0] & 0x80) != 0;
    if (frame_opcode_ == 0x8 || frame_opcode_ == 0x9 || frame_opcode_ == 0xa) {
      control_ = true;
    } else {
      control_ = false;
      if (frame_opcode_ != 0) opcode_ = frame_opcode_;
    }
    if (!control_ && frame_opcode_ != 0) message_.clear();
    phase_ = 0;
    left_ = len;
    in_payload_ = len > 0;
    header_.clear();
    ++frames_;
    return true;
  }

  // The mask repeats every 4 bytes; eight at a time, as a receiver would.
  void appendUnmasked(const unsigned char* p, std::size_t n) {
    if (control_) return;  // control payloads are not kept
    const std::size_t at = message_.size();
    message_.resize(at + n);
    unsigned char* out = message_.data() + at;
    unsigned char key8[8];
    for (int i = 0; i < 8; ++i) key8[i] = key_[(phase_ + i) % 4];
    std::uint64_t k;
    std::memcpy(&k, key8, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= k;
      std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) out[i] = p[i] ^ key8[i % 8];
    phase_ = (phase_ + n) % 4;
  }

  bool frameDone() {
    in_payload_ = false;
    if (control_) {
      event_ = frame_opcode_ == 0x8 ? Event::kClose : Event::kNone;
      return event_ != Event::kNone;
    }
    event_ = fin_ ? Event::kMessage : Event::kNone;
    return fin_;
  }

  std::vector<unsigned char> header_;
  std::vector<unsigned char> message_;
  unsigned char key_[4] = {};
  std::size_t phase_ = 0;
  std::uint64_t left_ = 0;
  bool in_payload_ = false;
  bool fin_ = false;
  bool control_ = false;
  int frame_opcode_ = 0;
  int opcode_ = 0;
  std::int64_t frames_ = 0;
  Event event_ = Event::kNone;
};

class Sink {
 public:
  enum class Kind { kPlain, kWebSocket };

  explicit Sink(Kind kind) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, kind] { kind == Kind::kPlain ? countPlain() : readWebSocket(); });
  }
  ~Sink() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Waits until the peer is done.
  Received Finish() {
    thread_.join();
    return got_;
  }

 private:
  void countPlain() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    got_.start = Steady::now();
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      got_.wire_bytes += n;
      got_.end = Steady::now();
    }
    ::close(fd);
  }

  void readWebSocket() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    std::vector<unsigned char> buf(1 << 20);
    std::string request;
    while (!request.contains("\r\n\r\n")) {
      const ssize_t n = ::read(fd, buf.data(), 4096);
      if (n <= 0) break;
      request.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(request) + "\r\n\r\n";
    WriteAll(fd, reply.data(), reply.size());
    parseFrames(fd, buf);
    // The close is answered, then the client drops the connection.
    const char close_reply[] = {'\x88', '\x02', '\x03', '\xe8'};
    WriteAll(fd, close_reply, sizeof close_reply);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }

  void parseFrames(int fd, std::vector<unsigned char>& buf) {
    FrameReader reader;
    bool hello = true;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      got_.wire_bytes += n;
      for (std::size_t at = 0, used = 0; at < static_cast<std::size_t>(n); at += used) {
        const auto event = reader.Feed(buf.data() + at, static_cast<std::size_t>(n) - at, used);
        if (event == FrameReader::Event::kClose) {
          got_.end = Steady::now();
          got_.frames = reader.frames();
          return;
        }
        if (event != FrameReader::Event::kMessage) continue;
        if (hello) {
          hello = false;
          const std::string ready = R"({"type":"ready"})";
          std::string frame = {'\x81', static_cast<char>(ready.size())};
          frame += ready;
          WriteAll(fd, frame.data(), frame.size());
          got_.start = Steady::now();
          continue;
        }
        (reader.opcode() == 1 ? got_.text : got_.binary) += 1;
        got_.payload_bytes += static_cast<std::int64_t>(reader.message_size());
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  Received got_;
};

}  // namespace bench
