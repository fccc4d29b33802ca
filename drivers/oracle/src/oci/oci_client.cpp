#include "lumvex/oracle/oci_client.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "lumvex/core/log.hpp"
#include "oci/oci_abi.hpp"

namespace lumvex::oracle {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOciClientLog = "lumvexdb_driver_oracle::oci";
constexpr int kMinMajorVersion = 11;
constexpr std::size_t kTextBuffer = 32768;
constexpr std::size_t kLobBuffer = 16u << 20;  // LOB columns read through one buffer per column
constexpr ub2 kTruncated = 1406;                // the column return code of a value cut to its buffer

OracleClientError dpi_error(std::string message) {
  OracleClientError e;
  e.kind = OracleClientError::Kind::Dpi;
  e.message = message;
  e.full_text = "DPI Error: " + message;
  return e;
}

OracleClientError missing_client(std::string_view what, std::string detail) {
  log::emit(log::Level::Debug, kOciClientLog, "Oracle client library failed to load",
            {{"what", std::string(what)}, {"error", detail}});
  return dpi_error(fmt::format("DPI-1047: Cannot load the Oracle Client library: {}", detail));
}

}  // namespace

class OciLibrary {
 public:
  ~OciLibrary() = default;  // loaded with RTLD_NODELETE: its code stays for late threads
  void* handle = nullptr;
  oci::EnvNlsCreateFn env_nls_create = nullptr;
  oci::HandleAllocFn handle_alloc = nullptr;
  oci::HandleFreeFn handle_free = nullptr;
  oci::ErrorGetFn error_get = nullptr;
  oci::ServerAttachFn server_attach = nullptr;
  oci::ServerDetachFn server_detach = nullptr;
  oci::SessionBeginFn session_begin = nullptr;
  oci::SessionEndFn session_end = nullptr;
  oci::AttrSetFn attr_set = nullptr;
  oci::AttrGetFn attr_get = nullptr;
  oci::StmtPrepare2Fn stmt_prepare2 = nullptr;
  oci::StmtReleaseFn stmt_release = nullptr;
  oci::StmtExecuteFn stmt_execute = nullptr;
  oci::StmtFetch2Fn stmt_fetch2 = nullptr;
  oci::DefineByPos2Fn define_by_pos2 = nullptr;
  oci::BindByPos2Fn bind_by_pos2 = nullptr;
  oci::ParamGetFn param_get = nullptr;
  oci::DescriptorFreeFn descriptor_free = nullptr;
  oci::TransCommitFn trans_commit = nullptr;
  oci::TransRollbackFn trans_rollback = nullptr;
  oci::BreakFn break_fn = nullptr;
  oci::ResetFn reset = nullptr;
  oci::ClientVersionFn client_version = nullptr;
};

OciResult<std::shared_ptr<OciLibrary>> load_oci_library(const fs::path& folder) {
  const fs::path file = folder / "libclntsh.so";
  if (!file.is_absolute()) return std::unexpected(missing_client("file", file.string() + " is not an absolute path"));
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    const char* err = ::dlerror();
    return std::unexpected(missing_client("file", err ? err : file.string()));
  }
  auto lib = std::make_shared<OciLibrary>();
  lib->handle = h;
  std::optional<OracleClientError> failed;
  auto bind = [&](auto& slot, const char* name) {
    if (failed) return;
    void* p = ::dlsym(h, name);
    if (!p) {
      failed = missing_client("symbol", fmt::format("{} has no {}", file.string(), name));
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
  };
  bind(lib->env_nls_create, "OCIEnvNlsCreate");
  bind(lib->handle_alloc, "OCIHandleAlloc");
  bind(lib->handle_free, "OCIHandleFree");
  bind(lib->error_get, "OCIErrorGet");
  bind(lib->server_attach, "OCIServerAttach");
  bind(lib->server_detach, "OCIServerDetach");
  bind(lib->session_begin, "OCISessionBegin");
  bind(lib->session_end, "OCISessionEnd");
  bind(lib->attr_set, "OCIAttrSet");
  bind(lib->attr_get, "OCIAttrGet");
  bind(lib->stmt_prepare2, "OCIStmtPrepare2");
  bind(lib->stmt_release, "OCIStmtRelease");
  bind(lib->stmt_execute, "OCIStmtExecute");
  bind(lib->stmt_fetch2, "OCIStmtFetch2");
  bind(lib->define_by_pos2, "OCIDefineByPos2");
  bind(lib->bind_by_pos2, "OCIBindByPos2");
  bind(lib->param_get, "OCIParamGet");
  bind(lib->descriptor_free, "OCIDescriptorFree");
  bind(lib->trans_commit, "OCITransCommit");
  bind(lib->trans_rollback, "OCITransRollback");
  bind(lib->break_fn, "OCIBreak");
  bind(lib->reset, "OCIReset");
  bind(lib->client_version, "OCIClientVersion");
  if (failed) return std::unexpected(*failed);
  sword major = 0, minor = 0, update = 0, patch = 0, port = 0;
  lib->client_version(&major, &minor, &update, &patch, &port);
  if (major < kMinMajorVersion)
    return std::unexpected(missing_client(
        "version", fmt::format("{} is version {}.{}; {} or later is needed", file.string(), major, minor,
                               kMinMajorVersion)));
  return lib;
}

OracleCell OracleCell::text(std::string s) {
  OracleCell c;
  c.kind_ = Kind::Text;
  c.text_ = std::move(s);
  return c;
}
OracleCell OracleCell::bytes(Bytes b) {
  OracleCell c;
  c.kind_ = Kind::Bytes;
  c.bytes_ = std::move(b);
  return c;
}
std::optional<std::string_view> OracleCell::as_text() const {
  if (kind_ != Kind::Text) return std::nullopt;
  return text_;
}
std::optional<std::int64_t> OracleCell::as_i64() const {
  if (kind_ != Kind::Text) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}
std::optional<std::int32_t> OracleCell::as_i32() const {
  auto v = as_i64();
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}
std::optional<double> OracleCell::as_f64() const {
  if (kind_ != Kind::Text || text_.empty()) return std::nullopt;
  // Oracle writes 0.5 as ".5" and -0.5 as "-.5"; from_chars takes both.
  double v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}
std::optional<Bytes> OracleCell::as_bytes() const {
  if (kind_ == Kind::Bytes) return bytes_;
  if (kind_ == Kind::Text) return Bytes(text_.begin(), text_.end());
  return std::nullopt;
}

struct OciClient::Impl {
  std::shared_ptr<OciLibrary> lib;
  OCIEnv* env = nullptr;
  OCIError* err = nullptr;
  OCIError* break_err = nullptr;  // error handles are per thread of use
  OCIServer* srv = nullptr;
  OCISvcCtx* svc = nullptr;
  OCISession* session = nullptr;
  bool attached = false;
  bool begun = false;
  mutable std::mutex handles;  // guards svc against close while another thread breaks

  OracleClientError error_from(OCIError* e, sword status) {
    OracleClientError out;
    if (status == oci::kInvalidHandle || !e) {
      out.kind = OracleClientError::Kind::Dpi;
      out.message = "DPI-1002: invalid OCI handle";
      out.full_text = "DPI Error: " + out.message;
      return out;
    }
    sb4 code = 0;
    OraText buf[3072] = {};
    lib->error_get(e, 1, nullptr, &code, buf, sizeof buf, oci::kHtypeError);
    std::string msg(reinterpret_cast<const char*>(buf));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    out.kind = OracleClientError::Kind::Oci;
    out.ora_code = code;
    out.message = msg;
    out.full_text = "OCI Error: " + msg;
    return out;
  }
  OciResult<void> check(sword status) {
    if (status == oci::kSuccess || status == oci::kSuccessWithInfo) return {};
    OracleClientError e = error_from(err, status);
    // A broken call leaves the connection needing a reset before its next call.
    if (e.ora_code == 1013 && svc) lib->reset(svc, err);
    return std::unexpected(std::move(e));
  }
  OciResult<void> need_open() const {
    if (!begun) return std::unexpected(dpi_error("DPI-1010: not connected"));
    return {};
  }

  void free_all() {
    std::lock_guard lock(handles);
    if (begun) lib->session_end(svc, err, session, oci::kDefault);
    if (attached) lib->server_detach(srv, err, oci::kDefault);
    begun = attached = false;
    if (session) lib->handle_free(session, oci::kHtypeSession);
    if (svc) lib->handle_free(svc, oci::kHtypeSvcCtx);
    if (srv) lib->handle_free(srv, oci::kHtypeServer);
    if (break_err) lib->handle_free(break_err, oci::kHtypeError);
    if (err) lib->handle_free(err, oci::kHtypeError);
    if (env) lib->handle_free(env, oci::kHtypeEnv);
    session = nullptr;
    svc = nullptr;
    srv = nullptr;
    break_err = err = nullptr;
    env = nullptr;
  }

  // A prepared statement released on every exit.
  struct Stmt {
    Impl* c;
    OCIStmt* h = nullptr;
    ~Stmt() {
      if (h) c->lib->stmt_release(h, c->err, nullptr, 0, oci::kDefault);
    }
  };

  OciResult<void> prepare_into(Stmt& s, std::string_view sql) {
    if (auto ok = need_open(); !ok) return ok;
    return check(lib->stmt_prepare2(svc, &s.h, err, reinterpret_cast<const OraText*>(sql.data()),
                                    static_cast<ub4>(sql.size()), nullptr, 0, oci::kNtvSyntax, oci::kDefault));
  }

  struct BindSlot {
    std::string text;
    sb2 ind = 0;
  };
  OciResult<void> bind_all(Stmt& s, std::span<const OracleBind> binds, std::vector<BindSlot>& slots) {
    slots.resize(binds.size());
    for (std::size_t i = 0; i < binds.size(); ++i) {
      slots[i].ind = binds[i] ? 0 : -1;
      if (binds[i]) slots[i].text = *binds[i];
      OCIBind* b = nullptr;
      auto r = check(lib->bind_by_pos2(s.h, &b, err, static_cast<ub4>(i + 1), slots[i].text.data(),
                                       static_cast<sb8>(slots[i].text.size()), oci::kSqltChr, &slots[i].ind, nullptr,
                                       nullptr, 0, nullptr, oci::kDefault));
      if (!r) return r;
    }
    return {};
  }

  OciResult<ub2> stmt_type(Stmt& s) {
    ub2 t = 0;
    if (auto r = check(lib->attr_get(s.h, oci::kHtypeStmt, &t, nullptr, oci::kAttrStmtType, err)); !r)
      return std::unexpected(r.error());
    return t;
  }
};

namespace {

StatementKind kind_of(ub2 t) {
  switch (t) {
    case oci::kStmtSelect: return StatementKind::Select;
    case oci::kStmtInsert: return StatementKind::Insert;
    case oci::kStmtUpdate: return StatementKind::Update;
    case oci::kStmtDelete: return StatementKind::Delete;
    case oci::kStmtMerge: return StatementKind::Merge;
    case oci::kStmtBegin:
    case oci::kStmtDeclare: return StatementKind::Plsql;
    default: return StatementKind::Other;
  }
}

std::string type_text(ub2 type, ub2 size, sb2 precision, sb1 scale) {
  switch (type) {
    case oci::kSqltNum:
      if (precision == 0 && scale == -127) return "NUMBER";
      if (scale == -127) return fmt::format("FLOAT({})", precision);
      if (precision == 0) return "NUMBER";
      return scale == 0 ? fmt::format("NUMBER({})", precision) : fmt::format("NUMBER({},{})", precision, scale);
    case oci::kSqltChr: return fmt::format("VARCHAR2({})", size);
    case oci::kSqltAfc: return fmt::format("CHAR({})", size);
    case oci::kSqltDat: return "DATE";
    case oci::kSqltBin: return fmt::format("RAW({})", size);
    case oci::kSqltClob: return "CLOB";
    case oci::kSqltBlob: return "BLOB";
    case oci::kSqltLng: return "LONG";
    case oci::kSqltLbi: return "LONG RAW";
    case oci::kSqltIbfloat: return "BINARY_FLOAT";
    case oci::kSqltIbdouble: return "BINARY_DOUBLE";
    case oci::kSqltRdd: return "ROWID";
    case oci::kSqltTimestamp: return "TIMESTAMP";
    case oci::kSqltTimestampTz: return "TIMESTAMP WITH TIME ZONE";
    case oci::kSqltTimestampLtz: return "TIMESTAMP WITH LOCAL TIME ZONE";
    default: return fmt::format("TYPE {}", type);
  }
}

bool binary_type(ub2 t) { return t == oci::kSqltBin || t == oci::kSqltBlob || t == oci::kSqltLbi; }
bool lob_type(ub2 t) { return t == oci::kSqltClob || t == oci::kSqltBlob || t == oci::kSqltLng || t == oci::kSqltLbi; }

}  // namespace

OciClient::OciClient(std::shared_ptr<OciLibrary> lib) : impl_(std::make_unique<Impl>()) {
  impl_->lib = std::move(lib);
}
OciClient::~OciClient() { close(); }

OciResult<void> OciClient::connect(std::string_view user, const SecretString& password,
                                      std::string_view connect_string) {
  Impl& c = *impl_;
  if (c.begun || c.env) return std::unexpected(dpi_error("DPI-1011: already connected"));
  auto fail = [&](OciResult<void> r) {
    OracleClientError e = r.error();
    c.free_all();
    return std::unexpected(e);
  };
  OciLibrary& l = *c.lib;
  if (l.env_nls_create(&c.env, oci::kThreaded, nullptr, nullptr, nullptr, nullptr, 0, nullptr, oci::kAl32Utf8,
                       oci::kAl32Utf8) != oci::kSuccess)
    return fail(std::unexpected(dpi_error("DPI-1005: unable to create the OCI environment")));
  auto alloc = [&](void** out, ub4 type) {
    return l.handle_alloc(c.env, out, type, 0, nullptr) == oci::kSuccess;
  };
  if (!alloc(reinterpret_cast<void**>(&c.err), oci::kHtypeError) ||
      !alloc(reinterpret_cast<void**>(&c.break_err), oci::kHtypeError) ||
      !alloc(reinterpret_cast<void**>(&c.srv), oci::kHtypeServer) ||
      !alloc(reinterpret_cast<void**>(&c.svc), oci::kHtypeSvcCtx) ||
      !alloc(reinterpret_cast<void**>(&c.session), oci::kHtypeSession))
    return fail(std::unexpected(dpi_error("DPI-1001: out of memory allocating OCI handles")));
  if (auto r = c.check(l.server_attach(c.srv, c.err, reinterpret_cast<const OraText*>(connect_string.data()),
                                       static_cast<sb4>(connect_string.size()), oci::kDefault));
      !r)
    return fail(r);
  c.attached = true;
  auto set = [&](void* h, ub4 htype, const void* v, ub4 size, ub4 attr) {
    return c.check(l.attr_set(h, htype, const_cast<void*>(v), size, attr, c.err));
  };
  std::string u(user);
  // The caller's secret outlives the session start, so the library reads it in place: no copy
  // is left to clear.
  const std::string& pw = password.str();
  OciResult<void> r = set(c.svc, oci::kHtypeSvcCtx, c.srv, 0, oci::kAttrServer);
  if (r) r = set(c.session, oci::kHtypeSession, u.data(), static_cast<ub4>(u.size()), oci::kAttrUsername);
  if (r) r = set(c.session, oci::kHtypeSession, pw.data(), static_cast<ub4>(pw.size()), oci::kAttrPassword);
  if (r) r = c.check(l.session_begin(c.svc, c.err, c.session, oci::kCredRdbms, oci::kDefault));
  if (!r) return fail(r);
  if (auto s = set(c.svc, oci::kHtypeSvcCtx, c.session, 0, oci::kAttrSession); !s) return fail(s);
  {
    std::lock_guard lock(c.handles);
    c.begun = true;
  }
  auto nls = execute(
      "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' "
      "NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF6' "
      "NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF6 TZH:TZM' "
      "NLS_NUMERIC_CHARACTERS = '.,'");
  if (!nls) {
    OracleClientError e = nls.error();
    c.free_all();
    return std::unexpected(e);
  }
  return {};
}

OciResult<StatementKind> OciClient::prepare(std::string_view sql) {
  Impl::Stmt s{impl_.get()};
  if (auto r = impl_->prepare_into(s, sql); !r) return std::unexpected(r.error());
  auto t = impl_->stmt_type(s);
  if (!t) return std::unexpected(t.error());
  return kind_of(*t);
}

OciResult<OracleRows> OciClient::query(std::string_view sql, std::span<const OracleBind> binds,
                                          std::optional<std::size_t> max_rows) {
  Impl& c = *impl_;
  OciLibrary& l = *c.lib;
  Impl::Stmt s{&c};
  if (auto r = c.prepare_into(s, sql); !r) return std::unexpected(r.error());
  std::vector<Impl::BindSlot> slots;
  if (auto r = c.bind_all(s, binds, slots); !r) return std::unexpected(r.error());
  auto t = c.stmt_type(s);
  if (!t) return std::unexpected(t.error());
  const ub4 iters = *t == oci::kStmtSelect ? 0 : 1;
  if (auto r = c.check(l.stmt_execute(c.svc, s.h, c.err, iters, 0, nullptr, nullptr, oci::kDefault)); !r)
    return std::unexpected(r.error());
  OracleRows out;
  if (*t != oci::kStmtSelect) return out;
  ub4 count = 0;
  if (auto r = c.check(l.attr_get(s.h, oci::kHtypeStmt, &count, nullptr, oci::kAttrParamCount, c.err)); !r)
    return std::unexpected(r.error());
  struct Slot {
    std::vector<char> buf;
    sb2 ind = 0;
    ub4 len = 0;
    ub2 rcode = 0;
    bool binary = false;
  };
  std::vector<Slot> defs(count);
  for (ub4 i = 0; i < count; ++i) {
    void* param = nullptr;
    if (auto r = c.check(l.param_get(s.h, oci::kHtypeStmt, c.err, &param, i + 1)); !r) return std::unexpected(r.error());
    ub2 type = 0, size = 0;
    sb2 precision = 0;
    sb1 scale = 0;
    OraText* name = nullptr;
    ub4 name_len = 0;
    OciResult<void> r = c.check(l.attr_get(param, oci::kDtypeParam, &type, nullptr, oci::kAttrDataType, c.err));
    if (r) r = c.check(l.attr_get(param, oci::kDtypeParam, &size, nullptr, oci::kAttrDataSize, c.err));
    if (r) r = c.check(l.attr_get(param, oci::kDtypeParam, &precision, nullptr, oci::kAttrPrecision, c.err));
    if (r) r = c.check(l.attr_get(param, oci::kDtypeParam, &scale, nullptr, oci::kAttrScale, c.err));
    if (r) r = c.check(l.attr_get(param, oci::kDtypeParam, &name, &name_len, oci::kAttrName, c.err));
    l.descriptor_free(param, oci::kDtypeParam);
    if (!r) return std::unexpected(r.error());
    out.columns.push_back(OracleColumn{std::string(reinterpret_cast<const char*>(name), name ? name_len : 0),
                                       type_text(type, size, precision, scale), type});
    Slot& d = defs[i];
    d.binary = binary_type(type);
    d.buf.resize(lob_type(type) ? kLobBuffer : kTextBuffer);
    OCIDefine* def = nullptr;
    if (auto dr = c.check(l.define_by_pos2(s.h, &def, c.err, i + 1, d.buf.data(), static_cast<sb8>(d.buf.size()),
                                           d.binary ? oci::kSqltLbi : oci::kSqltLng, &d.ind, &d.len, &d.rcode,
                                           oci::kDefault));
        !dr)
      return std::unexpected(dr.error());
  }
  while (!max_rows || out.rows.size() < *max_rows) {
    sword st = l.stmt_fetch2(s.h, c.err, 1, oci::kFetchNext, 0, oci::kDefault);
    if (st == oci::kNoData) break;
    if (auto r = c.check(st); !r) return std::unexpected(r.error());
    // A value longer than its buffer comes back cut, with a warning only: refuse the row
    // rather than show part of a value as the whole.
    for (ub4 i = 0; i < count; ++i) {
      const Slot& d = defs[i];
      if (d.ind == -1 || (d.ind == 0 && d.rcode != kTruncated)) continue;
      OracleClientError e;
      e.kind = OracleClientError::Kind::Oci;
      e.ora_code = kTruncated;
      e.message = fmt::format("ORA-01406: fetched column value was truncated: {} holds more than the {} bytes "
                              "thick mode reads of a value",
                              out.columns[i].name, d.buf.size());
      e.full_text = "OCI Error: " + e.message;
      return std::unexpected(std::move(e));
    }
    std::vector<OracleCell> row;
    row.reserve(count);
    for (auto& d : defs) {
      if (d.ind == -1)
        row.push_back(OracleCell::null());
      else if (d.binary)
        row.push_back(OracleCell::bytes(Bytes(d.buf.begin(), d.buf.begin() + std::min<std::size_t>(d.len, d.buf.size()))));
      else
        row.push_back(OracleCell::text(std::string(d.buf.data(), std::min<std::size_t>(d.len, d.buf.size()))));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

OciResult<std::uint64_t> OciClient::execute(std::string_view sql, std::span<const OracleBind> binds) {
  Impl& c = *impl_;
  OciLibrary& l = *c.lib;
  Impl::Stmt s{&c};
  if (auto r = c.prepare_into(s, sql); !r) return std::unexpected(r.error());
  std::vector<Impl::BindSlot> slots;
  if (auto r = c.bind_all(s, binds, slots); !r) return std::unexpected(r.error());
  auto t = c.stmt_type(s);
  if (!t) return std::unexpected(t.error());
  const ub4 iters = *t == oci::kStmtSelect ? 0 : 1;
  if (auto r = c.check(l.stmt_execute(c.svc, s.h, c.err, iters, 0, nullptr, nullptr, oci::kDefault)); !r)
    return std::unexpected(r.error());
  ub4 rows = 0;
  if (auto r = c.check(l.attr_get(s.h, oci::kHtypeStmt, &rows, nullptr, oci::kAttrRowCount, c.err)); !r)
    return std::unexpected(r.error());
  return rows;
}

OciResult<void> OciClient::commit() {
  if (auto ok = impl_->need_open(); !ok) return ok;
  return impl_->check(impl_->lib->trans_commit(impl_->svc, impl_->err, oci::kDefault));
}

OciResult<void> OciClient::rollback() {
  if (auto ok = impl_->need_open(); !ok) return ok;
  return impl_->check(impl_->lib->trans_rollback(impl_->svc, impl_->err, oci::kDefault));
}

OciResult<void> OciClient::break_call() {
  Impl& c = *impl_;
  std::lock_guard lock(c.handles);
  if (!c.begun) return std::unexpected(dpi_error("DPI-1010: not connected"));
  sword st = c.lib->break_fn(c.svc, c.break_err);
  if (st != oci::kSuccess && st != oci::kSuccessWithInfo) return std::unexpected(c.error_from(c.break_err, st));
  return {};
}

void OciClient::close() {
  if (impl_ && impl_->env) impl_->free_all();
}

bool OciClient::is_open() const {
  std::lock_guard lock(impl_->handles);
  return impl_->begun;
}

}  // namespace lumvex::oracle
