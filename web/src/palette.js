// The colours of the picture programs (viz/src/Palette.cpp), so that the live map and
// a world_map image of the same region agree pixel for pixel.
export const FEATURE_COLOURS = {
  plains: [150, 200, 90],
  forest: [30, 110, 40],
  mountain: [130, 110, 95],
  desert: [235, 205, 130],
  river: [40, 100, 220],
  city: [255, 255, 255],
  iron_ore: [170, 60, 50],
  copper_ore: [230, 140, 40],
  coal: [60, 60, 60],
  oil: [120, 40, 150],
  empty: [0, 0, 0],
  unknown: [255, 0, 255],
};

export function featureColour(feature) {
  if (feature === undefined || feature === null) return FEATURE_COLOURS.empty;
  return FEATURE_COLOURS[feature] || FEATURE_COLOURS.unknown;
}

export const SERIES_COLOURS = [
  [31, 119, 180], [255, 127, 14], [44, 160, 44], [214, 39, 40], [148, 103, 189],
  [140, 86, 75], [227, 119, 194], [127, 127, 127], [188, 189, 34], [23, 190, 207],
];
