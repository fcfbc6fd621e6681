// The rows every session menu is made of: a choice, a switch with its lines,
// a separator, a title and a footer.
import type { ReactNode } from "react";

export interface MenuItemProps {
  label: ReactNode;
  hint?: ReactNode;
  icon?: ReactNode;
  side?: ReactNode;
  marked?: boolean;
  disabled?: boolean;
  title?: string;
  onChoose(): void;
}

export function MenuItem(p: MenuItemProps) {
  return (
    <button
      type="button"
      role="menuitemradio"
      aria-checked={!!p.marked}
      className={p.marked ? "menu-item marked" : "menu-item"}
      disabled={p.disabled}
      title={p.title}
      onClick={p.onChoose}
    >
      {p.icon && <span className="menu-icon">{p.icon}</span>}
      <span className="menu-text">
        <span className="menu-label">{p.label}</span>
        {p.hint && <span className="menu-hint">{p.hint}</span>}
      </span>
      {p.side && <span className="menu-side">{p.side}</span>}
    </button>
  );
}

export interface MenuSwitchProps {
  label: string;
  lines?: ReactNode[];
  checked: boolean;
  disabled?: boolean;
  onChange(on: boolean): void;
}

export function MenuSwitch(p: MenuSwitchProps) {
  return (
    <div className={p.disabled ? "menu-switch disabled" : "menu-switch"}>
      <span className="menu-text">
        <span className="menu-label">{p.label}</span>
        {(p.lines ?? []).filter(Boolean).map((line, i) => (
          <span key={i} className="menu-hint">
            {line}
          </span>
        ))}
      </span>
      <button
        type="button"
        role="switch"
        aria-checked={p.checked}
        aria-label={p.label}
        className={p.checked ? "switch checked" : "switch"}
        disabled={p.disabled}
        onClick={() => p.onChange(!p.checked)}
      />
    </div>
  );
}

export function Separator() {
  return <div className="menu-sep" role="separator" />;
}

export function MenuTitle({ children }: { children: ReactNode }) {
  return <div className="menu-title">{children}</div>;
}

export function MenuFooter({ children }: { children: ReactNode }) {
  return <div className="menu-foot">{children}</div>;
}
