/*
 * Runs a small HTTP/1.1 server inside the test process and makes throwaway certificates for its
 * TLS mode. An acceptor thread takes connections and gives each one a worker thread, which parses
 * requests, records them, picks a reply and writes it, with the fault the reply asks for. The
 * script, handler, records, connection list and stop flags are shared between threads under one
 * mutex. Stopping follows a fixed order: raise the flags, wake blocked threads, join the acceptor,
 * join the workers, then release the connections. The certificate code at the end builds two
 * separate CAs, each with one server certificate.
 */
#include "fakes/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/http_client.hpp"

namespace qarn::fakes {

namespace {

// Folds only A to Z, so other bytes pass through unchanged and the result does not depend on the
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string standard_reason(int status) {
  // The range check comes before the narrowing cast: 65736 would otherwise wrap to 200 and get
  // that code's phrase.
  auto phrase = status >= 0 && status <= 0xffff ? http_reason_phrase(static_cast<std::uint16_t>(status)) : std::nullopt;
  return std::string(phrase.value_or("Unknown"));
}

}  // namespace

// A missing header gives nullopt, while a header sent with no value gives an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& kv : headers) out.push_back(kv.first);
  return out;
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
  return text(status, "application/json", std::move(body));
}
ScriptedReply ScriptedReply::html(int status, std::string body) {
  return text(status, "text/html; charset=utf-8", std::move(body));
}
ScriptedReply ScriptedReply::text(int status, std::string content_type, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}
// The body stays empty, so serve() announces Content-Length: 0 and the client knows the reply is
// over.
ScriptedReply ScriptedReply::redirect(int status, std::string location) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}
ScriptedReply ScriptedReply::faulty(Fault fault, int status, std::string body) {
  ScriptedReply r = json(status, std::move(body));
  r.fault = fault;
  return r;
}

// Owns the socket and the TLS session. Both conns_ and the worker hold a reference, so the
// descriptor stays open, and its number cannot be reused, while stop() may still call shutdown on
// it.
struct LoopbackServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // End of stream and errors both become -1, so callers only tell data from no more data.
  long read_some(char* buf, std::size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? static_cast<long>(r) : -1;
  }
  bool write_all(std::string_view data) {
    // One call may take only part of the data, so the loop drops what was written and goes on.
    // Empty data succeeds without a call.
    while (!data.empty()) {
      long w;
      if (ssl) {
        w = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      } else {
        // MSG_NOSIGNAL makes a write to a peer that has gone return an error; the default action
        // of SIGPIPE would end the test process.
        w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

// Each failure returns before the acceptor starts, leaving port_ at 0 and no thread to join.
LoopbackServer::LoopbackServer(std::optional<TlsFiles> tls) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      return;
    }
    // Set only once both files have loaded, and before any thread exists, so workers read these
    // two members without the lock.
    ssl_ctx_ = ctx;
    tls_ = true;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads the choice back in network
  // byte order.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // Workers create their sessions from ssl_ctx_, so they must be joined before the context is
  // freed.
  stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string LoopbackServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::localhost_url() const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

void LoopbackServer::script(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void LoopbackServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Returns a copy taken under the lock. A request is recorded before its reply is chosen, so a
// client that has its reply will find its request here.
std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts connections, not requests: two requests on one kept-open connection count once, and a
// failed TLS handshake still counts.
std::size_t LoopbackServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Set under the mutex that the stalled workers wait with, so none can check the flag and then
    // miss the notification.
    stopped_ = stopping_ = true;
    // Shutdown wakes a worker blocked in a read but keeps the descriptor valid until that worker
    // is done with it.
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  // On Linux this makes the blocked accept4 fail, which ends the acceptor's loop.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The acceptor adds no worker once it has seen the stop.
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because a worker may need mutex_ in
    // next_reply() before it can finish. A handler that is still running delays the join.
    workers.swap(workers_);
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::lock_guard lock(mutex_);
  // With the workers joined, these are the last references, so clearing the list frees the TLS
  // sessions and closes the sockets.
  conns_.clear();
}

void LoopbackServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Turns off Nagle's algorithm, so small replies are not held back waiting for an
    // acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    // The check and both insertions share one lock: either stop() finds this connection in conns_,
    // or this loop sees stopping_ and the Conn destructor closes the socket.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++accepted_;
    conns_.push_back(conn);
    // conns_ keeps its reference until stop(), so the end of the worker does not close the
    // descriptor; the explicit shutdown is what ends the connection for the peer.
    workers_.emplace_back([this, conn] {
      serve(conn);
      // The peer sees the close at once, whatever is left of the exchange.
      ::shutdown(conn->fd, SHUT_RDWR);
    });
  }
}

// Recording and taking from the script happen under one lock, so concurrent requests get replies
// in the order they were recorded. The handler is copied and called after the lock is released, so
// it may itself call script() or requests() without deadlock.
ScriptedReply LoopbackServer::next_reply(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    if (!script_.empty()) {
      ScriptedReply r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    handler = handler_;
  }
  if (handler) return handler(req);
  return ScriptedReply::json(404, R"({"error":"no scripted reply"})");
}

void LoopbackServer::serve(std::shared_ptr<Conn> conn) {
  if (tls_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) return;  // e.g. the client refused our certificate
  }
  // Lives across requests: bytes read beyond one request are the start of the next.
  std::string buf;
  char chunk[16384];
  for (;;) {
    // The head.
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      long n = conn->read_some(chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    std::string_view head(buf.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // The target is what lies between the first and last space. In "GET /a?b=1 HTTP/1.1" they are
    // at 3 and 10, giving six characters from 4, "/a?b=1". With fewer than two spaces the
    // connection is closed.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t content_length = 0;
    bool close_after = false;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      // The last header line has no CRLF of its own, as head ends before the blank line; pos then
      // passes the end and stops the loop.
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      pos = e + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (lower(name) == "content-length") content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      if (lower(name) == "connection" && lower(value) == "close") close_after = true;
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    // head points into buf, so everything needed was copied into req before this erase. The 4
    // covers the blank line's CRLF CRLF.
    buf.erase(0, head_end + 4);
    while (buf.size() < content_length) {
      long n = conn->read_some(chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(0, content_length);
    buf.erase(0, content_length);

    ScriptedReply reply = next_reply(req);
    if (reply.fault == Fault::close_without_reply) return;
    auto wait_for_stop = [&] {
      // The wait releases the mutex, and its predicate handles both spurious wakeups and a stop
      // that came first.
      std::unique_lock lock(mutex_);
      stop_cv_.wait(lock, [&] { return stopping_; });
    };
    if (reply.fault == Fault::stall_before_reply) {
      wait_for_stop();
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      (reply.reason.empty() ? standard_reason(reply.status) : reply.reason) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      // A scripted length replaces the computed one, so a test can announce a length that differs
      // from the body.
      if (lower(k) == "content-length") has_length = true;
      out += k + ": " + v + "\r\n";
    }
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    if (reply.fault == Fault::stall_after_head) {
      conn->write_all(out);
      wait_for_stop();
      return;
    }
    if (reply.fault == Fault::cut_body) {
      // The head still gives the full length: a 10-byte body is announced as 10 and 5 bytes are
      // sent. A one-byte body sends none.
      out += reply.body.substr(0, reply.body.size() / 2);
      conn->write_all(out);
      return;
    }
    out += reply.body;
    if (!conn->write_all(out) || close_after) return;
  }
}

// --- certificates ---

namespace {

// Both free functions accept null, so a pair that make_cert() filled only in part is released
// correctly.
struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates, from which "hash" and "keyid:always" compute their
  // values.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // Adds a copy at the end of the list, so ext is freed whether or not this succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `cn`; self-signed when issuer is null.
bool make_cert(KeyCert& out, const char* cn, const KeyCert* issuer, long serial) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  if (!out.key || !out.cert) return false;
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
  // Valid from an hour ago, which tolerates a small clock difference, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 7L * 24 * 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert : out.cert;
  EVP_PKEY* issuer_key = issuer ? issuer->key : out.key;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
  // Needs the public key set above, which it hashes. It is added to CAs too, since "keyid:always"
  // below fails when the issuer has no key identifier.
  bool ok = add_ext(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) {
    ok = ok && add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(out.cert, issuer_cert, NID_key_usage, "critical,digitalSignature") &&
         add_ext(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth") &&
         add_ext(out.cert, issuer_cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         add_ext(out.cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  } else {
    ok = ok && add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers all the fields and extensions set before it.
  return ok && X509_sign(out.cert, issuer_key, EVP_sha256()) > 0;
}

bool write_cert(const std::filesystem::path& p, X509* cert) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose runs first so the file is closed even after a failed write; it also reports errors from
  // flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

bool write_key(const std::filesystem::path& p, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) return false;
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::optional<TestPki> TestPki::create(const std::filesystem::path& dir) {
  KeyCert ca, server, other_ca, other_server;
  // Both server certificates carry the same names and differ in issuer, so a client that trusts
  // only ca.pem rejects the second for its issuer, not its host name. All four exist before the
  // first write, so a generation failure leaves no files; a later write failure may leave some.
  // The directory must already exist.
  if (!make_cert(ca, "qarn test CA", nullptr, 1) || !make_cert(server, "localhost", &ca, 2) ||
      !make_cert(other_ca, "untrusted test CA", nullptr, 3) || !make_cert(other_server, "localhost", &other_ca, 4)) {
    return std::nullopt;
  }
  TestPki pki;
  pki.ca_cert = dir / "ca.pem";
  pki.server = {dir / "server.pem", dir / "server.key"};
  pki.other_ca_cert = dir / "other-ca.pem";
  pki.untrusted_server = {dir / "untrusted.pem", dir / "untrusted.key"};
  if (!write_cert(pki.ca_cert, ca.cert) || !write_cert(pki.server.cert, server.cert) ||
      !write_key(pki.server.key, server.key) || !write_cert(pki.other_ca_cert, other_ca.cert) ||
      !write_cert(pki.untrusted_server.cert, other_server.cert) ||
      !write_key(pki.untrusted_server.key, other_server.key)) {
    return std::nullopt;
  }
  return pki;
}

}  // namespace qarn::fakes
