// Rich content in Chromium: the Markdown pipeline with the page libraries
// and without them, sanitising of hostile answers, and diagrams.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, launchBrowser, openFakePage, shot, decodePng, contrastRatio, showSession } from './harness.mjs';

let host, browser, withLibs, noLibs;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  withLibs = await openFakePage(browser, host);
  // The page libraries blocked: every path must fall back to our own.
  const ctx = await browser.newContext();
  await ctx.route('**/vendor/**', (route) => route.abort());
  noLibs = await ctx.newPage();
  await noLibs.addInitScript({ content: 'window.__TAVRO_MANUAL_BOOT__ = true;' });
  await noLibs.goto(`${host.origin}/`);
});
after(async () => { await browser?.close(); host?.stop(); });

// Renders each text in the page and answers a small digest per case.
function renderAll(page, texts, scope = 'a1') {
  return page.evaluate(async ([list, scope]) => {
    const md = await import('/markdown.js');
    await (await import('/lazy-libs.js')).loadRichLibraries();
    return list.map((t) => {
      const html = md.renderMarkdown(t, scope);
      const div = document.createElement('div');
      div.innerHTML = html;
      return {
        html,
        codeLangs: [...div.querySelectorAll('.code-lang')].map((e) => e.textContent),
        folded: [...div.querySelectorAll('.code-block')].map((e) => e.classList.contains('collapsed')),
        foldLabel: div.querySelector('.code-fold-btn')?.textContent || '',
        inlineMath: div.querySelectorAll('.md-math.inline').length,
        displayMath: div.querySelectorAll('.md-math.display').length,
        katex: div.querySelectorAll('.katex-rendered').length,
        links: [...div.querySelectorAll('a[href]')].map((a) => [a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]),
        imgs: div.querySelectorAll('img').length,
        tables: div.querySelectorAll('.table-wrap > table.md-table').length,
        aligns: [...div.querySelectorAll('th')].map((th) => th.getAttribute('align') || ''),
        olStart: div.querySelector('ol')?.start,
        boxes: [...div.querySelectorAll('input')].map((i) => [i.type, i.checked]),
        taskItems: div.querySelectorAll('li.task-item').length,
        notes: [...div.querySelectorAll('.footnotes li')].map((li) => [li.id, li.textContent.trim()]),
        refIds: [...div.querySelectorAll('sup a[id]')].map((a) => a.id),
        text: div.textContent,
      };
    });
  }, [texts, scope]);
}

const lines = (n) => Array.from({ length: n }, (_, i) => `line ${i}`).join('\n');
const CASES = [
  { name: 'streaming fence', text: 'intro\n```sql\nSELECT 1', check: (r) => assert.deepEqual(r.codeLangs, ['sql · 生成中…']) },
  { name: 'closed fence', text: '```sql\nSELECT 1\n```', check: (r) => assert.deepEqual(r.codeLangs, ['sql']) },
  { name: '35 lines fold', text: `\`\`\`\n${lines(35)}\n\`\`\``, check: (r) => { assert.deepEqual(r.folded, [true]); assert.equal(r.foldLabel, '展开全部 (35 行)'); } },
  { name: '34 lines stay open', text: `\`\`\`\n${lines(34)}\n\`\`\``, check: (r) => assert.deepEqual(r.folded, [false]) },
  { name: 'two prices', text: 'It costs $5 and later $10 today', check: (r) => assert.equal(r.inlineMath, 0) },
  { name: 'price after a word', text: 'The total is $19.99 for all', check: (r) => assert.equal(r.inlineMath, 0) },
  { name: 'dollar formula', text: 'Energy $E=mc^2$ holds', check: (r) => assert.equal(r.inlineMath, 1) },
  { name: 'paren formula', text: 'Area \\(a^2\\) here', check: (r) => assert.equal(r.inlineMath, 1) },
  { name: 'display across lines', text: 'A\n$$\n\\sum_i x_i\n$$\nB\n\\[\n\\alpha\n\\]', check: (r) => assert.equal(r.displayMath, 2) },
  { name: 'links', text: '[ok](https://example.com/a) [bad](javascript:alert(1)) [rel](/x)', check: (r) => assert.deepEqual(r.links, [['https://example.com/a', '_blank', 'noopener noreferrer']]) },
  { name: 'images', text: '![a](data:image/png;base64,iVBORw0KGgo=) ![b](data:text/html;base64,PHNjcmlwdD4=)', check: (r) => assert.equal(r.imgs, 1) },
  { name: 'table', text: '| a | b |\n|---|:---:|\n| 1 | x \\| y |\n| 2 |', check: (r) => { assert.equal(r.tables, 1); assert.match(r.text, /x \| y/); assert.deepEqual(r.aligns, ['', 'center']); } },
  { name: 'list numbering goes on', text: '3. three\n4. four', check: (r) => assert.equal(r.olStart, 3) },
  { name: 'task list', text: '- [x] done\n- [ ] todo', check: (r) => { assert.deepEqual(r.boxes, [['checkbox', true], ['checkbox', false]]); assert.equal(r.taskItems, 2); } },
  {
    name: 'footnotes',
    text: '正文[^1]与[^Note]，再引[^1]，未定义[^x]，代码 `[^1]`。\n\n[^note]: 第二条\n[^1]: 脚注内容\n    续行\n[^z]: 无人引用',
    check: (r) => {
      // Whitespace differs by parser (a line break or a new paragraph).
      assert.deepEqual(r.notes.map(([id, t]) => [id, t.replace(/\s+/g, '')]), [['user-content-a1-fn-1', '脚注内容续行↩'], ['user-content-a1-fn-2', '第二条↩']]);
      assert.deepEqual(r.refIds, ['user-content-a1-fnref-1', 'user-content-a1-fnref-2', 'user-content-a1-fnref-1-2']);
      assert.deepEqual(r.links.map((l) => l[0]), ['#user-content-a1-fn-1', '#user-content-a1-fn-2', '#user-content-a1-fn-1', '#user-content-a1-fnref-1', '#user-content-a1-fnref-2']);
      assert.match(r.text, /未定义\[\^x\]，代码 \[\^1\]。/);
      assert.doesNotMatch(r.text, /无人引用|\[\^note\]|\[\^1\]与/);
    },
  },
  { name: 'in-page link', text: '[上文](#intro)', check: (r) => assert.deepEqual(r.links, [['#user-content-intro', null, null]]) },
];

test('the Markdown cases render alike with the libraries and with our own parser', async () => {
  for (const [label, page] of [['libraries', withLibs], ['own parser', noLibs]]) {
    const results = await renderAll(page, CASES.map((c) => c.text));
    CASES.forEach((c, i) => {
      try { c.check(results[i]); } catch (e) { e.message = `${label} / ${c.name}: ${e.message}\n${results[i].html}`; throw e; }
    });
  }
  // Two answers never share note ids: the same text in another answer, or
  // another text without a scope.
  for (const page of [withLibs, noLibs]) {
    const [a2] = await renderAll(page, ['甲[^1]\n\n[^1]: 注'], 'a2');
    // Unscoped (live and group messages): each rendering has its own, even
    // of the same text, and its references lead into its own notes.
    const unscoped = await renderAll(page, ['甲[^1]\n\n[^1]: 注', '乙[^1]\n\n[^1]: 注', '甲[^1]\n\n[^1]: 注'], '');
    assert.deepEqual(a2.refIds, ['user-content-a2-fnref-1']);
    const ids = [a2, ...unscoped].map((r) => r.notes[0][0]);
    assert.equal(new Set(ids).size, 4, ids.join(' '));
    for (const r of unscoped) assert.equal(r.links[0][0], `#${r.notes[0][0]}`);
  }
  // Raw HTML reaches only the library path: spans survive, handlers do not.
  const [span] = await renderAll(withLibs, ['<table><tr><td colspan="2" rowspan="1" onclick="x()">w</td></tr></table>']);
  assert.match(span.html, /<td colspan="2" rowspan="1">w<\/td>/);
  const [lib] = await renderAll(withLibs, ['$x^2$']);
  const [own] = await renderAll(noLibs, ['$\\frac{a}{b} + \\alpha^2$']);
  assert.equal(lib.katex, 1);
  assert.equal(own.katex, 0);
  assert.match(own.html, /math-frac/);
  assert.match(own.text, /α/);
});

test('a streaming answer is cut into finished blocks only outside fences and display formulas', async () => {
  const cuts = await noLibs.evaluate(async () => {
    const { lastBlockCut } = await import('/markdown.js');
    return [
      'a\n\nb', '```\nx\n\ny\n', '```\nx\n```\n\nc', '$$\na\n\nb', '$$a$$\n\nb', 'a\n\nb\n\nc',
      // The block after a blank line has not begun, or may carry on the one before.
      'a\n\n\n', '- a\n\n- b\n\nc', '- a\n\n  b', '1. a\n\n2', '    x\n\n    y', '````\n```\n\nx\n````\n\nz',
    ].map((t) => lastBlockCut(t));
  });
  assert.deepEqual(cuts, [3, 0, 11, 0, 7, 6, 0, 10, 0, 0, 0, 18]);
});

// Renders `answer` through the live reply, `step` characters per delta with
// a full paint after each, and answers the live bubble's HTML beside the
// whole answer rendered at once.
function streamAndRender(page, answer, step) {
  return page.evaluate(async ({ answer, step }) => {
    const md = await import('/markdown.js');
    await (await import('/lazy-libs.js')).loadRichLibraries();
    const p = window.__tavroPage;
    const id = `s${step}`;
    p.state.sessions = [{ id, title: id, turns: [{ id: 'u', role: 'user', text: 'go' }] }];
    p.state.activeSessionId = id;
    p.state.sendingSessions.add(id);
    p.state.streamsBySession.set(id, { text: '', think: '' });
    p.renderChat();
    for (let i = 0; i < answer.length; i += step) {
      window.__fake.emit('chat:delta', { sessionId: id, delta: answer.slice(i, i + step), thinkingDelta: '' });
      p.state.lastHeavyPaintMs = -Infinity;
      p.paintLiveStreamNode();
    }
    // Arrow marker ids are unique per drawing; whitespace between blocks
    // is not content.
    const normal = (root) => {
      for (const tail of root.querySelectorAll('.live-tail')) tail.replaceWith(...tail.childNodes);
      for (const n of [...root.childNodes]) if (n.nodeType === Node.TEXT_NODE && !n.textContent.trim()) n.remove();
      return root.innerHTML.replace(/tq_arrow_\d+/g, 'tq_arrow');
    };
    const live = normal(document.getElementById('liveStreamBubble').cloneNode(true));
    const once = document.createElement('div');
    once.innerHTML = md.renderMarkdown(answer);
    p.state.sendingSessions.delete(id);
    return { live, once: normal(once) };
  }, { answer, step });
}

test('a streamed answer ends as the same markup as the whole answer rendered at once', async () => {
  const answer = [
    '# 标题', '', '段落带 `code` 与 $x^2$，**粗体**。', '',
    '- 松散一', '', '- 松散二', '  续行', '', '  同项第二段', '',
    '3. 第三', '4. 第四', '',
    '```js', 'const a = 1;', '', '```', '',
    '| a | b |', '|---|:-:|', '| 1 | 2 |', '',
    '$$', '\\frac{a}{b}', '', '= c', '$$', '',
    '```mermaid', 'graph TD', 'A-->B', '```', '',
    '    缩进代码', '', '    仍是代码', '',
    '> 引用', '', '见 [文档][d]。', '', '[d]: https://example.com/doc', '', '结尾',
  ].join('\n');
  for (const step of [1, 7, 40]) {
    const { live, once } = await streamAndRender(withLibs, answer, step);
    assert.equal(live, once, `step ${step}`);
  }
  // Without the link definition the finished blocks are kept, not redrawn.
  const plain = answer.slice(0, answer.indexOf('> 引用'));
  const { live, once } = await streamAndRender(withLibs, plain, 3);
  assert.equal(live, once);
});

test('highlighting: labels the library lacks use our lexer, no label stays plain', async () => {
  const out = await withLibs.evaluate(async () => {
    const { highlightCode } = await import('/highlight.js');
    await (await import('/lazy-libs.js')).loadRichLibraries();
    return {
      ps1: highlightCode('Get-ChildItem # list', 'ps1'),
      none: highlightCode('<b>x</b>', ''),
      js: highlightCode('const x = "<i>";', 'js'),
    };
  });
  assert.match(out.ps1, /<span class="hl-kw">Get-ChildItem<\/span>/);
  assert.match(out.ps1, /<span class="hl-cmt"># list<\/span>/);
  const own = await noLibs.evaluate(async () => (await import('/highlight.js')).highlightCode('{"a": 1, "b": true}', 'jsonc'));
  assert.match(own, /<span class="hl-key">&quot;a&quot;<\/span>: <span class="hl-num">1<\/span>/);
  assert.equal(out.none, '&lt;b&gt;x&lt;/b&gt;');
  assert.doesNotMatch(out.js, /<i>/);
});

test('formulas and highlighting load on first use and the feed is drawn again with them', async () => {
  const page = await openFakePage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  const atBoot = await page.evaluate(() => [typeof katex, typeof hljs, typeof mermaid, document.querySelectorAll('script[src*="katex"], script[src*="highlight"], link[href*="katex"]').length]);
  assert.deepEqual(atBoot, ['undefined', 'undefined', 'undefined', 0]);
  await page.evaluate(() => {
    const p = window.__tavroPage;
    p.state.sessions = [{ id: 'f1', title: 'f', turns: [{ id: 'u1', role: 'user', text: 'q' }, { id: 'a1', role: 'assistant', text: '式 $x^2$\n\n```js\nconst a = 1;\n```' }] }];
    p.state.activeSessionId = 'f1';
    p.renderChat();
  });
  await page.waitForSelector('[data-turn-id="a1"] .katex-rendered');
  await page.waitForSelector('[data-turn-id="a1"] code .hljs-keyword');
  await page.context().close();
});

test('a hostile answer runs no script and cannot forge page controls or shadow ids', async () => {
  const hostile = [
    '<img src=x onerror="window.__pwned=1">',
    '<svg><script>window.__pwned=2</script></svg>',
    '<a href="javascript:window.__pwned=3" id="x">click</a>',
    '<div data-quick-send="rm -rf" data-turn-act="delete" class="quick-btn">fake</div>',
    '<span data-choice-opt="forged" class="choice-card">forged option</span>',
    '<img name="chatInput" id="sendChatBtn" src="https://example.com/a.png">',
    '<form action="https://evil"><button>go</button></form>',
    '<iframe src="https://evil"></iframe>',
  ].join('\n\n');
  const r = await withLibs.evaluate(async (text) => {
    const page = window.__tavroPage;
    const s = page.state;
    s.sessions = [{ id: 'h1', title: 'h', turns: [{ id: 'u1', role: 'user', text: 'q' }, { id: 'a1', role: 'assistant', text }] }];
    s.activeSessionId = 'h1';
    page.renderChat();
    document.getElementById('chatInput').value = 'draft in the composer';
    const bubble = document.querySelector('[data-turn-id="a1"] .md');
    bubble.querySelectorAll('*').forEach((el) => el.click());
    await new Promise((res) => setTimeout(res, 300));
    return {
      pwned: window.__pwned,
      dataAttrs: [...bubble.querySelectorAll('*')].some((el) => [...el.attributes].some((a) => a.name.startsWith('data-'))),
      sendBtnIsButton: document.getElementById('sendChatBtn')?.tagName,
      forms: bubble.querySelectorAll('form, iframe, script, button').length,
      sends: window.__fake.calls.filter((c) => c.cmd === 'send_chat' || c.cmd === 'delete_turn').length,
    };
  }, hostile);
  assert.equal(r.pwned, undefined);
  assert.equal(r.dataAttrs, false);
  assert.equal(r.sendBtnIsButton, 'BUTTON');
  assert.equal(r.forms, 0);
  assert.equal(r.sends, 0);
});

test('diagrams: the library draws them with visible SVG labels; an init block cannot switch HTML labels back', async () => {
  const r = await withLibs.evaluate(async () => {
    const md = await import('/markdown.js');
    const host = document.createElement('div');
    document.body.append(host);
    host.innerHTML = md.renderMarkdown('```mermaid\n%%{init: {"htmlLabels": true, "flowchart": {"htmlLabels": true}}}%%\ngraph TD\nA[开始节点] --> B{判断}\n```\n\n```mermaid\npie\n"甲" : 3\n"乙" : 5\n```\n\n```mermaid\nnot a diagram\n```');
    const before = host.querySelectorAll('[data-mermaid-pending="1"]').length;
    const waitLine = host.querySelectorAll('.mermaid-box')[1]?.textContent.includes('正在离线渲染 Mermaid 矢量图…');
    await md.hydrateMermaidDiagrams(host);
    const svgs = [...host.querySelectorAll('.mermaid-svg')];
    return {
      before, waitLine,
      plainCode: host.querySelectorAll('.code-block').length,
      drawn: svgs.length,
      foreign: host.querySelectorAll('.mermaid-svg foreignObject').length,
      labels: svgs.map((s) => s.textContent),
    };
  });
  assert.equal(r.before, 2);
  assert.equal(r.waitLine, true);
  assert.equal(r.plainCode, 1);
  assert.equal(r.drawn, 2);
  assert.equal(r.foreign, 0);
  assert.match(r.labels[0], /开始节点/);
  assert.match(r.labels[1], /甲/);
  await shot(withLibs, 'diagrams');
});

test('cards: deliverables from traces and text, locked choices, approval of a pending ticket', async () => {
  const r = await withLibs.evaluate(async () => {
    const { extractDeliverableFiles, renderDeliverableCardsHtml } = await import('/file-cards.js');
    const { renderChoiceCardsHtml } = await import('/choice-cards.js');
    const turn = {
      role: 'assistant',
      text: '已导出 `exports/report.docx` 和 `exports/../etc.md`，见审批单 `tkt_ab12cd34-5',
      toolTrace: [
        { tool: 'office_export_docx', ok: true, preview: JSON.stringify({ ok: true, result: { files: [{ relPath: 'exports/report.docx', bytes: 2048 }] } }) },
        { tool: 'workspace.write_file', ok: true, preview: 'saved "path":"C:\\\\abs" "relPath":"notes\\\\a.md"' },
        { tool: 'workspace.write_file', ok: false, preview: '{"relPath":"failed.md"}' },
        { tool: 'web_search', ok: true, preview: '{"relPath":"not-a-deliverable.md"}' },
        { tool: 'office.pack_zip', ok: true, preview: '{"path":"/etc/passwd"}' },
      ],
    };
    const files = extractDeliverableFiles(turn);
    const tickets = [{ id: 'tkt_ab12cd34-5', status: 'pending', toolName: 'http_w', target: 'POST https://api.example/<x>' }];
    const div = document.createElement('div');
    div.innerHTML = renderDeliverableCardsHtml(turn, tickets);
    // A ticket whose id is only the text's id cut at the hyphen is another one.
    const cutId = renderDeliverableCardsHtml(turn, [{ ...tickets[0], id: 'tkt_ab12cd34' }]);
    const resolved = renderDeliverableCardsHtml(turn, [{ ...tickets[0], status: 'approved' }]);
    const locked = document.createElement('div');
    locked.innerHTML = renderChoiceCardsHtml([{ id: 'c1', title: 'T', control: 'comparison', grounded: true, selectedId: 'o2',
      options: [{ id: 'o1', label: 'A', sources: [{ title: 'x', url: 'javascript:1' }, { title: 'doc', url: 'https://d.example' }] }, { id: 'o2', label: 'B' }] }], true);
    return {
      files: files.map((f) => [f.path, f.bytes]),
      approval: div.querySelectorAll('.inline-approval-card').length,
      approvalId: div.querySelector('.inline-approval-card')?.getAttribute('data-ticket-id'),
      approvalTarget: div.querySelector('.inline-approval-card .target')?.textContent,
      cutIdApproval: cutId.includes('inline-approval-card'),
      sizes: [...div.querySelectorAll('.deliverable-meta small:last-child')].map((e) => e.textContent),
      resolvedApproval: resolved.includes('inline-approval-card'),
      lockedHead: locked.querySelector('.choice-cards-hint').textContent,
      disabled: [...locked.querySelectorAll('.choice-card')].every((b) => b.disabled),
      selected: locked.querySelector('.choice-card.selected .choice-card-tag')?.textContent,
      pill: locked.querySelector('.choice-pill').textContent,
      sourceLinks: [...locked.querySelectorAll('a')].map((a) => a.getAttribute('href')),
    };
  });
  assert.deepEqual(r.files, [['exports/report.docx', 2048], ['C:/abs', 0], ['notes/a.md', 0]]);
  assert.equal(r.approval, 1);
  assert.equal(r.approvalId, 'tkt_ab12cd34-5');
  assert.equal(r.approvalTarget, '发往 POST https://api.example/<x>');
  assert.equal(r.cutIdApproval, false);
  assert.deepEqual(r.sizes.slice(0, 1), ['2.0 KB']);
  assert.equal(r.resolvedApproval, false);
  assert.equal(r.lockedHead, 'Earlier choices · 已锁定');
  assert.equal(r.disabled, true);
  assert.equal(r.selected, '✓ 已选择');
  assert.equal(r.pill, '已查证对比');
  assert.deepEqual(r.sourceLinks, ['https://d.example']);
});

test('an open task box in an answer stands out on every light palette (3:1 against its ground)', async () => {
  const page = await openFakePage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  await showSession(page, { id: 'tasks', title: '清单', turns: [{ id: 'q', role: 'user', text: '清单' }, { id: 'a', role: 'assistant', text: '- [ ] 待办事项\n- [x] 已完成' }] });
  const box = page.locator('.msg.assistant .md li.task-item input[type="checkbox"]:not(:checked)').first();
  for (const palette of ['crystal', 'alabaster', 'studio']) {
    await page.evaluate((pal) => { document.documentElement.setAttribute('data-theme', 'light'); document.documentElement.setAttribute('data-palette', pal); }, palette);
    const r = await box.boundingBox();
    assert.ok(r && r.width >= 10 && r.height >= 10 && Math.abs(r.width - r.height) <= 1, `${palette}: box ${JSON.stringify(r)}`);
    const pad = 3;
    const clip = { x: Math.floor(r.x) - pad, y: Math.floor(r.y) - pad, width: Math.ceil(r.width) + 2 * pad, height: Math.ceil(r.height) + 2 * pad };
    const png = decodePng(await page.screenshot({ clip }));
    const ground = png.at(0, 0);
    let edge = 1;
    for (let y = pad; y < png.height - pad; y++) for (let x = pad; x < png.width - pad; x++) edge = Math.max(edge, contrastRatio(png.at(x, y), ground));
    assert.ok(edge >= 3, `${palette}: the box's edge reaches only ${edge.toFixed(2)}:1 against ${ground}`);
  }
  await page.context().close();
});
