// The page's line pictograms: a 24 × 24 view box, round 1.8-unit strokes in
// the text colour, no fill, hidden from assistive technology, and the
// application's own icon.
import type { ReactNode } from "react";

export interface IconProps {
  /** In CSS pixels; 18 when not given. */
  size?: number;
  className?: string;
}

function line(body: ReactNode) {
  return function Icon({ size = 18, className }: IconProps) {
    return (
      <svg
        width={size}
        height={size}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={1.8}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
        focusable="false"
        className={className}
      >
        {body}
      </svg>
    );
  };
}

export const PlusIcon = line(<path d="M12 5v14M5 12h14" />);
export const MouseIcon = line(
  <>
    <rect x="6" y="3" width="12" height="18" rx="6" />
    <path d="M12 7v4" />
  </>,
);
export const PointerIcon = line(<path d="M5 3l6 17 2.5-7L20 10.5z" />);
export const GamepadIcon = line(
  <>
    <path d="M7 7h10a4 4 0 0 1 4 4l0.5 5a2.5 2.5 0 0 1-4.5 1.6L15.5 16h-7L7 17.6A2.5 2.5 0 0 1 2.5 16L3 11a4 4 0 0 1 4-4z" />
    <path d="M7.5 10v3M6 11.5h3M15.5 11h.01M17.5 13h.01" />
  </>,
);
export const GridIcon = line(
  <>
    <rect x="4" y="4" width="7" height="7" rx="1.5" />
    <rect x="13" y="4" width="7" height="7" rx="1.5" />
    <rect x="4" y="13" width="7" height="7" rx="1.5" />
    <rect x="13" y="13" width="7" height="7" rx="1.5" />
  </>,
);
export const MonitorIcon = line(
  <>
    <rect x="3" y="4" width="18" height="12" rx="2" />
    <path d="M8 20h8M12 16v4" />
  </>,
);
export const CrossIcon = line(<path d="M6 6l12 12M18 6L6 18" />);
export const PopOutIcon = line(
  <>
    <path d="M14 4h6v6M20 4l-8 8" />
    <path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" />
  </>,
);
export const PopInIcon = line(
  <>
    <path d="M20 4l-8 8M12 6v6h6" />
    <path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" />
  </>,
);
export const SlidersIcon = line(
  <path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1M15 4v4M9 10v4M17 16v4" />,
);
export const KeyboardIcon = line(
  <>
    <rect x="2.5" y="6" width="19" height="12" rx="2" />
    <path d="M6 10h.01M10 10h.01M14 10h.01M18 10h.01M8 14h8" />
  </>,
);
export const ClipboardIcon = line(
  <>
    <rect x="5" y="5" width="14" height="16" rx="2" />
    <path d="M9 3h6v4H9z" />
  </>,
);
export const SpeakerIcon = line(
  <>
    <path d="M4 9v6h4l5 4V5L8 9z" />
    <path d="M16.5 9a4 4 0 0 1 0 6M19 6.5a7.5 7.5 0 0 1 0 11" />
  </>,
);
export const SpeakerOffIcon = line(
  <>
    <path d="M4 9v6h4l5 4V5L8 9z" />
    <path d="M17 10l4 4M21 10l-4 4" />
  </>,
);
export const MicIcon = line(
  <>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" />
  </>,
);
export const MicOffIcon = line(
  <>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M4 4l16 16" />
  </>,
);
const shield = "M12 3l7 3v5c0 4.5-3 8-7 10-4-2-7-5.5-7-10V6z";
export const ShieldOnIcon = line(
  <>
    <path d={shield} />
    <path d="M9.5 10h.01M14.5 10h.01M9.5 14a3.5 3.5 0 0 0 5 0" />
  </>,
);
export const ShieldOffIcon = line(
  <>
    <path d={shield} />
    <path d="M9 12h6" />
  </>,
);
export const FullscreenIcon = line(<path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5" />);
export const FullscreenExitIcon = line(<path d="M9 4v5H4M20 9h-5V4M15 20v-5h5M4 15h5v5" />);
export const PowerIcon = line(<path d="M12 3v8M7 6.5a7 7 0 1 0 10 0" />);
export const RefreshIcon = line(
  <>
    <path d="M20 11a8 8 0 0 0-14.5-4.5L4 8M4 4v4h4" />
    <path d="M4 13a8 8 0 0 0 14.5 4.5L20 16M20 20v-4h-4" />
  </>,
);
export const ChevronDownIcon = line(<path d="M6 9l6 6 6-6" />);
export const SwapIcon = line(<path d="M4 8h14l-4-4M20 16H6l4 4" />);
export const ViewStyleIcon = line(
  <>
    <rect x="3" y="4" width="18" height="12" rx="2" />
    <path d="M8 10h8M8 10l2-2M8 10l2 2M16 10l-2-2M16 10l-2 2M9 20h6" />
  </>,
);
export const LightningIcon = line(<path d="M13 3L5 13h6l-1 8 8-10h-6z" />);
export const ChipIcon = line(
  <>
    <rect x="7" y="7" width="10" height="10" rx="1.5" />
    <path d="M10 4v3M14 4v3M10 17v3M14 17v3M4 10h3M4 14h3M17 10h3M17 14h3" />
  </>,
);
export const InfoIcon = line(
  <>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 11v5M12 8h.01" />
  </>,
);
export const WarningIcon = line(
  <>
    <path d="M12 4L2.5 20h19z" />
    <path d="M12 10v4M12 17h.01" />
  </>,
);
export const PencilIcon = line(<path d="M4 20l1-4L16 5l3 3L8 19zM14 7l3 3" />);
export const GearIcon = line(
  <>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
  </>,
);
export const ServerIcon = line(
  <>
    <rect x="4" y="4" width="16" height="7" rx="1.5" />
    <rect x="4" y="13" width="16" height="7" rx="1.5" />
    <path d="M8 7.5h.01M8 16.5h.01" />
  </>,
);
export const CopyIcon = line(
  <>
    <rect x="9" y="9" width="11" height="11" rx="2" />
    <path d="M15 9V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7a2 2 0 0 0 2 2h3" />
  </>,
);
export const CheckIcon = line(<path d="M5 12.5l4.5 4.5L19 7" />);
export const SearchIcon = line(
  <>
    <circle cx="11" cy="11" r="6.5" />
    <path d="M16 16l4.5 4.5" />
  </>,
);

/** The application's icon, shown as an image. */
export function AppIcon({ size = 28 }: { size?: number }) {
  return <img src="/icon.png" width={size} height={size} alt="" draggable={false} />;
}
