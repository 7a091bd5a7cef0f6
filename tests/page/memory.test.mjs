// The memory view against the real command table: notes (with a legacy
// memories.json bridged read-only), the shared profile, facts, the full-text
// index and the page index; plus the view helpers that shape its text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdtempSync, rmSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitReady, waitToast, clickFor, startHost, launchBrowser, openRealPage } from './harness.mjs';
import { recallScoreLine, splitTags } from '../../web/workbench-consoles.js';
import { pageIndexText } from '../../web/pro-studio.js';

let host, browser, dataDir, xdg, ws;

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-memory-'));
  xdg = mkdtempSync(join(tmpdir(), 'tq-page-xdg-'));
  ws = mkdtempSync(join(tmpdir(), 'tq-page-ws-'));
  mkdirSync(join(xdg, 'tavro'));
  writeFileSync(join(xdg, 'tavro', 'memories.json'), JSON.stringify([{ id: 'old1', text: '旧版记忆：用户喜欢深色主题', category: 'pref' }]));
  writeFileSync(join(ws, 'guide.md'), '# 指南\n引言\n## 安装\n步骤一\n### 依赖\n需要 cmake\n## 使用\n运行即可\n');
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ workspaceRoot: ws }));
  host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0', XDG_DATA_HOME: xdg });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  for (const d of [dataDir, xdg, ws]) rmSync(d, { recursive: true, force: true });
});

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);

async function openMemory() {
  const page = await openRealPage(browser, host);
  await waitReady(page);
  await page.click('.nav-btn[data-view="memory"]');
  await page.waitForSelector('#memNotesList .mem-card');
  return page;
}

test('view text: recall scores, tags and the indented page index', () => {
  const hit = { rrfScore: 0.5, bm25Score: 1.2, vectorScore: 0 };
  assert.equal(recallScoreLine({ ...hit, graphBoost: 0 }), 'RRF 0.5 · BM25 1.2 · Vec 0');
  assert.equal(recallScoreLine({ ...hit, graphBoost: 0.016 }), 'RRF 0.5 · BM25 1.2 · Vec 0 · 图谱 +0.016');
  assert.deepEqual(splitTags('安全，架构, 运维'), ['安全', '架构', '运维']);
  assert.deepEqual(splitTags(' , ，'), []);
  const text = pageIndexText({ relPath: 'a.md', totalLines: 9, totalNodes: 2, matchedExcerpt: '正文',
    nodes: [{ nodeId: 'n1', level: 1, title: '总', startLine: 1, endLine: 9, score: 0 }, { nodeId: 'n2', level: 3, title: '细', startLine: 4, endLine: 5, score: 2 }] });
  assert.equal(text, 'a.md（9 行 / 2 节）\n- [n1] 总 (L1-L9, score=0)\n    - [n2] 细 (L4-L5, score=2)\n\n=== 命中章节原文 ===\n正文');
});

test('notes: legacy card is inert; slug from title or the edited path; tags; delete needs two clicks', async () => {
  const page = await openMemory();
  const legacy = page.locator('#memNotesList .mem-card', { hasText: '旧版记忆' });
  await legacy.waitFor();
  assert.equal(await legacy.getAttribute('data-open-note'), null);
  assert.equal(await legacy.locator('button').count(), 0);
  await legacy.click();
  assert.equal(await page.textContent('#memEditorHeading'), '新增 / 更新白盒笔记');

  // Empty body refused; then a new note with no slug is named by its title.
  await page.fill('#memTitleInput', '项目规则');
  await clickFor(page, '#memSaveBtn', '标题和正文不能为空');
  await page.fill('#memBodyInput', '  所有提交需评审  ');
  await page.fill('#memTagsInput', '安全，架构, 运维');
  await clickFor(page, '#memSaveBtn', '已原子写入白盒 Markdown 记忆');
  const notes = await invoke(page, 'memory_list');
  const made = notes.find((n) => n.title === '项目规则');
  assert.ok(made, JSON.stringify(notes));
  assert.deepEqual(made.tags, ['安全', '架构', '运维']);
  assert.equal(await page.inputValue('#memTitleInput'), '');

  // A note saved under a slug, edited: the save sends its path and rewrites it.
  await invoke(page, 'memory_upsert', { layer: 'semantic', slug: 'project-rules', title: '规则', tags: [], body: '旧正文' });
  await page.click('#memRefreshBtn');
  const card = page.locator('[data-edit-note="semantic/project-rules.md"]');
  await card.click();
  await waitToast(page, '已载入笔记 规则');
  assert.equal(await page.inputValue('#memSlugInput'), 'semantic/project-rules.md');
  assert.equal(await page.inputValue('#memBodyInput'), '旧正文');
  await page.fill('#memBodyInput', '新正文');
  await clickFor(page, '#memSaveBtn', '已原子写入白盒 Markdown 记忆');
  const after = await invoke(page, 'memory_list');
  assert.equal(after.filter((n) => n.relPath.includes('project-rules')).length, 1, JSON.stringify(after.map((n) => n.relPath)));
  assert.match((await invoke(page, 'memory_read', { relPath: 'semantic/project-rules.md' })).body, /新正文/);

  // Delete: the first click arms, the second deletes and resets the open editor.
  await page.click('[data-open-note="semantic/project-rules.md"] .mdl-line');
  await waitToast(page, '已载入笔记 规则');
  const del = page.locator('[data-del-note="semantic/project-rules.md"]');
  await del.click();
  assert.equal(await del.textContent(), '确认删?');
  assert.ok((await invoke(page, 'memory_list')).some((n) => n.relPath === 'semantic/project-rules.md'));
  await clickFor(page, '[data-del-note="semantic/project-rules.md"]', '已删除笔记');
  assert.equal(await page.textContent('#memEditorHeading'), '新增 / 更新白盒笔记');
  assert.ok(await page.locator('#memResetEditBtn').isHidden());
  await page.waitForFunction(() => !document.querySelector('[data-del-note="semantic/project-rules.md"]'));

  // Recall finds the note written above.
  await page.fill('#memQueryInput', '评审');
  await page.click('#memRecallBtn');
  await page.waitForSelector('#memRecallResults [data-recall-score]');
  assert.match(await page.textContent('#memRecallResults'), /项目规则/);
  await page.close();
});

test('a note a foreign snapshot added says so until it is saved from the editor', async () => {
  writeFileSync(join(ws, 'far.json'), JSON.stringify({
    schemaVersion: 4,
    memoryNotesFull: [{ relPath: 'semantic/far.md', layer: 'semantic', title: '外来', tags: [], body: '外来正文' }],
  }));
  const page = await openMemory();
  await invoke(page, 'restore_data_bundle', { relPath: 'far.json' });
  await page.click('#memRefreshBtn');
  const card = page.locator('[data-open-note="semantic/far.md"]');
  await card.locator('.pill.warn', { hasText: '来自快照 · 待核对' }).waitFor();
  await card.locator('[data-edit-note="semantic/far.md"]').click();
  await waitToast(page, '已载入笔记 外来');
  await clickFor(page, '#memSaveBtn', '已原子写入白盒 Markdown 记忆');
  await page.waitForFunction(() => {
    const c = document.querySelector('[data-open-note="semantic/far.md"]');
    return c && !c.querySelector('.pill.warn');
  });
  assert.equal((await invoke(page, 'memory_list')).find((n) => n.relPath === 'semantic/far.md').fromSnapshot, undefined);
  await page.close();
});

test('profile saved as typed; facts by hand, from the session and deleted; FTS5; page index', async () => {
  const page = await openMemory();
  await page.fill('#userProfileInput', '  偏好中文回答\n');
  await clickFor(page, '#saveProfileBtn', '共享档案已保存');
  assert.equal(readFileSync(join(dataDir, 'shared', 'USER_PROFILE.md'), 'utf8'), '  偏好中文回答\n');

  await clickFor(page, '#memFactsExtractBtn', '请输入待抽取文本');
  await page.fill('#memFactsInput', '我偏好使用 TypeScript 编写前端。');
  await clickFor(page, '#memFactsExtractBtn', '事实已合并：新增 1');
  assert.equal(await page.inputValue('#memFactsInput'), '');
  await page.waitForSelector('#memFactsList [data-del-fact]');

  await page.evaluate(() => {
    const s = window.__tavroPage.state;
    s.sessions.unshift({ id: 'sess-facts', title: 't', turns: [{ role: 'user', text: '禁止在生产库直接执行 DROP 语句。' }, { role: 'assistant', text: '好的' }] });
    s.activeSessionId = 'sess-facts';
  });
  await clickFor(page, '#memFactsFromChatBtn', '已从会话提炼：新增 1');
  const facts = await invoke(page, 'mem_facts_list');
  assert.equal(facts.length, 2, JSON.stringify(facts));
  assert.equal(await page.locator('#memFactsList [data-del-fact]').count(), 2);
  await page.click(`[data-del-fact="${facts[0].id}"]`);
  await page.waitForFunction(() => document.querySelectorAll('#memFactsList [data-del-fact]').length === 1);

  await invoke(page, 'memory_upsert', { layer: 'semantic', slug: 'kb', title: '向量索引', tags: [], body: 'SQLite 全文检索 falcon 关键词' });
  await page.fill('#fts5QueryInput', 'falcon');
  await page.click('#fts5SearchBtn');
  await page.waitForFunction(() => document.getElementById('fts5Results').textContent.includes('semantic/kb.md'));

  await page.fill('#pageIndexPathInput', 'guide.md');
  await page.fill('#pageIndexQueryInput', '依赖');
  await page.click('#pageIndexBtn');
  await page.waitForFunction(() => document.getElementById('pageIndexOut').textContent.includes('=== 命中章节原文 ==='));
  const out = await page.textContent('#pageIndexOut');
  assert.match(out, /^guide\.md（\d+ 行 \/ \d+ 节）\n- \[[^\]]+\] 指南/);
  assert.match(out, /\n  - \[[^\]]+\] 安装/);
  assert.match(out, /\n    - \[[^\]]+\] 依赖/);
  await page.close();
});
