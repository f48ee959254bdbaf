// Flight-time simulation: replays each mission's own waylines placemarks
// (speeds, heading and turn modes, action groups and triggers, every number as
// written) with a fixed motion model, and replaces the missions' estimated
// times by the replayed ones with the battery-budget check. The missions of a
// large plan are replayed on a few threads at once; no I/O, no locks, nothing
// kept between calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "out.h"
#include "plan.h"

// The number an action parameter's text gives (surrounding white space
// ignored, an empty text reads as 0).
WrittenNumber read_written_number(std::string_view text);

// What the replay needs of the mission besides the text.
struct ReplayInput {
  std::span<const LocalPoint> positions;  // x east, y north, z above home, m
  double first_pitch = 0.0;               // gimbal pitch of the first waypoint
  double accel = 2.0;                     // the parameter `accel`, read as leg_accel does
};

// The placemark blocks of waylines text; none when their count is not
// `count` or a block cannot be replayed (unreadable group numbers, elements
// out of place).
std::optional<std::vector<WaylinePlacemark>> read_waylines_placemarks(std::string_view text,
                                                                     std::size_t count);

// Replays placemark text of the waylines form. No result when the text does
// not describe the waypoints (block count, unreadable group numbers, elements
// out of place, a timed photo series whose end is not on the trace).
std::optional<FlightTrace> replay_waylines(std::string_view placemarks, const ReplayInput& input,
                                           bool keep_trace);

// Replays placemarks already read, one per position.
std::optional<FlightTrace> replay_placemarks(std::span<const WaylinePlacemark> placemarks,
                                             const ReplayInput& input, bool keep_trace);

// Replays the mission's waylines placemarks as the writer decides them,
// without building their text. Without `keep_trace` only T and the single
// photo actions are filled.
std::optional<FlightTrace> simulate_mission_segment(const Plan& plan,
                                                    std::span<const Waypoint> waypoints,
                                                    bool keep_trace);

// Replaces every replayable mission's time by transit legs + replay + 15 s
// (from 80 missions on, up to four slices of them replayed at once),
// attaches the traces when asked, warns about missions over the battery budget
// and sets "total_time_min". Video plans are left as they are.
void simulate_plan_times(Plan& plan, bool keep_trace);

// The battery check on the missions' final times: one warning for each
// mission over a battery (over_a_battery) from wherever it takes off, that no
// battery warning names yet, by the number the mission list gives it. One
// that only the launch site puts over is left to the planner's launch-site
// text, which counts them once.
void warn_missions_over_battery(Plan& plan);
