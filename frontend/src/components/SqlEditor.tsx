import { useEffect, useRef } from 'react';
import { EditorState, Compartment, Prec } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, drawSelection, placeholder } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching, HighlightStyle, indentOnInput, syntaxHighlighting } from '@codemirror/language';
import { autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { sql, MySQL, PostgreSQL, SQLite, MSSQL, PLSQL, type SQLDialect } from '@codemirror/lang-sql';
import { tags as t } from '@lezer/highlight';
import { schema as schemaApi } from '../api';
import type { DatabaseType } from '../api/types';
import { statementAt } from '../lib/sql';

const DIALECTS: Record<DatabaseType, SQLDialect> = {
  postgres: PostgreSQL, redshift: PostgreSQL, mysql: MySQL, sqlite: SQLite, mssql: MSSQL, oracle: PLSQL,
};

const highlight = HighlightStyle.define([
  { tag: t.keyword, color: '#c792ea', fontWeight: '600' },
  { tag: [t.string, t.special(t.string)], color: '#c3e88d' },
  { tag: [t.number, t.bool, t.null], color: '#f78c6c' },
  { tag: t.comment, color: '#697084', fontStyle: 'italic' },
  { tag: [t.operator, t.punctuation], color: '#89ddff' },
  { tag: [t.typeName, t.standard(t.name)], color: '#ffcb6b' },
  { tag: [t.name, t.propertyName], color: '#dfe2e8' },
  { tag: t.special(t.name), color: '#82aaff' },
]);

const theme = EditorView.theme(
  {
    '&': { fontSize: '13px', backgroundColor: 'var(--bg-1)', color: 'var(--text)' },
    '.cm-content': { fontFamily: 'var(--mono)', padding: '8px 0', caretColor: '#7aa2ff' },
    '.cm-gutters': { backgroundColor: 'var(--bg-1)', color: '#545a68', border: 'none', paddingRight: '4px' },
    '.cm-activeLine': { backgroundColor: 'rgba(255,255,255,0.03)' },
    '.cm-activeLineGutter': { backgroundColor: 'transparent', color: '#a9afbb' },
    '.cm-selectionBackground, &.cm-focused .cm-selectionBackground, ::selection': { backgroundColor: 'rgba(122,162,255,0.28) !important' },
    '.cm-cursor': { borderLeftColor: '#7aa2ff', borderLeftWidth: '2px' },
    '.cm-tooltip': { backgroundColor: 'var(--bg-3)', border: '1px solid var(--line-2)', borderRadius: '8px', overflow: 'hidden' },
    '.cm-tooltip-autocomplete > ul > li': { padding: '3px 10px !important', fontFamily: 'var(--mono)', fontSize: '12px' },
    '.cm-tooltip-autocomplete > ul > li[aria-selected]': { backgroundColor: 'rgba(122,162,255,0.25)', color: 'var(--text)' },
    '.cm-scroller': { overflow: 'auto' },
  },
  { dark: true },
);

export interface SqlEditorProps {
  value: string;
  dbType: DatabaseType;
  schemaName: string | null;
  // table -> column names, from the schema tree's loaded catalogue
  catalogue: Record<string, string[]>;
  onChange: (v: string) => void;
  onRun: (sql: string) => void;
}

// Runs the selection, or the statement under the cursor.
function currentSql(view: EditorView): string {
  const { from, to } = view.state.selection.main;
  const doc = view.state.doc.toString();
  if (from !== to) return doc.slice(from, to);
  return statementAt(doc, from)?.text ?? '';
}

export default function SqlEditor(props: SqlEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const lang = useRef(new Compartment());

  useEffect(() => {
    const serverCompletions = async (ctx: CompletionContext): Promise<CompletionResult | null> => {
      const word = ctx.matchBefore(/[\w$]+/);
      if (!word || (word.from === word.to && !ctx.explicit)) return null;
      if (word.to - word.from < 2 && !ctx.explicit) return null;
      try {
        const s = await schemaApi.autocomplete(latest.current.schemaName, word.text);
        if (ctx.aborted) return null;
        return {
          from: word.from,
          options: [
            ...s.tables.map((label) => ({ label, type: 'class', boost: 2 })),
            ...s.columns.map((label) => ({ label, type: 'property' })),
          ],
          validFor: /^[\w$]*$/,
        };
      } catch {
        return null;
      }
    };
    const run = (v: EditorView) => {
      const text = currentSql(v);
      if (text.trim()) latest.current.onRun(text);
      return true;
    };
    const runAll = (v: EditorView) => {
      const text = v.state.doc.toString();
      if (text.trim()) latest.current.onRun(text);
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
        lang.current.of(sql({ dialect: DIALECTS[props.dbType], schema: props.catalogue, upperCaseKeywords: true })),
        autocompletion({ activateOnTyping: true }),
        EditorState.languageData.of(() => [{ autocomplete: serverCompletions }]),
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
    return () => {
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
      effects: lang.current.reconfigure(sql({ dialect: DIALECTS[props.dbType], schema: props.catalogue, upperCaseKeywords: true })),
    });
  }, [props.dbType, props.catalogue]);

  return <div className="editor" ref={host} data-testid="sql-editor" />;
}
