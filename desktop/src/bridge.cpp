#include "lumvex/desktop/bridge.hpp"

#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"

namespace lumvex::desktop {
namespace {

std::string text_member(const JsonValue& args, std::string_view name) {
  const JsonValue* v = args.find(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

DialogRequest dialog_request(const JsonValue& args) {
  DialogRequest r;
  r.title = text_member(args, "title");
  r.default_name = text_member(args, "default_name");
  if (const JsonValue* f = args.find("filters"); f && f->is_array()) {
    for (const auto& item : f->as_array()) {
      DialogFilter df;
      df.name = text_member(item, "name");
      if (const JsonValue* ex = item.find("extensions"); ex && ex->is_array())
        for (const auto& e : ex->as_array())
          if (e.is_string()) df.extensions.push_back(e.as_string());
      r.filters.push_back(std::move(df));
    }
  }
  return r;
}

std::string json_text_or_null(const std::optional<std::string>& s) {
  return s ? write_json(JsonValue::string(*s)) : std::string("null");
}

}  // namespace

std::string page_origin(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || !u->has_authority()) return {};
  std::string origin = std::string(u->scheme()) + "://" + std::string(u->encoded_host());
  if (u->has_port()) origin += ":" + std::string(u->port());
  return origin;
}

bool same_origin(std::string_view uri, std::string_view origin) {
  return !origin.empty() && page_origin(uri) == origin;
}

std::expected<std::string, std::string> ShellBridge::handle(std::string_view request_json) {
  auto doc = parse_json(request_json);
  if (!doc || !doc->is_object()) return std::unexpected(std::string("malformed shell request"));
  std::string op = text_member(*doc, "op");
  static const JsonValue kEmpty = JsonValue::object();
  const JsonValue* args_p = doc->find("args");
  const JsonValue& args = args_p && args_p->is_object() ? *args_p : kEmpty;

  if (op == "webview_ready") {
    if (p_.page_ready) p_.page_ready();
    return std::string("null");
  }
  if (op == "save_dialog" || op == "open_dialog") {
    bool save = op == "save_dialog";
    auto& dialog = save ? p_.save_dialog : p_.open_dialog;
    if (!dialog) return std::unexpected(std::string("file dialogs are not available"));
    auto path = dialog(dialog_request(args));
    if (path) {
      std::lock_guard lk(mu_);
      (save ? writable_ : readable_).insert(*path);
    }
    return json_text_or_null(path);
  }
  if (op == "write_text_file") {
    std::string path = text_member(args, "path");
    {
      std::lock_guard lk(mu_);
      if (!writable_.contains(path)) return std::unexpected(std::string("path was not chosen in the save dialog"));
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string contents = text_member(args, "contents");
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) return std::unexpected("could not write " + path);
    return std::string("null");
  }
  if (op == "read_text_file") {
    std::string path = text_member(args, "path");
    {
      std::lock_guard lk(mu_);
      if (!readable_.contains(path)) return std::unexpected(std::string("path was not chosen in the open dialog"));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("could not read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return write_json(JsonValue::string(ss.str()));
  }
  return std::unexpected("unknown shell operation: " + op);
}

}  // namespace lumvex::desktop
