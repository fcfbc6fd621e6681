/**
 * Numbers a session's connection attempts, so that the replies and events
 * of an abandoned attempt are dropped.
 */
export class AttemptGate {
  generation = 0;
  pending: number | null = null;

  begin(): number {
    this.generation++;
    this.pending = this.generation;
    return this.generation;
  }

  accepts(g: number): boolean {
    return g === this.generation;
  }

  finish(g: number): void {
    if (this.pending === g) this.pending = null;
  }

  /** Every earlier attempt stops being accepted. */
  invalidate(): void {
    this.generation++;
    this.pending = null;
  }

  get attempting(): boolean {
    return this.pending !== null;
  }
}
