// Large documents the program itself writes, for the codec and JSON
// benchmarks: the plan answer and the overview KML of a 10 km² oblique area
// map (about 21 MB and 19 MB). Planned once, then cached in the build folder.
#pragma once

#include <string>

// The request they are planned from (compact JSON).
const std::string& large_area_map_request();

// The plan answer, as `quorvane plan` prints it (without the newline).
const std::string& large_plan_answer();

// The export's overview KML of the same plan.
const std::string& large_overview_kml();
