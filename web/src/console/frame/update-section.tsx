// The settings menu's updates: the state the shell last reported, its one
// action, the download's progress, the channel and the automatic check. It
// changes only when the shell sends a new status, never ahead of it.
import { useTranslate, translate } from "../../lib/i18n";
import type { Problem } from "../client";
import { RefreshIcon } from "../icons";
import { updateProblemText } from "../session/text";
import type { FrameClient } from "./frame-types";

export interface Release {
  version: string;
  prerelease: boolean;
  page?: string;
}

export interface UpdateStatus {
  enabled: boolean;
  current?: string;
  channel: "stable" | "prerelease";
  autoCheck: boolean;
  canInstall: boolean;
  state: "idle" | "checking" | "upToDate" | "available" | "downloading" | "installing" | "failed";
  release?: Release | null;
  received?: number;
  total?: number;
  problem?: Problem;
}

const states = new Set(["idle", "checking", "upToDate", "available", "downloading", "installing", "failed"]);

/** The shell's status as the page reads it, or null when there is none. */
export function readUpdateStatus(value: unknown): UpdateStatus | null {
  if (!value || typeof value !== "object") return null;
  const u = value as UpdateStatus;
  return states.has(u.state) ? u : null;
}

/** The status's release, in the states that carry one. */
export function releaseOf(u: UpdateStatus): Release | null {
  const carries = u.state === "available" || u.state === "downloading" || u.state === "installing" || u.state === "failed";
  return carries && u.release && typeof u.release.version === "string" ? u.release : null;
}

/** The downloaded share in whole percent: 0 until the total is known. */
export function downloadPercent(u: UpdateStatus): number {
  if (u.state !== "downloading" || !u.total || u.total <= 0) return 0;
  return Math.min(100, Math.floor(((u.received ?? 0) * 100) / u.total));
}

export function updateStatusText(u: UpdateStatus): string {
  const version = releaseOf(u)?.version ?? "";
  switch (u.state) {
    case "idle":
      return translate("update.idle");
    case "checking":
      return translate("update.checking");
    case "upToDate":
      return translate("update.upToDate");
    case "available":
      return translate("update.available", { version });
    case "downloading":
      return translate("update.downloading", { version, pct: downloadPercent(u) });
    case "installing":
      return translate("update.installing", { version });
    case "failed": {
      const reason = u.problem ? updateProblemText(u.problem) : "—";
      return releaseOf(u) ? translate("update.failedInstall", { version, reason }) : translate("update.failedCheck", { reason });
    }
  }
}

export function UpdateButton({ status: u, client }: { status: UpdateStatus; client: FrameClient }) {
  const t = useTranslate();
  const updates = client.updates;
  if (!updates || u.state === "downloading" || u.state === "installing") return null;
  if (releaseOf(u)) {
    const manual = !u.canInstall || (u.state === "failed" && u.problem?.kind === "noPermission");
    const label = manual ? "update.download" : u.state === "failed" ? "update.retry" : "update.install";
    return (
      <button type="button" className="chip accent" onClick={() => void updates.install().catch(() => {})}>
        {t(label)}
      </button>
    );
  }
  const checking = u.state === "checking";
  return (
    <button type="button" className="chip" disabled={checking} onClick={() => void updates.check().catch(() => {})}>
      <RefreshIcon size={13} className={checking ? "spinning" : undefined} />
      {t("update.check")}
    </button>
  );
}

export function UpdateSection({ status, client }: { status: unknown; client: FrameClient }) {
  const t = useTranslate();
  const u = readUpdateStatus(status);
  const updates = client.updates;
  if (!u || !u.enabled || !updates) return null;
  const release = releaseOf(u);
  const pct = downloadPercent(u);
  const installNow = u.canInstall && (u.state === "available" || (u.state === "failed" && release !== null));
  const ignore = () => {};
  return (
    <div className="am-group am-updates">
      <div className="am-row stacked">
        <div className="am-line">
          <span>{t("update.title")}</span>
          <UpdateButton status={u} client={client} />
        </div>
        <div className={`am-update ${u.state}`} role={u.state === "failed" ? "alert" : undefined}>
          {updateStatusText(u)}
          {release?.prerelease && <span className="badge warn">{t("update.prereleaseBadge")}</span>}
          {release && (
            <button type="button" className="link-button" onClick={() => void updates.openPage().catch(ignore)}>
              {t("update.notes")}
            </button>
          )}
        </div>
      </div>
      {u.state === "downloading" && (
        <div className="am-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
          <div style={{ width: `${pct}%` }} />
        </div>
      )}
      {installNow && <div className="am-hint">{t("update.restartHint")}</div>}
      {!u.canInstall && release && <div className="am-hint">{t("update.manualHint")}</div>}
      <div className="am-row stacked">
        <div className="am-line">
          <span>{t("update.channel")}</span>
          <div className="segmented" role="group" aria-label={t("update.channel")}>
            {(["stable", "prerelease"] as const).map((c) => (
              <button
                key={c}
                type="button"
                className={u.channel === c ? "active" : undefined}
                aria-pressed={u.channel === c}
                onClick={() => void updates.setChannel(c).catch(ignore)}
              >
                {t(`update.channel.${c}`)}
              </button>
            ))}
          </div>
        </div>
        <div className="am-hint">{t(`update.channelHint.${u.channel}`)}</div>
      </div>
      <label className="am-row" title={t("update.autoHint")}>
        <span>{t("update.auto")}</span>
        <button
          type="button"
          role="switch"
          aria-checked={u.autoCheck}
          aria-label={t("update.auto")}
          className={u.autoCheck ? "switch checked" : "switch"}
          onClick={() => void updates.setAutoCheck(!u.autoCheck).catch(ignore)}
        />
      </label>
    </div>
  );
}
