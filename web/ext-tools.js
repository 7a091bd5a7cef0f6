// Built-in tools, HTTP tools, IM channels and triggers of the ecosystem
// centre. The views come later; the controller already answers its names.
export const BUILTIN_TOOL_COUNT = 14;

export function createExtendedToolsController(deps) {
  return {
    builtinCount: BUILTIN_TOOL_COUNT,
    bindExtendedTools() {},
    renderBuiltinStrip() {},
    selectBuiltinTool() {},
    loadEcosystem() {},
    deps,
  };
}
