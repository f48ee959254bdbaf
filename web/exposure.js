// The camera's exposure rules the page shares (the capture calculator, the
// timeline): the same rules as the planner's, so the page shows what it plans.

// A zero, negative, missing or non-number shutter denominator counts as the
// slowest shutter the floor allows (20 s) rather than an endless exposure.
const SHUTTER_DENOM_FLOOR = 0.05;
// A long exposure needs the exposure and this much more to store the photo.
const LONG_EXPOSURE_STORE_S = 0.3;
// A stop holds the aircraft after the trigger once the exposure passes this.
const STOP_HOLD_ABOVE_S = 0.25;
// In motion, the shortest interval between photos grows once the exposure passes this.
const MOVING_INTERVAL_ABOVE_S = 0.5;
// A stop photo is triggered once the aircraft has hovered; the trigger takes
// this long before the aircraft may move on (or hold for a long exposure).
const STOP_TRIGGER_S = 0.6;

// Exposure time in seconds for a shutter denominator (1/d s).
export function exposureTimeS(shutterDenom) {
  return 1 / Math.max(SHUTTER_DENOM_FLOOR, Number(shutterDenom) || 0);
}

// The hold after a stop photo's trigger; 0 for a short exposure.
export function stopExposureHoldS(exposureS) {
  return exposureS > STOP_HOLD_ABOVE_S ? exposureS + LONG_EXPOSURE_STORE_S : 0;
}

// The floor a long exposure sets on the interval between photos in motion; 0
// for a short exposure.
export function movingExposureIntervalS(exposureS) {
  return exposureS > MOVING_INTERVAL_ABOVE_S ? exposureS + LONG_EXPOSURE_STORE_S : 0;
}

// The time one stop photo holds the aircraft: the hover before the trigger,
// the trigger itself and the hold after a long exposure.
export function stopPhotoTimeS(params) {
  return (Number(params.hover_time) || 0) + stopExposureHoldS(exposureTimeS(params.shutter_denom)) + STOP_TRIGGER_S;
}
