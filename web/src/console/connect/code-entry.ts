// The six code boxes' editing rules, apart from the page so they can be
// checked as tables.
export const CODE_LENGTH = 6;

/** Six digits, the first not 0: the relay hands out no other codes. */
export function validCode(digits: readonly string[]): boolean {
  return /^[1-9]\d{5}$/.test(digits.join(""));
}

export interface Filled {
  digits: string[];
  /** Six more digits after a code pasted from the first box: the pairing code. */
  pairing?: string;
  focus: number;
}

/** Writes the digits of a text into the boxes from box `from` on; null when it holds none. */
export function fillCode(digits: readonly string[], from: number, text: string): Filled | null {
  const d = text.replace(/\D/g, "");
  if (!d) return null;
  const out = [...digits];
  const n = Math.min(d.length, CODE_LENGTH - from);
  for (let i = 0; i < n; i++) out[from + i] = d[i]!;
  const rest = d.slice(CODE_LENGTH);
  const filled: Filled = { digits: out, focus: Math.min(from + n, CODE_LENGTH - 1) };
  if (from === 0 && rest.length === CODE_LENGTH) filled.pairing = rest;
  return filled;
}

/** Backspace in box i: empties it, or when empty the box before, which takes the focus. */
export function backspace(digits: readonly string[], i: number): { digits: string[]; focus: number } {
  const out = [...digits];
  if (out[i]) {
    out[i] = "";
    return { digits: out, focus: i };
  }
  if (i > 0) out[i - 1] = "";
  return { digits: out, focus: Math.max(0, i - 1) };
}

/** The pairing field keeps at most six digits. */
export function pairingDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, CODE_LENGTH);
}
