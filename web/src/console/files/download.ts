// Downloading the files the host offered on its clipboard. Until it is built
// nothing is saved: it answers false, as when the user cancels.
export function downloadRemoteItems(
  _sid: number,
  _clip: number,
  _items: unknown[],
  _progress: (done: number, total: number) => void,
): Promise<boolean> {
  return Promise.resolve(false);
}
