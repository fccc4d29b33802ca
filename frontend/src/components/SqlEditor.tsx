import { useEffect, useRef } from 'react';
import { EditorState, Compartment, Prec, StateEffect, StateField } from '@codemirror/state';
import { Decoration, type DecorationSet, EditorView, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, drawSelection, placeholder } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching, HighlightStyle, indentOnInput, syntaxHighlighting } from '@codemirror/language';
import { autocompletion, closeBrackets, closeCompletion, closeBracketsKeymap, completionKeymap, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { sql, MySQL, PostgreSQL, SQLite, MSSQL, PLSQL, type SQLDialect } from '@codemirror/lang-sql';
import { tags as t } from '@lezer/highlight';
import { schema as schemaApi } from '../api';
import type { DatabaseType } from '../api/types';
import { splitStatements, statementAt, type StatementSpan } from '../lib/sql';
import { completionAsk, dedupeOptions, resolveQualifier, serverOptions, type Option } from '../lib/completion';
import { catalogue } from '../lib/catalogueStore';
import { syntaxVar } from '../lib/syntaxPalette';

// The statement a run is busy with or stopped at, marked in the text.
export interface EditorMark {
  from: number;
  to: number;
  kind: 'ran' | 'error' | 'danger';
}

const setMark = StateEffect.define<EditorMark | null>();
const markField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    deco = deco.map(tr.changes);
    for (const e of tr.effects) {
      if (!e.is(setMark)) continue;
      const m = e.value;
      const len = tr.state.doc.length;
      deco = m && m.from < m.to && m.to <= len
        ? Decoration.set([Decoration.mark({ class: `cm-stmt-${m.kind}`, attributes: { 'data-mark': m.kind } }).range(m.from, m.to)])
        : Decoration.none;
    }
    // Editing the text removes the mark: it no longer names what ran.
    if (tr.docChanged) deco = Decoration.none;
    return deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

const DIALECTS: Record<DatabaseType, SQLDialect> = {
  postgres: PostgreSQL, redshift: PostgreSQL, mysql: MySQL, sqlite: SQLite, mssql: MSSQL, oracle: PLSQL,
};

// Colours come from the theme's custom properties, so a theme change needs no new editor.
const highlight = HighlightStyle.define([
  { tag: t.keyword, color: syntaxVar('keyword'), fontWeight: '600' },
  { tag: [t.string, t.special(t.string)], color: syntaxVar('string') },
  { tag: [t.number, t.bool, t.null], color: syntaxVar('number') },
  { tag: t.comment, color: syntaxVar('comment'), fontStyle: 'italic' },
  { tag: [t.operator, t.punctuation], color: syntaxVar('operator') },
  { tag: [t.typeName, t.standard(t.name)], color: syntaxVar('type') },
  { tag: [t.name, t.propertyName], color: syntaxVar('name') },
  { tag: t.special(t.name), color: syntaxVar('special') },
]);

const theme = EditorView.theme({
  '&': { fontSize: '13px', backgroundColor: 'var(--bg-1)', color: 'var(--syn-name)' },
  '.cm-content': { fontFamily: 'var(--mono)', padding: '8px 0', caretColor: 'var(--accent)' },
  '.cm-gutters': { backgroundColor: 'var(--bg-1)', color: syntaxVar('gutter'), border: 'none', paddingRight: '4px' },
  '.cm-activeLine': { backgroundColor: 'var(--syn-active-line)' },
  '.cm-activeLineGutter': { backgroundColor: 'transparent', color: 'var(--text-2)' },
  '.cm-selectionBackground, &.cm-focused .cm-selectionBackground, ::selection': { backgroundColor: 'var(--sel) !important' },
  '.cm-cursor': { borderLeftColor: 'var(--accent)', borderLeftWidth: '2px' },
  '.cm-tooltip': { backgroundColor: 'var(--bg-3)', border: '1px solid var(--line-2)', borderRadius: '8px', overflow: 'hidden' },
  '.cm-tooltip-autocomplete > ul > li': { padding: '3px 10px !important', fontFamily: 'var(--mono)', fontSize: '12px' },
  '.cm-tooltip-autocomplete > ul > li[aria-selected]': { backgroundColor: 'var(--accent-bg)', color: 'var(--text)' },
  '.cm-scroller': { overflow: 'auto' },
});

export interface SqlEditorProps {
  value: string;
  dbType: DatabaseType;
  schemaName: string | null;
  schemas: string[];
  mark: EditorMark | null;
  // Completion while typing; off leaves it to Ctrl+Space.
  autosuggest?: boolean;
  onChange: (v: string) => void;
  onRun: (statements: StatementSpan[]) => void;
}

// The statements of the selection, or the statement under the cursor, at their
// places in the document.
function currentStatements(view: EditorView): StatementSpan[] {
  const { from, to } = view.state.selection.main;
  const doc = view.state.doc.toString();
  if (from !== to) return splitStatements(doc.slice(from, to)).map((s) => ({ ...s, from: s.from + from, to: s.to + from }));
  const s = statementAt(doc, from);
  return s ? [s] : [];
}

export default function SqlEditor(props: SqlEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const lang = useRef(new Compartment());
  const suggest = useRef(new Compartment());

  useEffect(() => {
    // Tables and columns of every schema, fetched on demand: a bare word asks the
    // autocomplete route, "schema." and "table." ask the catalogue.
    const serverCompletions = async (ctx: CompletionContext): Promise<CompletionResult | null> => {
      const line = ctx.state.doc.lineAt(ctx.pos);
      const ask = completionAsk(line.text.slice(0, ctx.pos - line.from), line.from);
      if (!ask) return null;
      const cur = latest.current;
      try {
        let options: Option[] = [];
        if (ask.kind === 'word') {
          if (!ctx.explicit && ask.prefix.length < 2) return null;
          const s = await schemaApi.autocomplete(cur.schemaName, ask.prefix);
          options = serverOptions(s.tables, s.columns);
          for (const sch of cur.schemas) if (sch.toLowerCase().startsWith(ask.prefix.toLowerCase())) options.push({ label: sch, type: 'namespace' });
        } else {
          const [a, b] = ask.qualifiers;
          // An alias of the statement under the cursor names its table.
          const stmt = statementAt(ctx.state.doc.toString(), ctx.pos);
          const aliased = b === undefined && stmt ? resolveQualifier(stmt.text, a) : null;
          if (aliased && (aliased.schema !== null || cur.schemaName)) {
            const s = aliased.schema !== null ? (cur.schemas.find((x) => x.toLowerCase() === aliased.schema!.toLowerCase()) ?? aliased.schema) : cur.schemaName!;
            options = (await catalogue.columns(s, aliased.table).catch(() => [])).map((c) => ({ label: c.name, type: 'property', detail: c.data_type }));
          } else if (b !== undefined) {
            options = (await catalogue.columns(a, b)).map((c) => ({ label: c.name, type: 'property', detail: c.data_type }));
          } else {
            const asSchema = cur.schemas.find((x) => x === a) ?? cur.schemas.find((x) => x.toLowerCase() === a.toLowerCase());
            if (asSchema) {
              options = (await catalogue.tables(asSchema)).map((t) => ({ label: t.name, type: t.table_type === 'view' ? 'interface' : 'class' }));
            } else if (cur.schemaName) {
              options = (await catalogue.columns(cur.schemaName, a).catch(() => [])).map((c) => ({ label: c.name, type: 'property', detail: c.data_type }));
            }
          }
        }
        // An answer that comes after the editor lost the focus (to a confirmation) would open
        // the list behind it, where the Enter meant for the dialog's return would take it.
        if (ctx.aborted || !ctx.view?.hasFocus) return null;
        return { from: ask.from, options: dedupeOptions(options), validFor: /^[\w$]*$/ };
      } catch {
        return null;
      }
    };
    const run = (v: EditorView) => {
      const spans = currentStatements(v);
      if (spans.length) latest.current.onRun(spans);
      return true;
    };
    const runAll = (v: EditorView) => {
      const spans = splitStatements(v.state.doc.toString());
      if (spans.length) latest.current.onRun(spans);
      return true;
    };
    const state = EditorState.create({
      doc: props.value,
      extensions: [
        lineNumbers(),
        highlightActiveLineGutter(),
        highlightActiveLine(),
        history(),
        drawSelection(),
        indentOnInput(),
        bracketMatching(),
        closeBrackets(),
        highlightSelectionMatches(),
        placeholder('Write SQL here — Ctrl+Enter runs the statement under the cursor'),
        lang.current.of(sql({ dialect: DIALECTS[props.dbType], upperCaseKeywords: true })),
        suggest.current.of(autocompletion({ activateOnTyping: latest.current.autosuggest !== false })),
        EditorState.languageData.of(() => [{ autocomplete: serverCompletions }]),
        markField,
        syntaxHighlighting(highlight),
        theme,
        Prec.highest(
          keymap.of([
            { key: 'Mod-Enter', run },
            { key: 'Shift-Mod-Enter', run: runAll },
          ]),
        ),
        keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...completionKeymap, indentWithTab]),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) latest.current.onChange(u.state.doc.toString());
        }),
      ],
    });
    const v = new EditorView({ state, parent: host.current! });
    view.current = v;
    const onRunCurrent = () => run(v);
    const onRunAll = () => runAll(v);
    document.addEventListener('lumvexdb:run-current', onRunCurrent);
    document.addEventListener('lumvexdb:run-all', onRunAll);
    const onDialog = () => closeCompletion(v);
    document.addEventListener('lumvexdb:dialog-open', onDialog);
    return () => {
      document.removeEventListener('lumvexdb:dialog-open', onDialog);
      document.removeEventListener('lumvexdb:run-current', onRunCurrent);
      document.removeEventListener('lumvexdb:run-all', onRunAll);
      v.destroy();
    };
    // The editor is created once; later prop changes are pushed below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Switching tabs replaces the text.
  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== props.value) {
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: props.value } });
    }
  }, [props.value]);

  useEffect(() => {
    view.current?.dispatch({
      effects: lang.current.reconfigure(sql({ dialect: DIALECTS[props.dbType], upperCaseKeywords: true })),
    });
  }, [props.dbType]);

  useEffect(() => {
    view.current?.dispatch({ effects: setMark.of(props.mark) });
  }, [props.mark]);

  useEffect(() => {
    view.current?.dispatch({ effects: suggest.current.reconfigure(autocompletion({ activateOnTyping: props.autosuggest !== false })) });
  }, [props.autosuggest]);

  return <div className="editor" ref={host} data-testid="sql-editor" />;
}
