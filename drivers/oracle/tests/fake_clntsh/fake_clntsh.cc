// A stand-in for the Oracle client library: the same entry points, answering from a JSON
// script named by LUMVEX_FAKE_CLNTSH_SCRIPT and writing a call log to LUMVEX_FAKE_CLNTSH_LOG.
//
// Script: {"connect": {"error": {"code": 1017, "message": "..."}},
//          "statements": [{"sql": "...", "type": "select"|"insert"|"update"|"delete"|"plsql"|"ddl",
//                          "columns": [{"name": "A", "type": "NUMBER", "precision": 10, "scale": 2, "size": 22}],
//                          "rows": [["1.5", null]], "repeat": 1, "row_count": 3,
//                          "error": {"code": 942, "message": "ORA-00942: ..."}, "block": true,
//                          "prefix": true}]}
// With "prefix" an entry answers every text that starts with its "sql"; the first match wins.
// Binary columns (RAW, BLOB) take their values as hex text. A value {"fill": "x", "length": n}
// is n copies of the character.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lumvex/core/json/reader.hpp"
#include "oci/oci_abi.hpp"

#ifndef FAKE_VERSION_MAJOR
#define FAKE_VERSION_MAJOR 19
#endif

namespace oci = lumvex::oracle::oci;
using lumvex::JsonValue;

namespace {

// A scripted result column; unspecified columns default to character type with size 4000 and no
// precision or scale.
struct Column {
  std::string name;
  ub2 type = oci::kSqltChr;
  ub2 size = 4000;
  sb2 precision = 0;
  sb1 scale = 0;
};
// One scripted statement: matched by text, it supplies the statement type, column descriptions,
// rows, affected-row count or an error, and may block until broken.
struct Entry {
  std::string sql;
  ub2 stmt_type = 0;
  std::vector<Column> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Fetch returns the rows list this many times over.
  std::size_t repeat = 1;
  ub4 row_count = 0;
  // Non-zero makes execute fail with this code and message.
  sb4 error_code = 0;
  std::string error_message;
  bool block = false;
  bool prefix = false;
};
struct Script {
  // Non-zero makes every server attach fail with this code and message.
  sb4 connect_code = 0;
  std::string connect_message;
  std::vector<Entry> entries;
};

// Serialises appends to the call log so lines from concurrent threads are not mixed.
std::mutex g_mutex;
std::shared_ptr<const Script> g_script;

// Opens, appends and closes per line, so the log is complete on disk after every call; with no log
// path set nothing is written.
void log_line(const std::string& line) {
  const char* path = std::getenv("LUMVEX_FAKE_CLNTSH_LOG");
  if (!path || !*path) return;
  std::lock_guard lock(g_mutex);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Unknown type names fall back to the character type.
ub2 type_code(const std::string& t) {
  if (t == "NUMBER" || t == "FLOAT") return oci::kSqltNum;
  if (t == "CHAR") return oci::kSqltAfc;
  if (t == "DATE") return oci::kSqltDat;
  if (t == "CLOB") return oci::kSqltClob;
  if (t == "BLOB") return oci::kSqltBlob;
  if (t == "RAW") return oci::kSqltBin;
  if (t == "BINARY_DOUBLE") return oci::kSqltIbdouble;
  if (t == "BINARY_FLOAT") return oci::kSqltIbfloat;
  if (t == "TIMESTAMP") return oci::kSqltTimestamp;
  return oci::kSqltChr;
}

// Unknown or missing type names fall back to DDL.
ub2 stmt_code(const std::string& t) {
  if (t == "select") return oci::kStmtSelect;
  if (t == "insert") return oci::kStmtInsert;
  if (t == "update") return oci::kStmtUpdate;
  if (t == "delete") return oci::kStmtDelete;
  if (t == "merge") return oci::kStmtMerge;
  if (t == "plsql") return oci::kStmtBegin;
  return 5;  // DDL
}

// Parses the JSON number text as a base-10 integer, so a fractional value keeps its integer part;
// a missing or non-number value yields the default.
long num(const JsonValue* v, long dflt) { return v && v->is_number() ? std::strtol(v->number().c_str(), nullptr, 10) : dflt; }
std::string str(const JsonValue* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// Reads and parses the script named by the environment; with no path or unparsable JSON the script
// is empty, so connects succeed and only ALTER SESSION statements prepare.
std::shared_ptr<const Script> load_script() {
  auto s = std::make_shared<Script>();
  const char* path = std::getenv("LUMVEX_FAKE_CLNTSH_SCRIPT");
  if (!path || !*path) return s;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = lumvex::parse_json(ss.str());
  if (!doc) return s;
  if (const JsonValue* c = doc->find("connect")) {
    if (const JsonValue* e = c->find("error")) {
      s->connect_code = static_cast<sb4>(num(e->find("code"), 0));
      s->connect_message = str(e->find("message"));
    }
  }
  if (const JsonValue* list = doc->find("statements"); list && list->is_array()) {
    for (const JsonValue& st : list->as_array()) {
      Entry e;
      e.sql = str(st.find("sql"));
      e.stmt_type = stmt_code(str(st.find("type")));
      if (const JsonValue* cols = st.find("columns"); cols && cols->is_array())
        for (const JsonValue& c : cols->as_array())
          e.columns.push_back(Column{str(c.find("name")), type_code(str(c.find("type"))),
                                     static_cast<ub2>(num(c.find("size"), 4000)),
                                     static_cast<sb2>(num(c.find("precision"), 0)),
                                     static_cast<sb1>(num(c.find("scale"), 0))});
      if (const JsonValue* rows = st.find("rows"); rows && rows->is_array())
        for (const JsonValue& r : rows->as_array()) {
          std::vector<std::optional<std::string>> row;
          // Nulls become absent values, a fill object becomes length copies of its first
          // character, strings and numbers keep their text, and booleans become "1" or "0".
          for (const JsonValue& v : r.as_array()) {
            if (v.is_null()) row.emplace_back();
            else if (v.is_object()) row.emplace_back(std::string(std::size_t(num(v.find("length"), 0)), str(v.find("fill")).c_str()[0]));
            else if (v.is_string()) row.emplace_back(v.as_string());
            else if (v.is_number()) row.emplace_back(v.number());
            else row.emplace_back(v.is_bool() && v.as_bool() ? "1" : "0");
          }
          e.rows.push_back(std::move(row));
        }
      e.repeat = static_cast<std::size_t>(num(st.find("repeat"), 1));
      e.row_count = static_cast<ub4>(num(st.find("row_count"), 0));
      if (const JsonValue* err = st.find("error")) {
        e.error_code = static_cast<sb4>(num(err->find("code"), 0));
        e.error_message = str(err->find("message"));
      }
      e.block = st.find("block") && st.find("block")->is_bool() && st.find("block")->as_bool();
      e.prefix = st.find("prefix") && st.find("prefix")->is_bool() && st.find("prefix")->as_bool();
      s->entries.push_back(std::move(e));
    }
  }
  return s;
}

// Every handle starts with its type tag, so handles can be freed and checked by type.
struct Handle {
  ub4 type;
};
struct Env : Handle {
  std::shared_ptr<const Script> script;
};
struct Err : Handle {
  sb4 code = 0;
  std::string message;
};
struct Server : Handle {
  Env* env = nullptr;
  std::string dblink;
};
struct Session : Handle {
  std::string user;
  std::string password;
};
// m, cv and broken let a blocked execute on this context wait until OCIBreak releases it.
struct Svc : Handle {
  Env* env = nullptr;
  Server* server = nullptr;
  Session* session = nullptr;
  bool begun = false;
  std::mutex m;
  std::condition_variable cv;
  bool broken = false;
};
// Points into the loaded script's column list rather than a copy.
struct Param : Handle {
  const Column* col = nullptr;
};
// Caller-owned output locations registered for one select-list position.
struct Define {
  void* buf = nullptr;
  sb8 size = 0;
  sb2* ind = nullptr;
  ub4* rlen = nullptr;
  ub2* rcode = nullptr;
};
struct Stmt : Handle {
  Svc* svc = nullptr;
  std::string sql;
  const Entry* entry = nullptr;
  Entry ddl;  // for statements the script does not name but the session setup sends
  std::vector<Define> defines;
  // Index of the next row in the repeated row sequence; also reported as the fetched row count.
  std::size_t next = 0;
  ub4 row_count = 0;
};

// Stores code and message on the error handle for OCIErrorGet and returns an error status; without
// an error handle it can only report an invalid handle.
sword fail(OCIError* e, sb4 code, std::string message) {
  auto* err = reinterpret_cast<Err*>(e);
  if (!err) return oci::kInvalidHandle;
  err->code = code;
  err->message = std::move(message);
  return oci::kError;
}

bool binary(ub2 t) { return t == oci::kSqltBin || t == oci::kSqltBlob; }

// Converts each pair of hex digits to one byte; a trailing odd digit is ignored.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// One line per load, so a test can count how often the library was loaded.
__attribute__((constructor)) void on_load() { log_line("loaded"); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) sword OCIEnvNlsCreate(OCIEnv** envp, ub4, void*, void* (*)(void*, size_t),
                                                             void* (*)(void*, void*, size_t), void (*)(void*, void*),
                                                             size_t, void**, ub2 charset, ub2) {
  // The script is loaded afresh for each environment, so every environment sees the file as it was
  // when created.
  auto* env = new Env{{oci::kHtypeEnv}, load_script()};
  *envp = reinterpret_cast<OCIEnv*>(env);
  log_line("OCIEnvNlsCreate charset=" + std::to_string(charset));
  return oci::kSuccess;
}

// Only error, server, session and service-context handles are made here; statements come from
// OCIStmtPrepare2 and parameters from OCIParamGet.
__attribute__((visibility("default"))) sword OCIHandleAlloc(const void* parent, void** out, ub4 type, size_t, void**) {
  auto* env = static_cast<Env*>(const_cast<void*>(parent));
  switch (type) {
    case oci::kHtypeError: *out = new Err{{type}}; break;
    case oci::kHtypeServer: *out = new Server{{type}, env, {}}; break;
    case oci::kHtypeSession: *out = new Session{{type}, {}, {}}; break;
    case oci::kHtypeSvcCtx: {
      auto* s = new Svc;
      s->type = type;
      s->env = env;
      *out = s;
      break;
    }
    default: return oci::kInvalidHandle;
  }
  return oci::kSuccess;
}

// Only the five allocatable handle types are freed; others are rejected and not logged.
__attribute__((visibility("default"))) sword OCIHandleFree(void* h, ub4 type) {
  if (!h) return oci::kInvalidHandle;
  switch (type) {
    case oci::kHtypeEnv: delete static_cast<Env*>(h); break;
    case oci::kHtypeError: delete static_cast<Err*>(h); break;
    case oci::kHtypeServer: delete static_cast<Server*>(h); break;
    case oci::kHtypeSession: delete static_cast<Session*>(h); break;
    case oci::kHtypeSvcCtx: delete static_cast<Svc*>(h); break;
    default: return oci::kInvalidHandle;
  }
  log_line("OCIHandleFree " + std::to_string(type));
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIErrorGet(void* h, ub4, OraText*, sb4* code, OraText* buf, ub4 size, ub4) {
  auto* e = static_cast<Err*>(h);
  if (!e) return oci::kInvalidHandle;
  *code = e->code;
  // snprintf cuts the message to the caller's buffer size and always terminates it.
  std::snprintf(reinterpret_cast<char*>(buf), size, "%s", e->message.c_str());
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIServerAttach(OCIServer* srv, OCIError* err, const OraText* link, sb4 len, ub4) {
  auto* s = reinterpret_cast<Server*>(srv);
  // The connect string is logged verbatim so a test can see which address the driver chose.
  s->dblink.assign(reinterpret_cast<const char*>(link), static_cast<std::size_t>(len));
  log_line("OCIServerAttach " + s->dblink);
  if (s->env->script->connect_code != 0)
    return fail(err, s->env->script->connect_code, s->env->script->connect_message);
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIServerDetach(OCIServer*, OCIError*, ub4) {
  log_line("OCIServerDetach");
  return oci::kSuccess;
}

// Marks the context as having a session; prepares fail with ORA-03114 until this has run.
__attribute__((visibility("default"))) sword OCISessionBegin(OCISvcCtx* svc, OCIError*, OCISession* ses, ub4, ub4) {
  auto* s = reinterpret_cast<Svc*>(svc);
  auto* u = reinterpret_cast<Session*>(ses);
  s->session = u;
  s->begun = true;
  log_line("OCISessionBegin user=" + u->user);
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCISessionEnd(OCISvcCtx* svc, OCIError*, OCISession*, ub4) {
  reinterpret_cast<Svc*>(svc)->begun = false;
  log_line("OCISessionEnd");
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIAttrSet(void* h, ub4 htype, void* value, ub4 size, ub4 attr, OCIError* err) {
  // The server is linked here, while the session link is accepted without effect because
  // OCISessionBegin records it.
  if (htype == oci::kHtypeSvcCtx && attr == oci::kAttrServer) {
    static_cast<Svc*>(h)->server = static_cast<Server*>(value);
    return oci::kSuccess;
  }
  if (htype == oci::kHtypeSvcCtx && attr == oci::kAttrSession) return oci::kSuccess;
  if (htype == oci::kHtypeSession && attr == oci::kAttrUsername) {
    static_cast<Session*>(h)->user.assign(static_cast<const char*>(value), size);
    return oci::kSuccess;
  }
  if (htype == oci::kHtypeSession && attr == oci::kAttrPassword) {
    static_cast<Session*>(h)->password.assign(static_cast<const char*>(value), size);
    // Where the caller kept it, so a test can tell its own string from a copy.
    char at[32];
    // Logs the address of the caller's buffer, not its contents.
    std::snprintf(at, sizeof at, "%p", value);
    log_line(std::string("OCIAttrSet password at ") + at);
    return oci::kSuccess;
  }
  return fail(err, 24315, "ORA-24315: illegal attribute type");
}

__attribute__((visibility("default"))) sword OCIAttrGet(const void* h, ub4 htype, void* out, ub4* size, ub4 attr, OCIError* err) {
  if (htype == oci::kHtypeStmt) {
    auto* s = static_cast<const Stmt*>(h);
    const Entry* e = s->entry;
    // Parameter count is the scripted column count; row count is the execute's affected rows,
    // later replaced by the fetched row count.
    if (attr == oci::kAttrStmtType) *static_cast<ub2*>(out) = e->stmt_type;
    else if (attr == oci::kAttrParamCount) *static_cast<ub4*>(out) = static_cast<ub4>(e->columns.size());
    else if (attr == oci::kAttrRowCount) *static_cast<ub4*>(out) = s->row_count;
    else return fail(err, 24315, "ORA-24315: illegal attribute type");
    return oci::kSuccess;
  }
  if (htype == oci::kDtypeParam) {
    const Column* c = static_cast<const Param*>(h)->col;
    switch (attr) {
      case oci::kAttrDataType: *static_cast<ub2*>(out) = c->type; break;
      case oci::kAttrDataSize: *static_cast<ub2*>(out) = c->size; break;
      case oci::kAttrPrecision: *static_cast<sb2*>(out) = c->precision; break;
      case oci::kAttrScale: *static_cast<sb1*>(out) = c->scale; break;
      // Returns a pointer into the script's own column name together with its length, with no
      // terminator guaranteed.
      case oci::kAttrName:
        *static_cast<const OraText**>(out) = reinterpret_cast<const OraText*>(c->name.data());
        *size = static_cast<ub4>(c->name.size());
        break;
      default: return fail(err, 24315, "ORA-24315: illegal attribute type");
    }
    return oci::kSuccess;
  }
  return fail(err, 24315, "ORA-24315: illegal attribute type");
}

__attribute__((visibility("default"))) sword OCIStmtPrepare2(OCISvcCtx* svc, OCIStmt** out, OCIError* err, const OraText* text, ub4 len,
                                                             const OraText*, ub4, ub4, ub4) {
  auto* sv = reinterpret_cast<Svc*>(svc);
  if (!sv || !sv->begun) return fail(err, 3114, "ORA-03114: not connected to ORACLE");
  auto* s = new Stmt;
  s->type = oci::kHtypeStmt;
  s->svc = sv;
  s->sql.assign(reinterpret_cast<const char*>(text), len);
  // The !s->entry test keeps the first matching entry; a prefix entry matches any text starting
  // with its sql.
  for (const Entry& e : sv->env->script->entries)
    if (!s->entry && (e.sql == s->sql || (e.prefix && s->sql.rfind(e.sql, 0) == 0))) s->entry = &e;
  if (!s->entry) {
    // Unscripted ALTER SESSION statements are accepted as DDL with no rows, using the statement's
    // own entry; any other unknown text is freed and fails with ORA-00900.
    if (s->sql.rfind("ALTER SESSION", 0) != 0) {
      log_line("OCIStmtPrepare2 unknown " + s->sql);
      delete s;
      return fail(err, 900, "ORA-00900: invalid SQL statement");
    }
    s->ddl.stmt_type = 5;
    s->entry = &s->ddl;
  }
  log_line("OCIStmtPrepare2 " + s->sql);
  *out = reinterpret_cast<OCIStmt*>(s);
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIStmtRelease(OCIStmt* stmt, OCIError*, const OraText*, ub4, ub4) {
  delete reinterpret_cast<Stmt*>(stmt);
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIStmtExecute(OCISvcCtx*, OCIStmt* stmt, OCIError* err, ub4, ub4, const OCISnapshot*,
                                                            OCISnapshot*, ub4) {
  auto* s = reinterpret_cast<Stmt*>(stmt);
  const Entry& e = *s->entry;
  log_line("OCIStmtExecute " + s->sql);
  // A blocking entry waits until OCIBreak sets broken on the same service context, clears the flag
  // so the next blocking execute waits again, and reports a cancel.
  if (e.block) {
    std::unique_lock lock(s->svc->m);
    s->svc->cv.wait(lock, [&] { return s->svc->broken; });
    s->svc->broken = false;
    return fail(err, 1013, "ORA-01013: user requested cancel of current operation");
  }
  if (e.error_code) return fail(err, e.error_code, e.error_message);
  s->row_count = e.row_count;
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIStmtFetch2(OCIStmt* stmt, OCIError* err, ub4, ub2, sb4, ub4) {
  auto* s = reinterpret_cast<Stmt*>(stmt);
  bool truncated = false;
  const Entry& e = *s->entry;
  // Example: two rows repeated three times give 6 fetches; the fifth fetch (next 4) returns row 4
  // % 2 = 0. No rows gives 0, so the first fetch reports no data.
  const std::size_t total = e.rows.size() * e.repeat;
  if (s->next >= total) return oci::kNoData;
  const auto& row = e.rows[s->next % e.rows.size()];
  ++s->next;
  // Only positions the caller defined and the script describes are filled; missing row cells count
  // as null.
  for (std::size_t i = 0; i < s->defines.size() && i < e.columns.size(); ++i) {
    Define& d = s->defines[i];
    const std::optional<std::string>& v = i < row.size() ? row[i] : std::nullopt;
    if (!v) {
      *d.ind = -1;
      continue;
    }
    std::string data = binary(e.columns[i].type) ? unhex(*v) : *v;
    // Example: a 10-byte value into a 4-byte buffer copies 4 bytes, sets length 4, then indicator
    // 10 and return code 1406 below.
    std::size_t n = std::min<std::size_t>(data.size(), static_cast<std::size_t>(d.size));
    std::memcpy(d.buf, data.data(), n);
    *d.ind = 0;
    if (d.rcode) *d.rcode = 0;
    if (d.rlen) *d.rlen = static_cast<ub4>(n);
    if (n < data.size()) {
      // As the library does: the value cut to the buffer, its length in the indicator (-2 when
      // that does not fit), return code 1406, and a warning for the whole fetch.
      *d.ind = data.size() <= 32767 ? static_cast<sb2>(data.size()) : sb2(-2);
      if (d.rcode) *d.rcode = 1406;
      truncated = true;
    }
  }
  s->row_count = static_cast<ub4>(s->next);
  // The whole fetch still succeeds with info, and the truncation error is left on the error
  // handle.
  if (truncated) {
    fail(err, 1406, "ORA-01406: fetched column value was truncated");
    return oci::kSuccessWithInfo;
  }
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIDefineByPos2(OCIStmt* stmt, OCIDefine** out, OCIError*, ub4 pos, void* buf, sb8 size,
                                                             ub2, void* ind, ub4* rlen, ub2* rcode, ub4) {
  auto* s = reinterpret_cast<Stmt*>(stmt);
  // Positions are 1-based; the list grows to hold the highest position defined so far.
  if (s->defines.size() < pos) s->defines.resize(pos);
  s->defines[pos - 1] = Define{buf, size, static_cast<sb2*>(ind), rlen, rcode};
  *out = reinterpret_cast<OCIDefine*>(&s->defines[pos - 1]);
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIBindByPos2(OCIStmt*, OCIBind** out, OCIError*, ub4 pos, void* value, sb8 size, ub2,
                                                           void* ind, ub4*, ub2*, ub4, ub4*, ub4) {
  // Logs each bound value as raw bytes of the given size, or NULL when the indicator is -1; no
  // bind handle is returned.
  bool null = ind && *static_cast<sb2*>(ind) == -1;
  log_line("OCIBindByPos2 " + std::to_string(pos) + "=" +
           (null ? std::string("NULL") : std::string(static_cast<const char*>(value), static_cast<std::size_t>(size))));
  *out = nullptr;
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIParamGet(const void* h, ub4, OCIError* err, void** out, ub4 pos) {
  auto* s = static_cast<const Stmt*>(h);
  // Positions run from 1 to the column count; each call allocates a descriptor that
  // OCIDescriptorFree deletes.
  if (pos == 0 || pos > s->entry->columns.size()) return fail(err, 24334, "ORA-24334: no descriptor for this position");
  *out = new Param{{oci::kDtypeParam}, &s->entry->columns[pos - 1]};
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCIDescriptorFree(void* d, ub4) {
  delete static_cast<Param*>(d);
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCITransCommit(OCISvcCtx*, OCIError*, ub4) {
  log_line("OCITransCommit");
  return oci::kSuccess;
}

__attribute__((visibility("default"))) sword OCITransRollback(OCISvcCtx*, OCIError*, ub4) {
  log_line("OCITransRollback");
  return oci::kSuccess;
}

#ifndef FAKE_NO_BREAK
// Built only without FAKE_NO_BREAK. Sets the flag under the context's lock before notifying, so a
// blocked execute cannot miss the wake-up.
__attribute__((visibility("default"))) sword OCIBreak(void* h, OCIError*) {
  auto* s = static_cast<Svc*>(h);
  {
    std::lock_guard lock(s->m);
    s->broken = true;
  }
  s->cv.notify_all();
  log_line("OCIBreak");
  return oci::kSuccess;
}
#endif

__attribute__((visibility("default"))) sword OCIReset(void*, OCIError*) {
  log_line("OCIReset");
  return oci::kSuccess;
}

// The major version comes from FAKE_VERSION_MAJOR (19 unless the build sets it); the other parts
// are fixed.
__attribute__((visibility("default"))) void OCIClientVersion(sword* major, sword* minor, sword* update, sword* patch, sword* port) {
  *major = FAKE_VERSION_MAJOR;
  *minor = 3;
  *update = 0;
  *patch = 0;
  *port = 0;
}

}  // extern "C"
