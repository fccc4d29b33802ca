// Plain words for the danger labels the server attaches to a statement that
// needs confirmation.
const WORDS: Record<string, string> = {
  DROP: 'Removes a table, view, schema or other object for good',
  TRUNCATE: 'Empties a table: every row is removed',
  DELETE_WITHOUT_WHERE: 'Deletes every row of the table (there is no WHERE clause)',
  ALTER_DROP: 'Removes a column or constraint from a table',
  PERMISSION_CHANGE: 'Changes who may do what (grants, roles or passwords)',
  NON_READ_ONLY: 'Changes data or structure (the statement is not read-only)',
  SESSION_CHANGE: 'Changes this connection for the statements after it (search path, current database, settings or variables)',
  REVIEW_REQUESTED: 'Only reads; you asked to review every statement',
  WRITE_OPERATION: 'Changes data or structure',
};

export function dangerText(code: string): string {
  return WORDS[code] ?? `Needs confirmation (${code.toLowerCase().replace(/_/g, ' ')})`;
}
