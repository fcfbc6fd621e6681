/**
 * The control code as the host window shows it: six digits, leading zeros
 * kept, split after the third; "··· ···" while there is none.
 */
export function formatHostCode(code: number | null | undefined): string {
  if (code === null || code === undefined) return "··· ···";
  const digits = String(code).padStart(6, "0");
  return `${digits.slice(0, 3)} ${digits.slice(3)}`;
}
