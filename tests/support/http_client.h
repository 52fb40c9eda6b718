#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serial/socket.h"

namespace kpx::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HttpHeaders headers;  // names in lower case
  std::string body;

  std::string Header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers) {
      if (name == lowerName) return value;
    }
    return {};
  }
};

// A blocking HTTP/1.1 client over one kept-alive connection, made again when the server closed
// it. Every wait is bounded only by a generous guard against a hang; Error says what went wrong.
// Raw requests and replies read one at a time let a test send what no ordinary client would.
class HttpClient {
 public:
  HttpClient(std::string host, int port) : hostName(std::move(host)), portNumber(port) {}
  ~HttpClient() { Close(); }
  HttpClient(HttpClient&& other) noexcept
      : hostName(std::move(other.hostName)),
        portNumber(other.portNumber),
        socket(std::exchange(other.socket, serial::kNoSocket)),
        buffered(std::move(other.buffered)),
        error(std::move(other.error)) {}
  HttpClient& operator=(HttpClient&&) = delete;

  // A request with the client's Host header (unless given) and, for a body, its length.
  std::optional<HttpReply> Send(const std::string& method, const std::string& path, const std::string& body,
                                const HttpHeaders& headers) {
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& [name, value] : headers) {
      request += name + ": " + value + "\r\n";
      hasHost = hasHost || Lower(name) == "host";
    }
    if (!hasHost) request += "Host: " + HostHeader() + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    // A kept-alive connection that the server has closed meanwhile fails at once: once more anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool fresh = socket == serial::kNoSocket;
      if (fresh && !Connect()) return std::nullopt;
      // A server that answers before it has read everything (a body too large) may close early.
      SendRaw(request);
      auto reply = ReadReply(method == "HEAD");
      if (reply || fresh) {
        if (!reply || Lower(reply->Header("connection")) == "close") Close();
        return reply;
      }
      Close();
    }
    return std::nullopt;
  }

  std::optional<HttpReply> Get(const std::string& path, const HttpHeaders& headers = {}) {
    return Send("GET", path, "", headers);
  }
  std::optional<HttpReply> Put(const std::string& path, const std::string& body, const std::string& type,
                               HttpHeaders headers = {}) {
    headers.emplace_back("Content-Type", type);
    return Send("PUT", path, body, headers);
  }
  std::optional<HttpReply> Post(const std::string& path, const std::string& body, const std::string& type,
                                HttpHeaders headers = {}) {
    headers.emplace_back("Content-Type", type);
    return Send("POST", path, body, headers);
  }
  std::optional<HttpReply> Delete(const std::string& path, const HttpHeaders& headers = {}) {
    return Send("DELETE", path, "", headers);
  }

  bool Connect() {
    Close();
    const serial::PortResult result =
        serial::ConnectTo(hostName, std::to_string(portNumber), std::chrono::seconds(10), socket);
    if (!result.Ok()) error = "cannot connect: " + result.text;
    return result.Ok();
  }

  void Close() {
    serial::CloseSocket(socket);
    buffered.clear();
  }

  // Sends all of `bytes`; false when the connection went first.
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent =
          serial::SendSome(socket, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      if (sent.status == serial::Transfer::Moved) {
        bytes.remove_prefix(sent.count);
      } else if (sent.status != serial::Transfer::WouldBlock || !Await(false)) {
        error = "the connection went while sending";
        return false;
      }
    }
    return true;
  }

  // The next reply on the connection: its length tells where it ends, or else the connection's
  // close. None when the connection ends before a whole one came.
  std::optional<HttpReply> ReadReply(bool toHead = false) {
    std::size_t headEnd;
    while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) {
        error = "the connection ended before a reply's head";
        return std::nullopt;
      }
    }
    HttpReply reply;
    const std::string head = buffered.substr(0, headEnd);
    buffered.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12) {
      error = "not a status line: " + statusLine;
      return std::nullopt;
    }
    reply.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
      reply.headers.emplace_back(Lower(line.substr(0, colon)),
                                 valueStart == std::string::npos ? "" : line.substr(valueStart));
    }
    if (toHead || reply.status == 100) return reply;
    const std::string length = reply.Header("content-length");
    if (length.empty()) {
      while (Receive()) {
      }
      reply.body = std::move(buffered);
      buffered.clear();
      return reply;
    }
    const std::size_t size = std::stoul(length);
    while (buffered.size() < size) {
      if (!Receive()) {
        error = "the connection ended inside a reply's body";
        return std::nullopt;
      }
    }
    reply.body = buffered.substr(0, size);
    buffered.erase(0, size);
    return reply;
  }

  // Reads on until `text` has come, all of it kept in `seen`; false when the connection ends first.
  bool ReadUntil(std::string_view text, std::string& seen) {
    for (;;) {
      if (buffered.find(text) != std::string::npos) {
        seen = buffered;
        return true;
      }
      if (!Receive()) {
        seen = buffered;
        return false;
      }
    }
  }

  // Whether the server closes the connection, whatever it sends before.
  bool EndsConnection() {
    while (Receive()) {
    }
    return error != kNoAnswer;
  }

  serial::SocketHandle Handle() const { return socket; }
  const std::string& Error() const { return error; }

 private:
  static std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
  }

  std::string HostHeader() const {
    const bool v6 = hostName.find(':') != std::string::npos && hostName.front() != '[';
    return (v6 ? "[" + hostName + "]" : hostName) + ":" + std::to_string(portNumber);
  }

  bool Await(bool read) {
    serial::SocketWatch watch{socket, read, !read};
    serial::WaitForSockets(&watch, 1, kGuard);
    return watch.readable || watch.writable;
  }

  // False once the connection has ended (error "closed" for an orderly end).
  bool Receive() {
    if (socket == serial::kNoSocket) return false;
    std::uint8_t chunk[16 * 1024];
    for (;;) {
      const auto received = serial::ReceiveSome(socket, chunk, sizeof chunk);
      if (received.status == serial::Transfer::Moved) {
        buffered.append(reinterpret_cast<const char*>(chunk), received.count);
        return true;
      }
      if (received.status != serial::Transfer::WouldBlock) {
        error = received.problem.code == 0 ? "closed" : "reset: " + received.problem.text;
        return false;
      }
      if (!Await(true)) {
        error = kNoAnswer;
        return false;
      }
    }
  }

  // Only against a hang: nothing in a passing test comes near it.
  static constexpr std::chrono::seconds kGuard{60};
  static constexpr const char* kNoAnswer = "no answer within the guard";

  std::string hostName;
  int portNumber;
  serial::SocketHandle socket = serial::kNoSocket;
  std::string buffered;
  std::string error;
};

}  // namespace kpx::test
