// Professional studio panels (terminal, repository, set-of-marks). The
// panels come later; binding and rendering do nothing yet.
export function createProStudioController(deps) {
  return { bindProStudio() {}, renderProStudio() {}, loadProStudio() {}, deps };
}
