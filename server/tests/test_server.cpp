/*
 * Test harness. TestServer runs a server on two threads of its own I/O context with a fake sdk and
 * a manual clock, and blocks until the server is bound. Client is a blocking Beast HTTP/1.1 client
 * with a context of its own. streamed_handler and streamed_body build a streaming answer and its
 * expected bytes, and run_program runs a program and collects its output. Teardown order matters:
 * the server is shut down, blocking jobs get time to finish while the context still runs, and only
 * then is the context stopped.
 */
#include "test_server.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace lumvex::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

LocalServerConfig TestServer::plain_config() {
  LocalServerConfig c;
  c.host = "127.0.0.1";
  c.port = 0;
  c.standalone = false;
  c.background_tasks = false;
  // A short grace keeps each test's teardown brief.
  c.serve.shutdown_grace = std::chrono::milliseconds(300);
  return c;
}

LocalServerConfig TestServer::page_answer_config(std::string_view page, std::string own) {
  auto c = plain_config();
  // 8u << 20 is 8 MiB (8,388,608 bytes) and 1u << 20 is 1 MiB.
  c.serve.memory_budget = 8u << 20;
  c.serve.unauthenticated_memory_budget = 1u << 20;
  // page is captured as a view, so its bytes must outlive the server; own is moved in and copied
  // into each response.
  c.handlers["health_handler"] = [page, own = std::move(own)](HttpRequest&, AppState) -> Task<HttpResponse> {
    HttpResponse r;
    r.fixed_body = page;
    r.body = own;
    co_return r;
  };
  return c;
}

// 2 is a concurrency hint matching the two threads started below.
TestServer::TestServer(LocalServerConfig config) : ioc_(2) {
  // Without a supplied sdk the default fake is used. A supplied FakeSdk replaces it, so sdk()
  // returns the object the server actually uses. A supplied sdk of another type leaves sdk()
  // pointing at the unused default.
  if (!config.sdk) config.sdk = sdk_;
  if (auto fake = std::dynamic_pointer_cast<FakeSdk>(config.sdk)) sdk_ = fake;
  // Only a missing clock is filled in; clock() returns the default clock either way.
  if (!config.clock) config.clock = clock_;
  // The work guard exists before the threads start, so run() does not return at once for lack of
  // work.
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(ioc_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  // Blocks on the future until start_local_server reports, so the port is bound when the
  // constructor returns.
  auto started = asio::co_spawn(ioc_, start_local_server(std::move(config)), asio::use_future).get();
  if (!started) throw std::runtime_error("server did not start: " + started.error().message);
  handle_ = std::move(*started);
  work_ = work;
}

// Repeated calls do nothing because of stopped_; the reaper task is aborted only after the server
// task has finished.
void TestServer::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  handle_.shutdown.send();
  handle_.server_task.wait();
  handle_.reaper_task.abort();
}

TestServer::~TestServer() {
  shutdown();
  // Releasing the guard lets run() return once no work remains.
  work_.reset();
  // Running jobs first get the chance to deliver their answers.
  wait_for_blocking_jobs(std::chrono::seconds(10));
  ioc_.stop();
  for (auto& t : threads_) t.join();
  wait_for_blocking_jobs_or_abort();
}

void wait_for_blocking_jobs_or_abort() {
  if (wait_for_blocking_jobs(std::chrono::seconds(10))) return;
  std::fprintf(stderr, "blocking jobs still running 10 s after the test's I/O context stopped\n");
  std::abort();
}

// Names are compared case-insensitively and the first matching header wins; nullopt if none
// matches.
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

struct Client::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  // Kept across send calls on the kept-alive connection, so bytes read past one answer remain for
  // the next.
  beast::flat_buffer buffer;
  std::uint16_t port;
};

Client::Client(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  // Connects synchronously; a failed connect throws from the constructor.
  impl_->stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}
Client::~Client() = default;
tcp::socket& Client::socket() { return impl_->stream.socket(); }

namespace {
// A send that yields false means the reader is gone, so production stops, and produced counts only
// accepted pieces. Piece i is filled with 'a' + i % 26, so piece 26 repeats 'a'.
Task<void> produce_pieces(BodyStreamWriter out, std::size_t pieces, bool finish,
                          std::shared_ptr<std::atomic<std::size_t>> produced) {
  for (std::size_t i = 0; i < pieces; ++i) {
    auto sending = out.send(BodyPiece{std::string(kBodyPieceBytes, static_cast<char>('a' + i % 26)), false});
    if (!co_await std::move(sending)) co_return;
    *produced += kBodyPieceBytes;
  }
  // Returning here drops the writer without the final empty piece, which leaves the stream cut
  // short.
  if (!finish) co_return;
  auto ending = out.send(BodyPiece{std::string(), true});
  co_await std::move(ending);
}
}  // namespace

Handler streamed_handler(std::size_t pieces, bool finish, std::shared_ptr<std::atomic<std::size_t>> produced) {
  return [pieces, finish, produced](HttpRequest&, AppState) -> Task<HttpResponse> {
    auto [out, in] = make_body_stream();
    auto ex = co_await asio::this_coro::executor;
    // Detached on the handler's executor, so production runs alongside the writing of the
    // response.
    asio::co_spawn(ex, produce_pieces(std::move(out), pieces, finish, produced), asio::detached);
    HttpResponse r = text_response(200, "head;");
    r.body_stream = std::move(in);
    co_return r;
  };
}

std::string streamed_body(std::size_t pieces) {
  std::string s = "head;";
  for (std::size_t i = 0; i < pieces; ++i) s.append(kBodyPieceBytes, static_cast<char>('a' + i % 26));
  return s;
}

Reply Client::send(Request req) {
  http::request<http::string_body> msg{http::string_to_verb(req.method), req.target, 11};
  // An unknown verb string is kept as the raw method, so tests can send methods Beast has no name
  // for.
  if (msg.method() == http::verb::unknown) msg.method_string(req.method);
  bool host = false;
  for (const auto& [k, v] : req.headers) {
    if (beast::iequals(k, "host")) host = true;
    msg.insert(k, v);
  }
  // Host is added only when the request did not supply one in any letter case.
  if (!host) msg.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port));
  msg.body() = req.body;
  // A GET without a body gets no Content-Length header; POST and PUT always get one, even for an
  // empty body.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") msg.prepare_payload();
  impl_->stream.expires_after(std::chrono::seconds(20));
  http::write(impl_->stream, msg);
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default body limit so large answers are read whole.
  parser.body_limit(boost::none);
  // A HEAD answer announces a length but carries no body; skip keeps the parser from waiting for
  // one.
  if (req.method == "HEAD") parser.skip(true);
  http::read(impl_->stream, impl_->buffer, parser);
  Reply r;
  auto& res = parser.get();
  r.status = res.result_int();
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = res.body();
  return r;
}

void Client::write_raw(std::string_view bytes) { asio::write(impl_->stream.socket(), asio::buffer(bytes)); }

std::string Client::read_until_closed() {
  std::string out;
  std::array<char, 4096> buf{};
  impl_->stream.expires_after(std::chrono::seconds(20));
  while (true) {
    beast::error_code ec;
    // The loop ends at the first error, including end of stream when the peer closes.
    auto n = impl_->stream.socket().read_some(asio::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec) break;
  }
  return out;
}

Reply send(std::uint16_t port, Request req) {
  // Opens a fresh connection for each call.
  Client c(port);
  return c.send(std::move(req));
}

Reply get(std::uint16_t port, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  return send(port, Request{"GET", std::move(target), std::move(headers), {}});
}

RunResult run_program(const std::vector<std::string>& argv) {
  int pipefd[2];
  // A failed pipe returns the default result: status -1 and no output.
  if (pipe(pipefd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH for argv[0]; 127 marks an exec that failed.
    execvp(args[0], args.data());
    _exit(127);
  }
  // Closing the parent's write end lets read reach end-of-file once the child exits.
  close(pipefd[1]);
  RunResult r;
  std::array<char, 4096> buf{};
  ssize_t n;
  while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) r.out.append(buf.data(), static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace lumvex::server::testing
