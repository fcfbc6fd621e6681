// The texts of problems, notices and a session's state line.
import { translate } from "../../lib/i18n";
import type { Problem } from "../client";

export interface Notice {
  kind: string;
  [field: string]: unknown;
}

function fieldsOf(record: { kind: string; [field: string]: unknown }): Record<string, unknown> {
  const { kind: _kind, ...rest } = record;
  return rest;
}

export function problemText(problem: Problem): string {
  return translate(`problem.${problem.kind}`, fieldsOf(problem));
}

export function noticeText(notice: Notice): string {
  if (notice.kind === "fileError") {
    return translate("notice.fileError", { name: notice.name, reason: translate(`fileError.${String(notice.error)}`) });
  }
  return translate(`notice.${notice.kind}`, fieldsOf(notice));
}

/** A thrown value as a Problem: an object with a text kind is one already. */
export function toProblem(value: unknown): Problem {
  if (value && typeof value === "object" && typeof (value as { kind?: unknown }).kind === "string") {
    return value as Problem;
  }
  const detail = value instanceof Error ? value.message : String(value);
  return { kind: "failed", detail };
}

export function errorText(value: unknown): string {
  return problemText(toProblem(value));
}

export function updateProblemText(problem: Problem): string {
  return translate(`update.problem.${problem.kind}`, fieldsOf(problem));
}

export interface StatusSource {
  state: "connecting" | "live" | "reconnecting" | "waiting" | "closed";
  closedReason: Problem | null;
  stats: { fps: number; rttMs: number | null };
}

export function statusLine(s: StatusSource): string {
  switch (s.state) {
    case "live":
      return `${Math.round(s.stats.fps)} fps · ${s.stats.rttMs === null ? "—" : Math.round(s.stats.rttMs)} ms`;
    case "reconnecting":
      return translate("common.reconnecting");
    case "waiting":
      return translate("common.waiting");
    case "connecting":
      return translate("common.connecting");
    case "closed":
      return s.closedReason ? problemText(s.closedReason) : translate("common.disconnected");
  }
}
