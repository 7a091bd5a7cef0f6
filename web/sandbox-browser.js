// The sandbox browser pane beside the chat. It comes later; its element
// lookups are null-safe so the chat view works without it.
export function createSandboxBrowserController(deps) {
  return { bindSandboxBrowser() {}, renderSandboxBrowser() {}, onSnapshot() {}, deps };
}
