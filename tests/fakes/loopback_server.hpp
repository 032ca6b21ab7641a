#pragma once
// Loopback HTTP and HTTPS servers for tests. They speak HTTP/1.1 over raw
// sockets (OpenSSL for TLS), record every request byte for byte (method,
// target, headers in their order, body) and answer from a script that can
// also inject faults: a body cut short, a stalled reply, a closed connection.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qarn::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;  // in the order they arrived
  std::string body;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Names of the headers, in order.
  std::vector<std::string> header_names() const;
};

enum class Fault {
  none,
  close_without_reply,  // read the request, close the connection
  cut_body,             // announce the whole body, send half, close
  stall_before_reply,   // send nothing until the server stops
  stall_after_head,     // send the head, then nothing until the server stops
};

struct ScriptedReply {
  int status = 200;
  std::string reason;  // empty: the standard phrase ("Unknown" for an odd code)
  HeaderList headers;  // Content-Length is added unless given here
  std::string body;
  Fault fault = Fault::none;

  static ScriptedReply json(int status, std::string body);
  static ScriptedReply html(int status, std::string body);
  static ScriptedReply text(int status, std::string content_type, std::string body);
  static ScriptedReply redirect(int status, std::string location);
  static ScriptedReply faulty(Fault fault, int status = 200, std::string body = {});
};

struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class LoopbackServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at a free port; serves HTTPS with the given
  // certificate when one is given. A server that cannot listen has port 0.
  explicit LoopbackServer(std::optional<TlsFiles> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https).
  std::string base_url() const;
  // The same with the host "localhost": another origin for redirect tests.
  std::string localhost_url() const;

  // Replies are taken in order; once the script is empty the handler
  // answers, and without a handler every request gets 404.
  void script(ScriptedReply reply);
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  // Wakes stalled replies and closes every connection; idempotent.
  void stop();

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);
  ScriptedReply next_reply(const RecordedRequest& req);

  bool tls_ = false;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::deque<ScriptedReply> script_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> workers_;
};

// A throwaway PKI made at test time: a CA and a server certificate it signed
// for localhost, 127.0.0.1 and ::1, plus a second, untrusted CA with a server
// certificate of its own.
struct TestPki {
  std::filesystem::path ca_cert;
  TlsFiles server;
  std::filesystem::path other_ca_cert;
  TlsFiles untrusted_server;

  // Writes the PEM files into dir; nothing on failure.
  static std::optional<TestPki> create(const std::filesystem::path& dir);
};

}  // namespace qarn::fakes
