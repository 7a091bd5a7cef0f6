// Secret fields: read-only on the page, typed into the system dialog. The
// page learns only whether something was saved and under which id.
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

export function createSecretForm(deps) {
  const { $, state, invoke, showToast } = deps;

  async function askNative(target, id) {
    try {
      const r = await invoke('save_secret_native', { target, id: id || null });
      if (!r?.saved) { showToast('已取消，密钥未改动'); return null; }
      const leftOut = Array.isArray(r.leftOut) ? r.leftOut : [];
      showToast(leftOut.length
        ? `密钥已加密保存（明文未经过页面）；HTTP 工具「${leftOut.join('」「')}」的路径越出其前缀，不会使用此密钥`
        : '密钥已加密保存（明文未经过页面）', { keep: leftOut.length > 0 });
      return r;
    } catch (e) {
      showToast(`系统弹窗不可用：${errText(e)}`);
      return null;
    }
  }

  async function clearWith(run, okText) {
    try { await run(); showToast(okText); } catch (e) { showToast(`清除失败：${errText(e)}`); }
  }

  async function onGlama(e) {
    if (!e.shiftKey) { await askNative('glama'); return; }
    await clearWith(async () => { state.settings = await invoke('mcp_set_glama_key', { apiKey: '' }); }, '已清除 Glama API Key');
  }

  async function onHttpEnv(e) {
    const name = String($('htSecretKeyInput')?.value ?? '').trim();
    if (!name) { showToast('请先填大写密钥变量名（如 YUQUE_TOKEN）'); return; }
    if (!e.shiftKey) { await askNative('http_env', name); return; }
    await clearWith(() => invoke('http_tool_set_secret', { envKey: name, value: '' }), `已清除密钥 ${name.toUpperCase()}`);
  }

  async function onMcpServer() {
    const r = await askNative('mcp_server', state.editingMcpId || state.nativeMcpId || '');
    if (r?.id) state.nativeMcpId = r.id;
  }

  async function onImChannel() {
    const r = await askNative('im_channel', state.nativeImChannelId || '');
    if (r?.id) state.nativeImChannelId = r.id;
  }

  function bind() {
    for (const [id, fn] of [['mktSaveGlamaKeyBtn', onGlama], ['htSaveSecretBtn', onHttpEnv], ['mcpAuthSecretNativeBtn', onMcpServer], ['imSecretNativeBtn', onImChannel]])
      $(id)?.addEventListener('click', fn);
  }

  async function clearImChannelSecret(id) {
    const list = await invoke('im_channel_clear_secret', { id });
    showToast('已清除该通道的入站密钥（AES-256-GCM 条目已删除）');
    return list;
  }

  return { bind, clearImChannelSecret, askNative };
}
