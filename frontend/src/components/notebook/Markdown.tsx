// Markdown as React elements built from the parser's tokens: raw HTML is off in
// the parser and nothing is ever set as HTML. Links open through the server's
// allow-listed opener, images are shown as their text (no remote loads).
import { createElement, type ReactNode } from 'react';
import MarkdownIt from 'markdown-it';
import { debug } from '../../api';
import { toastError } from '../ui';

const md = new MarkdownIt({ html: false, linkify: true, typographer: false });
type Token = ReturnType<typeof md.parse>[number];

const BLOCK_TAGS = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'blockquote', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'em', 'strong', 's', 'a']);

export function safeLink(href: string): string | null {
  if (!href) return null;
  return /^(https?:|mailto:)/i.test(href.trim()) ? href.trim() : null;
}

function open(url: string) {
  debug.openUrl(url).catch((e) => toastError('Could not open the link', e));
}

interface Frame {
  tag: string;
  attrs: Record<string, unknown>;
  kids: ReactNode[];
}

function build(tokens: Token[], keyBase: string): ReactNode[] {
  const root: Frame = { tag: '', attrs: {}, kids: [] };
  const stack: Frame[] = [root];
  tokens.forEach((t, i) => {
    const top = stack[stack.length - 1];
    const key = `${keyBase}.${i}`;
    if (t.nesting === 1) {
      const tag = BLOCK_TAGS.has(t.tag) ? t.tag : 'span';
      const attrs: Record<string, unknown> = { key };
      if (tag === 'a') {
        const href = safeLink(String(t.attrGet('href') ?? ''));
        attrs.href = href ?? undefined;
        attrs.onClick = (e: MouseEvent) => {
          e.preventDefault();
          if (href) open(href);
        };
        attrs.rel = 'noreferrer';
      }
      if (tag === 'ol' && t.attrGet('start')) attrs.start = Number(t.attrGet('start'));
      stack.push({ tag, attrs, kids: [] });
    } else if (t.nesting === -1) {
      const f = stack.pop()!;
      stack[stack.length - 1].kids.push(createElement(f.tag, f.attrs, ...f.kids));
    } else if (t.type === 'inline') {
      top.kids.push(...build(t.children ?? [], key));
    } else if (t.type === 'text') {
      top.kids.push(t.content);
    } else if (t.type === 'code_inline') {
      top.kids.push(createElement('code', { key }, t.content));
    } else if (t.type === 'fence' || t.type === 'code_block') {
      top.kids.push(createElement('pre', { key, className: 'md-code' }, createElement('code', null, t.content)));
    } else if (t.type === 'softbreak') {
      top.kids.push('\n');
    } else if (t.type === 'hardbreak') {
      top.kids.push(createElement('br', { key }));
    } else if (t.type === 'hr') {
      top.kids.push(createElement('hr', { key }));
    } else if (t.type === 'image') {
      top.kids.push(`[image: ${t.content || t.attrGet('alt') || ''}]`);
    } else if (t.content) {
      top.kids.push(t.content);
    }
  });
  while (stack.length > 1) {
    const f = stack.pop()!;
    stack[stack.length - 1].kids.push(createElement(f.tag, f.attrs, ...f.kids));
  }
  return root.kids;
}

export function renderMarkdown(text: string): ReactNode[] {
  return build(md.parse(text, {}), 'm');
}

export default function Markdown({ text }: { text: string }) {
  return <div className="md">{renderMarkdown(text)}</div>;
}
