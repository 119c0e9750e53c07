// The pictures and colours a camera group can carry.

export const groupColors: Record<string, string> = {
  iconBlueLight: '#60a5fa',
  iconCyanLight: '#22d3ee',
  iconIndigoLight: '#818cf8',
  iconPurpleLight: '#c084fc',
  iconPinkLight: '#f472b6',
  iconBrownDark: '#92400e',
  iconRedDark: '#b91c1c',
  iconOrangeDark: '#c2410c',
  iconYellowDark: '#a16207',
  iconGreenLight: '#4ade80',
  iconMintLight: '#6ee7b7',
  iconTealLight: '#2dd4bf',
};

export const groupIcons: Record<string, string> = {
  home: 'M3 11l9-7 9 7v9H3zM10 20v-6h4v6',
  office: 'M5 21V3h14v18M9 7h2M13 7h2M9 11h2M13 11h2M9 15h2M13 15h2',
  garage: 'M3 10l9-6 9 6v11H3zM7 21v-8h10v8M7 16h10',
  car: 'M3 16v-4l2-5h14l2 5v4zM6.5 16a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zM17.5 16a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zM3 12h18',
  tree: 'M12 3l6 9h-4l4 6H6l4-6H6zM12 18v4',
  door: 'M6 21V3h12v18M4 21h16M14 12h.01',
  window: 'M4 4h16v16H4zM12 4v16M4 12h16',
  star: 'M12 3l2.8 6 6.2.6-4.7 4.2 1.4 6.2L12 17l-5.7 3 1.4-6.2L3 9.6 9.2 9z',
  heart: 'M12 20s-8-5-8-11a4.5 4.5 0 0 1 8-2.5A4.5 4.5 0 0 1 20 9c0 6-8 11-8 11z',
  circle: 'M12 4a8 8 0 1 0 0 16 8 8 0 0 0 0-16z',
  square: 'M5 5h14v14H5z',
  triangle: 'M12 4l9 16H3z',
  diamond: 'M12 3l9 9-9 9-9-9z',
  hexagon: 'M12 3l8 4.5v9L12 21l-8-4.5v-9z',
  flag: 'M5 21V4M5 4h12l-3 4 3 4H5',
  bell: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20h4',
  key: 'M8 10a4 4 0 1 0 0 .01zM12 12h9M18 12v3M21 12v2',
  lock: 'M5 11h14v10H5zM8 11V7a4 4 0 0 1 8 0v4',
  camera: 'M4 8h3l2-3h6l2 3h3v11H4zM12 10a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7z',
  eye: 'M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
  sun: 'M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2',
  moon: 'M20 14A8 8 0 1 1 10 4a6 6 0 0 0 10 10z',
  cloud: 'M7 18h10a4 4 0 0 0 0-8 6 6 0 0 0-11.5 1.5A3.3 3.3 0 0 0 7 18z',
  bolt: 'M13 2 5 14h6l-1 8 8-12h-6z',
  leaf: 'M5 19c0-9 6-14 15-14 0 9-5 15-14 15M5 19l8-8',
  drop: 'M12 3s6 7 6 11a6 6 0 0 1-12 0c0-4 6-11 6-11z',
  shield: 'M12 3l8 3v6c0 5-4 8-8 9-4-1-8-4-8-9V6z',
  box: 'M3 7l9-4 9 4v10l-9 4-9-4zM3 7l9 4 9-4M12 11v10',
  gift: 'M4 10h16v11H4zM3 7h18v3H3zM12 7v14M12 7c-2-4-6-3-5 0M12 7c2-4 6-3 5 0',
  cart: 'M3 4h3l2 11h11l2-8H7M9 19a1 1 0 1 0 0 .01M18 19a1 1 0 1 0 0 .01',
  briefcase: 'M3 8h18v12H3zM9 8V5h6v3M3 13h18',
  book: 'M4 5a2 2 0 0 1 2-2h14v16H6a2 2 0 0 0-2 2zM4 5v16',
  paw: 'M12 13c-3 0-5 3-5 5s2 2 5 2 5 0 5-2-2-5-5-5zM6 10a1.5 2 0 1 0 0 .01zM18 10a1.5 2 0 1 0 0 .01zM9.5 6a1.5 2 0 1 0 0 .01zM14.5 6a1.5 2 0 1 0 0 .01z',
  bed: 'M3 19V6M3 14h18v5M21 14v-3a3 3 0 0 0-3-3h-7v6M7 11a1.5 1.5 0 1 0 0 .01',
  sofa: 'M4 12V8a2 2 0 0 1 2-2h12a2 2 0 0 1 2 2v4M2 12h20v6H2zM5 18v2M19 18v2',
};

export const groupIconNames = Object.keys(groupIcons);
export const groupColorNames = Object.keys(groupColors);

export function GroupIcon(props: { icon: string; color: string; size?: number }) {
  const size = props.size ?? 22;
  return (
    <span class="group-icon" style={{ background: groupColors[props.color] ?? '#64748b', width: size + 10, height: size + 10 }}>
      <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
        <path d={groupIcons[props.icon] ?? groupIcons.camera} />
      </svg>
    </span>
  );
}
