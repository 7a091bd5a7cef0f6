// The approval desk component of the groups view. It comes later.
export function createApprovalDesk(deps) {
  return { bind() {}, render() {}, refresh() {}, load() {}, deps };
}
