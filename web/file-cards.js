// Cards for files an answer wrote, and the inline approval of a paused tool.
import { escHtml } from './markdown.js';

const DELIVERABLE_TOOLS = new Set(['office.summarize_docs', 'office.export_docx', 'office.export_xlsx', 'office.export_pptx',
  'office.pack_zip', 'workspace.write_file'].flatMap((n) => [n, n.replace('.', '_')]));

function collectFromPreview(preview, add) {
  let parsed;
  try { parsed = JSON.parse(preview); } catch { parsed = undefined; }
  if (parsed && typeof parsed === 'object') {
    if (parsed.ok === false) return;
    const obj = parsed.result && typeof parsed.result === 'object' ? parsed.result : parsed;
    if (Array.isArray(obj.files) && obj.files.length) {
      for (const f of obj.files) if (f) add(f.relPath || f.path, f.bytes);
    } else add(obj.relPath || obj.path || obj.saved, obj.bytes);
    return;
  }
  const re = /"(?:relPath|path|saved)"\s*:\s*"((?:\\.|[^"\\])*)"/g;
  for (let m; (m = re.exec(String(preview || '')));) add(m[1].replace(/\\\\/g, '\\'), undefined);
}

export function extractDeliverableFiles(turn) {
  const found = new Map();
  const add = (raw, bytes, fromTrace = true) => {
    if (typeof raw !== 'string' || !raw.trim()) return;
    const path = raw.trim().replace(/\\/g, '/');
    if (path.startsWith('/') || path.split('/').includes('..')) return;
    const size = Number.isFinite(Number(bytes)) && bytes !== undefined && bytes !== null ? Number(bytes) : undefined;
    const old = found.get(path);
    if (!old) found.set(path, { path, bytes: size ?? 0, sized: size !== undefined });
    else if (fromTrace && size !== undefined) { old.bytes = size; old.sized = true; }
  };
  for (const step of turn?.toolTrace || []) {
    if (!step || step.ok === false || !DELIVERABLE_TOOLS.has(step.tool)) continue;
    collectFromPreview(step.preview, add);
  }
  const re = /`(exports\/[^`\n]+?\.(?:docx|xlsx|pptx|pdf|md|txt|csv|zip|json|html))`/gi;
  for (let m; (m = re.exec(String(turn?.text || '')));) add(m[1], undefined, false);
  return [...found.values()];
}

function sizeText(f) {
  if (!f.sized) return '';
  const b = f.bytes;
  if (b < 1024) return `${b} B`;
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(1)} KB`;
  return `${(b / 1024 / 1024).toFixed(2)} MB`;
}

// Ticket ids are "tkt_" and a cut of a hyphenated UUID ("tkt_1a2b3c4d-5").
export function findTicketMention(text) {
  const m = /(?:审批单|工单)\s*`?(tkt_[A-Za-z0-9]+(?:-[A-Za-z0-9]+)*)/i.exec(String(text || ''));
  return m ? m[1] : '';
}

export function renderDeliverableCardsHtml(turn, tickets) {
  if (!turn || turn.role !== 'assistant') return '';
  let html = '';
  const id = findTicketMention(turn.text);
  const ticket = id && (tickets || []).find((t) => String(t.id).toLowerCase() === id.toLowerCase());
  if (ticket && ticket.status === 'pending') {
    html += `<div class="inline-approval-card" data-ticket-id="${escHtml(ticket.id)}"><span class="badge">待审批</span>`
      + `<b>${escHtml(ticket.toolName || '高风险工具')}</b><span class="reason">${escHtml(ticket.reason || '需要你确认后继续执行')}</span>`
      + (ticket.target ? `<small class="target">发往 ${escHtml(ticket.target)}</small>` : '')
      + `<code>${escHtml(ticket.id)}</code><span class="inline-approval-actions">`
      + `<button type="button" data-approve-ticket="1">批准并继续</button><button type="button" data-approve-ticket="0">驳回</button></span></div>`;
  }
  for (const f of extractDeliverableFiles(turn)) {
    const name = f.path.split('/').pop();
    const dot = name.lastIndexOf('.');
    const ext = dot > 0 ? name.slice(dot + 1).toUpperCase() : 'FILE';
    html += `<div class="deliverable-card" data-deliverable="${escHtml(f.path)}"><span class="ext-badge">${escHtml(ext)}</span>`
      + `<span class="deliverable-meta"><b>${escHtml(name)}</b><small>${escHtml(f.path)}</small><small>${sizeText(f)}</small></span>`
      + `<span class="deliverable-actions"><button type="button" data-file-act="open">打开文件</button>`
      + `<button type="button" data-file-act="download">下载</button><button type="button" data-file-act="reveal">所在目录</button></span></div>`;
  }
  return html;
}

export async function handleDeliverableCardClick(target, invoke, showToast) {
  const approve = target?.closest?.('[data-approve-ticket]');
  if (approve) {
    const card = approve.closest('.inline-approval-card');
    const ticketId = card?.getAttribute('data-ticket-id');
    if (!ticketId) return true;
    const yes = approve.getAttribute('data-approve-ticket') === '1';
    const buttons = card.querySelectorAll('button');
    buttons.forEach((b) => { b.disabled = true; });
    showToast(yes ? '已批准，正在执行并续跑对话…' : '正在驳回并通知助手…');
    try { await invoke('resolve_approval_ticket', { ticketId, approve: yes }); } catch (e) {
      buttons.forEach((b) => { b.disabled = false; });
      showToast(`处理审批失败：${e}`);
    }
    return true;
  }
  const act = target?.closest?.('[data-file-act]');
  if (!act) return false;
  const relPath = act.closest('[data-deliverable]')?.getAttribute('data-deliverable');
  if (!relPath) return true;
  const kind = act.getAttribute('data-file-act');
  try {
    if (kind === 'download') {
      const r = await invoke('download_workspace_file', { relPath });
      showToast(`已保存到「下载」目录：${r?.fileName || relPath}`, { keep: true });
    } else await invoke('open_workspace_file', { relPath, reveal: kind === 'reveal' });
  } catch (e) {
    showToast(`${kind === 'download' ? '下载失败' : kind === 'reveal' ? '打开目录失败' : '打开失败'}：${e}`);
  }
  return true;
}
