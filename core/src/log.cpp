/*
 * Provides process-wide logging. A filter of target=level directives and a list of sinks live in
 * one State guarded by a shared_mutex. emit tests the level against the directive whose target
 * prefix matches longest. It then builds a Record, copies the sink list under a shared lock and
 * calls each sink outside the lock. The stderr sink writes a line with a UTC timestamp, dimmed
 * with colour codes unless NO_COLOR is set. The daily file sink appends to a file named by UTC
 * date and reopens it when the date changes.
 */
#include "lumvex/core/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>


#include "lumvex/core/encoding.hpp"

namespace lumvex::log {
namespace {

struct Directive {
  std::string target;  // empty: the default
  int level;           // a Level, or -1 for "off"
};

struct State {
  std::shared_mutex mu;
  // The starting filter is the same as the spec "info".
  std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
  std::string spec = "info";
  std::vector<std::shared_ptr<Sink>> sinks;
};

State& state() {
  static State* s = new State();  // lives for the whole process, also during static destruction
  return *s;
}

std::optional<int> parse_level(std::string_view t) {
  std::string l(t);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return -1;
  if (l == "error") return static_cast<int>(Level::Error);
  if (l == "warn" || l == "warning") return static_cast<int>(Level::Warn);
  if (l == "info") return static_cast<int>(Level::Info);
  if (l == "debug") return static_cast<int>(Level::Debug);
  if (l == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

// Parses a comma-separated list. Example: "db=debug, net::http=off" gives {db,Debug} and
// {net::http,-1}, then a default {"",Error} is appended because no item lacked a target. An empty
// item is skipped, so " , " fails as "empty filter"; "=info" is rejected because its target is
// empty.
std::expected<std::vector<Directive>, std::string> parse_filter(std::string_view spec) {
  std::vector<Directive> parsed;
  std::size_t start = 0;
  while (start <= spec.size()) {
    auto comma = spec.find(',', start);
    std::string_view item = spec.substr(start, comma == std::string_view::npos ? spec.npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      auto eq = item.find('=');
      // A bare level such as "warn" sets the default directive with an empty target.
      std::string_view level_text = eq == std::string_view::npos ? item : item.substr(eq + 1);
      auto l = parse_level(level_text);
      if (!l || eq == 0) return std::unexpected(fmt::format("invalid filter directive `{}`", item));
      parsed.push_back({eq == std::string_view::npos ? std::string() : std::string(item.substr(0, eq)), *l});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parsed.empty()) return std::unexpected(std::string("empty filter"));
  if (std::none_of(parsed.begin(), parsed.end(), [](const Directive& d) { return d.target.empty(); }))
    parsed.push_back({"", static_cast<int>(Level::Error)});
  return parsed;
}

// A prefix only matches at a "::" boundary: "net" matches "net" and "net::http" but not "network".
// An empty prefix matches every target.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string quote_if_needed(std::string_view v) {
  bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return c != ' ' && c != '"' && c != '=' && static_cast<unsigned char>(c) >= 0x20;
  });
  if (plain) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

class StderrSink : public Sink {
 public:
  void write(const Record& r) override {
    const char* nc = std::getenv("NO_COLOR");
    bool color = !(nc && *nc);
    std::string ts = format_rfc3339_utc(r.time, 6);
    // The line is built before the lock is taken, so the lock covers only the write.
    std::string line = color ? "\x1b[2m" + ts + "\x1b[0m " : ts + " ";
    line += format_body(r);
    line += '\n';
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

class DailyFileSink : public Sink {
 public:
  DailyFileSink(std::string dir, std::string prefix, std::string suffix,
                std::function<std::chrono::system_clock::time_point()> now)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), now_(std::move(now)) {}

  void write(const Record& r) override {
    std::time_t tt = std::chrono::system_clock::to_time_t(r.time);
    std::tm tm{};
    char buf[32];
    // The timestamp inside each line is local time, while the file name follows the UTC date.
    std::string line = localtime_r(&tt, &tm) && std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm)
                           ? std::string(buf)
                           : std::string("<unknown time>");
    line += ' ';
    line += format_body(r, false);
    line += '\n';
    // The injected clock, when given, decides the file name in place of the record's own time.
    std::string name = daily_file_name(prefix_, suffix_, now_ ? now_() : r.time);
    std::lock_guard lk(mu_);
    // A failed fopen leaves file_ null, so that line is dropped and the next write tries to open
    // the file again.
    if (!file_ || name != current_) {
      if (file_) std::fclose(file_);
      current_ = name;
      std::string path = dir_ + "/" + name;
      file_ = std::fopen(path.c_str(), "ae");
    }
    if (file_) {
      std::fwrite(line.data(), 1, line.size(), file_);
      // Flushing every line means the file holds each record as soon as write returns.
      std::fflush(file_);
    }
  }
  ~DailyFileSink() override {
    if (file_) std::fclose(file_);
  }

 private:
  std::mutex mu_;
  std::string dir_, prefix_, suffix_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::string current_;
  std::FILE* file_ = nullptr;
};

}  // namespace

std::string_view level_text(Level l) noexcept {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Values outside the enum are labelled INFO.
  return "INFO";
}

// The original spec text is stored as given, not normalized, so current_filter returns it
// unchanged.
bool set_filter(std::string_view spec) {
  auto parsed = parse_filter(spec);
  if (!parsed) return false;
  auto& s = state();
  std::unique_lock lk(s.mu);
  s.directives = std::move(*parsed);
  s.spec = std::string(spec);
  return true;
}

// Validates a spec without touching the active filter.
std::expected<void, std::string> check_filter(std::string_view spec) {
  auto parsed = parse_filter(spec);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::string current_filter() {
  auto& s = state();
  std::shared_lock lk(s.mu);
  return s.spec;
}

// Picks the directive with the longest matching target; when two have the same length, the first
// one is kept. With no match at all, the call returns false.
bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lk(s.mu);
  const Directive* best = nullptr;
  for (const auto& d : s.directives)
    if (target_matches(target, d.target) && (!best || d.target.size() > best->target.size())) best = &d;
  return best && static_cast<int>(level) <= best->level;
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::unique_lock lk(s.mu);
  s.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& s = state();
  std::unique_lock lk(s.mu);
  std::erase(s.sinks, sink);
}

std::shared_ptr<Sink> make_stderr_sink() { return std::make_shared<StderrSink>(); }
std::shared_ptr<Sink> make_daily_file_sink(std::string dir, std::string prefix, std::string suffix,
                                           std::function<std::chrono::system_clock::time_point()> now) {
  return std::make_shared<DailyFileSink>(std::move(dir), std::move(prefix), std::move(suffix), std::move(now));
}

// Yields prefix.YYYY-MM-DD.suffix, using the first ten characters of the RFC 3339 form.
std::string daily_file_name(std::string_view prefix, std::string_view suffix, std::chrono::system_clock::time_point t) {
  // The UTC date: a new file starts at UTC midnight.
  std::string ts = format_rfc3339_utc(t, 0);
  return fmt::format("{}.{}.{}", prefix, ts.substr(0, 10), suffix);
}

// The level is right-aligned to width 5, so INFO prints as " INFO". Each field is appended as "
// name=value".
std::string format_body(const Record& r, bool with_target) {
  std::string out = with_target ? fmt::format("{:>5} {}: {}", level_text(r.level), r.target, r.message)
                                : fmt::format("{:>5} {}", level_text(r.level), r.message);
  for (const auto& f : r.fields) out += fmt::format(" {}={}", f.name, quote_if_needed(f.value));
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  // Disabled records return here, before any Record or string is built.
  if (!enabled(level, target)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(target), std::string(message), std::move(fields)};
  // Copying the list lets sinks write without the state lock held, so add_sink and remove_sink
  // never wait on a slow sink. A sink removed during this call can still receive this record.
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    auto& s = state();
    std::shared_lock lk(s.mu);
    sinks = s.sinks;
  }
  for (auto& sink : sinks) sink->write(r);
}

// Does the same as set_filter, except that it returns the parse error with an "Invalid filter: "
// prefix.
std::expected<void, std::string> reload_log_filter(std::string_view text) {
  auto parsed = parse_filter(text);
  if (!parsed) return std::unexpected("Invalid filter: " + parsed.error());
  auto& s = state();
  std::unique_lock lk(s.mu);
  s.directives = std::move(*parsed);
  s.spec = std::string(text);
  return {};
}

struct CaptureSink::Impl {
  mutable std::mutex mu;
  std::vector<Record> records;
};

CaptureSink::CaptureSink() : impl_(std::make_shared<Impl>()) {}

void CaptureSink::write(const Record& r) {
  std::lock_guard lk(impl_->mu);
  impl_->records.push_back(r);
}
std::vector<Record> CaptureSink::records() const {
  std::lock_guard lk(impl_->mu);
  return impl_->records;
}
// Searches record messages only; field values are not searched.
bool CaptureSink::contains(std::string_view part) const {
  std::lock_guard lk(impl_->mu);
  for (const auto& r : impl_->records)
    if (r.message.find(part) != std::string::npos) return true;
  return false;
}
void CaptureSink::clear() {
  std::lock_guard lk(impl_->mu);
  impl_->records.clear();
}

}  // namespace lumvex::log
