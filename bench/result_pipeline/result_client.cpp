// Load client for the result pipeline benchmarks: one keep-alive HTTP/1.1 connection to
// lumvexdb_server, driven line by line on stdin so a script can interleave its batches
// with the engines' own clients in the same run.
//
//   bench_result_client HOST:PORT LAUNCH_PATH
//
// Commands (one per line), each answered by one line on stdout:
//   connect FILE        POST /api/connect with FILE as the body ("connect -" for the demo)
//   queries FILE        POST /api/query once per line of FILE (one SQL text per line)
//   get N PATH          GET PATH N times
//   quit
// Answers: "ok ms=<wall> requests=<n> bytes=<body bytes> reconnects=<n>" or "error <why>".
// Every body is read in full; a status other than 200, or a query or page answer that is
// not a data envelope, is an error.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A number that fills the whole text, or nothing.
bool parse_number(std::string_view text, long long& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

class Client {
 public:
  Client(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}
  ~Client() { close_socket(); }

  int reconnects = 0;

  // One request; retries once on a fresh connection when the server had closed the old one
  // before answering (keep-alive ended by the peer).
  bool request(const std::string& method, const std::string& target, const std::string* body, Response& out,
               std::string& err) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) {
        if (!open_socket(err)) return false;
        if (used_) ++reconnects;
        used_ = true;
      }
      std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + ":" + port_ + "\r\n";
      std::string cookie = cookie_header();
      if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
      if (body) {
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
      }
      req += "\r\n";
      if (body) req += *body;
      // Only a connection that served earlier requests may have been closed idle.
      const bool reused = sent_on_this_ > 0;
      if (!send_all(req, err) || !read_response(out, err)) {
        close_socket();
        if (reused && attempt == 0 && out.status == 0) continue;
        return false;
      }
      ++sent_on_this_;
      for (auto& [k, v] : out.headers) {
        if (k == "set-cookie") remember_cookie(v);
        if (k == "connection" && lower(v) == "close") close_socket();
      }
      return true;
    }
    return false;
  }

 private:
  std::string host_, port_;
  int fd_ = -1;
  bool used_ = false;
  int sent_on_this_ = 0;
  std::string buffer_;
  std::map<std::string, std::string> cookies_;

  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    sent_on_this_ = 0;
  }

  bool open_socket(std::string& err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res); rc != 0) {
      err = std::string("resolve: ") + gai_strerror(rc);
      return false;
    }
    for (auto* p = res; p; p = p->ai_next) {
      int fd = ::socket(p->ai_family, p->ai_socktype, p->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        break;
      }
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (fd_ < 0) err = std::string("connect: ") + std::strerror(errno);
    return fd_ >= 0;
  }

  bool send_all(const std::string& data, std::string& err) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = std::string("send: ") + std::strerror(errno);
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool fill(std::string& err) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      err = n == 0 ? "connection closed by the server" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
  }

  bool read_line(std::string& line, std::string& err) {
    for (;;) {
      auto pos = buffer_.find("\r\n");
      if (pos != std::string::npos) {
        line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 2);
        return true;
      }
      if (!fill(err)) return false;
    }
  }

  bool read_exact(std::size_t n, std::string& into, std::string& err) {
    while (buffer_.size() < n) {
      if (!fill(err)) return false;
    }
    into.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
  }

  bool read_response(Response& out, std::string& err) {
    out = Response{};
    std::string line;
    if (!read_line(line, err)) return false;
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) {
      err = "bad status line: " + line;
      return false;
    }
    long long status = 0;
    if (!parse_number(std::string_view(line).substr(9, 3), status)) {
      err = "bad status line: " + line;
      return false;
    }
    out.status = static_cast<int>(status);
    long long length = -1;
    bool chunked = false;
    for (;;) {
      if (!read_line(line, err)) return false;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      if (name == "content-length" && !parse_number(value, length)) {
        err = "bad Content-Length: " + value;
        return false;
      }
      if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    if (chunked) {
      for (;;) {
        if (!read_line(line, err)) return false;
        long long size = 0;
        if (!parse_number(std::string_view(line).substr(0, line.find(';')), size, 16)) {
          err = "bad chunk size: " + line;
          return false;
        }
        if (size == 0) {
          do {
            if (!read_line(line, err)) return false;
          } while (!line.empty());
          return true;
        }
        if (!read_exact(static_cast<std::size_t>(size), out.body, err)) return false;
        if (!read_line(line, err)) return false;
      }
    }
    if (length < 0) {
      // Body to the end of the connection.
      std::string ignored;
      while (fill(ignored)) {
      }
      out.body = std::move(buffer_);
      close_socket();
      return true;
    }
    return read_exact(static_cast<std::size_t>(length), out.body, err);
  }

  void remember_cookie(const std::string& set_cookie) {
    auto end = set_cookie.find(';');
    std::string pair = set_cookie.substr(0, end);
    auto eq = pair.find('=');
    if (eq == std::string::npos) return;
    std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (value.empty()) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }

  std::string cookie_header() const {
    std::string out;
    for (auto& [k, v] : cookies_) {
      if (!out.empty()) out += "; ";
      out += k + "=" + v;
    }
    return out;
  }
};

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool is_data_envelope(const std::string& body) { return body.rfind("{\"data\":", 0) == 0; }

std::string snippet(const std::string& body) {
  std::string s = body.substr(0, 300);
  for (auto& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

struct Batch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::size_t requests = 0;
  std::size_t bytes = 0;
};

void report_ok(const Batch& b, const Client& c, int reconnects_before) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b.start).count();
  std::printf("ok ms=%.3f requests=%zu bytes=%zu reconnects=%d\n", ms, b.requests, b.bytes,
              c.reconnects - reconnects_before);
  std::fflush(stdout);
}

void report_error(const std::string& why) {
  std::printf("error %s\n", why.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT LAUNCH_PATH\n", argv[0]);
    return 2;
  }
  std::string addr = argv[1];
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "address must be HOST:PORT\n");
    return 2;
  }
  Client client(addr.substr(0, colon), addr.substr(colon + 1));
  std::string err;
  Response res;
  if (!client.request("GET", argv[2], nullptr, res, err) || res.status != 303) {
    std::fprintf(stderr, "launch failed: %s (status %d)\n", err.c_str(), res.status);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    const int reconnects_before = client.reconnects;
    if (cmd == "connect") {
      std::string file, body;
      words >> file;
      std::string target = "/api/connect";
      if (file == "-") {
        target = "/api/demo/connect";
        body = "{}";
      } else if (!read_file(file, body)) {
        report_error("cannot read " + file);
        continue;
      }
      Batch b;
      if (!client.request("POST", target, &body, res, err)) {
        report_error(err);
      } else if (res.status != 200) {
        report_error("status " + std::to_string(res.status) + ": " + snippet(res.body));
      } else {
        b.requests = 1;
        b.bytes = res.body.size();
        report_ok(b, client, reconnects_before);
      }
    } else if (cmd == "queries") {
      std::string file, text;
      words >> file;
      if (!read_file(file, text)) {
        report_error("cannot read " + file);
        continue;
      }
      std::vector<std::string> bodies;
      std::istringstream lines(text);
      for (std::string sql; std::getline(lines, sql);) {
        if (!sql.empty()) bodies.push_back("{\"sql\":" + json_string(sql) + "}");
      }
      Batch b;
      bool ok = true;
      for (auto& body : bodies) {
        if (!client.request("POST", "/api/query", &body, res, err)) {
          report_error(err);
          ok = false;
          break;
        }
        if (res.status != 200 || !is_data_envelope(res.body)) {
          report_error("status " + std::to_string(res.status) + ": " + snippet(res.body));
          ok = false;
          break;
        }
        ++b.requests;
        b.bytes += res.body.size();
      }
      if (ok) report_ok(b, client, reconnects_before);
    } else if (cmd == "get") {
      int n = 0;
      std::string path;
      words >> n >> path;
      Batch b;
      bool ok = true;
      for (int i = 0; i < n; ++i) {
        if (!client.request("GET", path, nullptr, res, err)) {
          report_error(err);
          ok = false;
          break;
        }
        if (res.status != 200 || !is_data_envelope(res.body)) {
          report_error("status " + std::to_string(res.status) + ": " + snippet(res.body));
          ok = false;
          break;
        }
        ++b.requests;
        b.bytes += res.body.size();
      }
      if (ok) report_ok(b, client, reconnects_before);
    } else {
      report_error("unknown command " + cmd);
    }
  }
  return 0;
}
