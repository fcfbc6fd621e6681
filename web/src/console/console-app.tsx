/** The console window's content. */
export function ConsoleApp() {
  return <div className="app" />;
}
