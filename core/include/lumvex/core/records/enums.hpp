#pragma once
// The JSON texts of the enumerations, in declaration order (the order of their
// "unknown variant" lists).
#include <array>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/json/record.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/vault_record_type.hpp"

namespace lumvex {

template <class E, std::size_t N>
using JsonEnumTable = std::array<json::EnumItem<E>, N>;

inline constexpr JsonEnumTable<SslMode, 3> kSslModeItems{{
    {SslMode::Disable, "disable"}, {SslMode::Prefer, "prefer"}, {SslMode::Require, "require"}}};
constexpr const auto& json_enum_items(SslMode) { return kSslModeItems; }

inline constexpr JsonEnumTable<TargetSessionAttrs, 6> kTargetSessionAttrsItems{{
    {TargetSessionAttrs::Any, "any"},
    {TargetSessionAttrs::ReadWrite, "read-write"},
    {TargetSessionAttrs::ReadOnly, "read-only"},
    {TargetSessionAttrs::Primary, "primary"},
    {TargetSessionAttrs::Standby, "standby"},
    {TargetSessionAttrs::PreferStandby, "prefer-standby"}}};
constexpr const auto& json_enum_items(TargetSessionAttrs) { return kTargetSessionAttrsItems; }

inline constexpr JsonEnumTable<LoadBalanceHosts, 2> kLoadBalanceHostsItems{{
    {LoadBalanceHosts::Disable, "disable"}, {LoadBalanceHosts::Random, "random"}}};
constexpr const auto& json_enum_items(LoadBalanceHosts) { return kLoadBalanceHostsItems; }

inline constexpr JsonEnumTable<MssqlAuthMode, 3> kMssqlAuthModeItems{{
    {MssqlAuthMode::SqlServer, "sql_server"}, {MssqlAuthMode::AadToken, "aad_token"}, {MssqlAuthMode::Windows, "windows"}}};
constexpr const auto& json_enum_items(MssqlAuthMode) { return kMssqlAuthModeItems; }

inline constexpr JsonEnumTable<OracleDriverMode, 3> kOracleDriverModeItems{{
    {OracleDriverMode::Auto, "auto"}, {OracleDriverMode::Thin, "thin"}, {OracleDriverMode::Thick, "thick"}}};
constexpr const auto& json_enum_items(OracleDriverMode) { return kOracleDriverModeItems; }

inline constexpr JsonEnumTable<ProxyTlsVerify, 3> kProxyTlsVerifyItems{{
    {ProxyTlsVerify::None, "none"}, {ProxyTlsVerify::SelfSigned, "self-signed"}, {ProxyTlsVerify::CaFile, "ca-file"}}};
constexpr const auto& json_enum_items(ProxyTlsVerify) { return kProxyTlsVerifyItems; }

inline constexpr JsonEnumTable<CellType, 2> kCellTypeItems{{{CellType::Sql, "sql"}, {CellType::Markdown, "markdown"}}};
constexpr const auto& json_enum_items(CellType) { return kCellTypeItems; }

inline constexpr JsonEnumTable<ConnectionSource, 2> kConnectionSourceItems{{
    {ConnectionSource::Local, "local"}, {ConnectionSource::Vault, "vault"}}};
constexpr const auto& json_enum_items(ConnectionSource) { return kConnectionSourceItems; }

inline constexpr JsonEnumTable<VaultRecordType, 2> kVaultRecordTypeItems{{
    {VaultRecordType::PamDatabase, "pam_database"}, {VaultRecordType::DatabaseCredentials, "database_credentials"}}};
constexpr const auto& json_enum_items(VaultRecordType) { return kVaultRecordTypeItems; }

inline constexpr JsonEnumTable<FilterOperator, 14> kFilterOperatorItems{{
    {FilterOperator::Eq, "="},
    {FilterOperator::Ne, "!="},
    {FilterOperator::Lt, "<"},
    {FilterOperator::Gt, ">"},
    {FilterOperator::Le, "<="},
    {FilterOperator::Ge, ">="},
    {FilterOperator::Like, "LIKE"},
    {FilterOperator::NotLike, "NOT LIKE"},
    {FilterOperator::ILike, "ILIKE"},
    {FilterOperator::In, "IN"},
    {FilterOperator::NotIn, "NOT IN"},
    {FilterOperator::IsNull, "IS NULL"},
    {FilterOperator::IsNotNull, "IS NOT NULL"},
    {FilterOperator::Between, "BETWEEN"}}};
constexpr const auto& json_enum_items(FilterOperator) { return kFilterOperatorItems; }

inline constexpr JsonEnumTable<TableType, 2> kTableTypeItems{{{TableType::Table, "table"}, {TableType::View, "view"}}};
constexpr const auto& json_enum_items(TableType) { return kTableTypeItems; }

inline constexpr JsonEnumTable<ConstraintType, 4> kConstraintTypeItems{{
    {ConstraintType::PrimaryKey, "primary_key"},
    {ConstraintType::Unique, "unique"},
    {ConstraintType::Check, "check"},
    {ConstraintType::ForeignKey, "foreign_key"}}};
constexpr const auto& json_enum_items(ConstraintType) { return kConstraintTypeItems; }

inline constexpr JsonEnumTable<ReferentialAction, 5> kReferentialActionItems{{
    {ReferentialAction::NoAction, "NO ACTION"},
    {ReferentialAction::Restrict, "RESTRICT"},
    {ReferentialAction::Cascade, "CASCADE"},
    {ReferentialAction::SetNull, "SET NULL"},
    {ReferentialAction::SetDefault, "SET DEFAULT"}}};
constexpr const auto& json_enum_items(ReferentialAction) { return kReferentialActionItems; }

inline constexpr JsonEnumTable<TypeCategory, 7> kTypeCategoryItems{{
    {TypeCategory::Numeric, "numeric"},
    {TypeCategory::Text, "text"},
    {TypeCategory::Binary, "binary"},
    {TypeCategory::Datetime, "datetime"},
    {TypeCategory::Boolean, "boolean"},
    {TypeCategory::Json, "json"},
    {TypeCategory::Other, "other"}}};
constexpr const auto& json_enum_items(TypeCategory) { return kTypeCategoryItems; }

inline constexpr JsonEnumTable<SortDirection, 2> kSortDirectionItems{{{SortDirection::Asc, "asc"}, {SortDirection::Desc, "desc"}}};
constexpr const auto& json_enum_items(SortDirection) { return kSortDirectionItems; }

}  // namespace lumvex
