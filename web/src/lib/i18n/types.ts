// A text table entry: a text with "{name}" placeholders, or a function of the
// parameters where the wording depends on a number or a condition.
export type Params = Record<string, unknown>;
export type Entry = string | ((params: Params) => string);
export type Language = "zh" | "en";

/** The English plural rule: exactly one takes the singular. */
export function plural(n: unknown, singular: string, pluralForm: string): string {
  return Number(n) === 1 ? singular : pluralForm;
}

/** Whether the number `a` is greater than `b`, both read as numbers. */
export function newer(a: unknown, b: unknown): boolean {
  return Number(a) > Number(b);
}
