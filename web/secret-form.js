// Secret fields: read-only on the page, typed into the system dialog. The
// forms that use it come later.
export function createSecretForm(deps) {
  return { bind() {}, render() { return ''; }, load() {}, deps };
}
