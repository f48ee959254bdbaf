#include "sim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "json.h"
#include "out.h"
#include "plan.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

constexpr double kDefaultSpeed = 5.0;       // m/s when a placemark names none
constexpr double kYawRate = 50.0;           // deg/s of a heading turn
constexpr double kGimbalRate = 60.0;        // deg/s of a gimbal move at a stop
constexpr double kMinLeg = 0.001;           // m: shorter legs are not flown
constexpr double kHeadingLeg = 0.05;        // m: shorter legs have no bearing of their own
constexpr double kPhaseSample = 0.05;       // s: shorter phases get no samples
constexpr double kCornerFactor = 0.8726646259971648;
constexpr double kMissionOverheadS = 15.0;

struct ReplayGroup {
  std::string mode = "sequence";
  std::string trigger = "reachPoint";
  double trigger_param = 0.0;
  std::int64_t end_index = 0;
  std::vector<ReplayAction> actions;
};

struct IntervalTrigger {
  bool timed = false;  // "multipleTiming", else "multipleDistance"
  double param = 0.0;
  std::int64_t end_index = 0;
};

struct ParallelGroup {
  std::int64_t end_index = 0;
  std::vector<ReplayAction> actions;
};

struct ReplayWaypoint {
  double speed = kDefaultSpeed;
  std::string heading_mode = "smoothTransition";
  double heading_angle = 0.0;
  std::string turn_mode = "Stop";
  bool stop = false;
  std::vector<ReplayAction> actions;
  std::vector<ParallelGroup> parallel;
  std::vector<IntervalTrigger> intervals;
};

bool read_number(std::string_view text, double& out) {
  double value = 0.0;
  if (!parse_double(text, value) || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// Optional sign and decimal digits that fit in 64 bits.
bool read_whole(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

void set_param_text(ReplayAction& action, std::string_view name, std::string_view text) {
  for (auto& [key, value] : action.params) {
    if (key == name) {
      value = std::string(text);
      return;
    }
  }
  action.params.emplace_back(std::string(name), std::string(text));
}

// One placemark block into a waypoint; false when the block cannot be replayed.
bool read_block(std::string_view block, ReplayWaypoint& wp) {
  std::vector<ReplayGroup> groups;
  static constexpr std::string_view kOpen = "<wpml:";
  std::size_t pos = 0;
  while ((pos = block.find(kOpen, pos)) != std::string_view::npos) {
    const std::size_t name_start = pos + kOpen.size();
    const std::size_t name_end = block.find('>', name_start);
    if (name_end == std::string_view::npos) break;
    const std::string_view name = block.substr(name_start, name_end - name_start);
    std::size_t text_end = block.find('<', name_end + 1);
    if (text_end == std::string_view::npos) text_end = block.size();
    const std::string_view text =
        trim_white_space(block.substr(name_end + 1, text_end - name_end - 1));
    pos = name_end + 1;

    if (name == "waypointSpeed") {
      wp.speed = kDefaultSpeed;
      read_number(text, wp.speed);
    } else if (name == "waypointHeadingMode") {
      wp.heading_mode = std::string(text);
    } else if (name == "waypointHeadingAngle") {
      wp.heading_angle = 0.0;
      read_number(text, wp.heading_angle);
    } else if (name == "waypointTurnMode") {
      wp.turn_mode = std::string(text);
    } else if (name == "actionGroupEndIndex") {
      ReplayGroup group;
      if (!read_whole(text, group.end_index)) return false;
      groups.push_back(std::move(group));
    } else if (name == "actionGroupMode" || name == "actionTriggerType" ||
               name == "actionTriggerParam" || name == "actionActuatorFunc") {
      if (groups.empty()) return false;
      ReplayGroup& group = groups.back();
      if (name == "actionGroupMode") {
        group.mode = std::string(text);
      } else if (name == "actionTriggerType") {
        group.trigger = std::string(text);
      } else if (name == "actionTriggerParam") {
        group.trigger_param = 0.0;
        if (!text.empty() && !read_number(text, group.trigger_param)) return false;
      } else {
        group.actions.push_back(ReplayAction{std::string(text), {}});
      }
    } else if (name == "hoverTime" || name == "aircraftHeading" ||
               name == "gimbalPitchRotateAngle") {
      if (groups.empty() || groups.back().actions.empty()) return false;
      set_param_text(groups.back().actions.back(), name, text);
    }
  }

  for (ReplayGroup& group : groups) {
    if (group.trigger == "multipleTiming" || group.trigger == "multipleDistance") {
      wp.intervals.push_back(
          IntervalTrigger{group.trigger == "multipleTiming", group.trigger_param, group.end_index});
    } else if (group.mode == "parallel") {
      wp.parallel.push_back(ParallelGroup{group.end_index, std::move(group.actions)});
    } else {
      for (ReplayAction& action : group.actions) wp.actions.push_back(std::move(action));
    }
  }
  return true;
}

struct LegSample {
  double time;
  double dist;
};

class TraceBuilder {
 public:
  explicit TraceBuilder(bool keep) : keep_(keep) {}
  void push(double time, double dist, double heading, double pitch) {
    if (!keep_) return;
    trace.t.push_back(round_to_decimals(time, 2));
    trace.s.push_back(round_to_decimals(dist, 2));
    trace.hd.push_back(round_to_decimals(heading, 1));
    trace.pt.push_back(round_to_decimals(pitch, 1));
  }
  FlightTrace trace;

 private:
  bool keep_;
};

// Index of the first sample whose distance is at least `d`; size() when none.
std::size_t first_sample_at(const std::vector<double>& s, double d) {
  return static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), d) - s.begin());
}

// Time of a photo mark at path distance `d` on the (rounded) trace.
double time_at_distance(const FlightTrace& trace, double d) {
  const std::size_t count = trace.s.size();
  if (count < 2) return trace.t.empty() ? 0.0 : trace.t.front();
  std::size_t j = first_sample_at(trace.s, d - 1e-6);
  j = std::clamp<std::size_t>(j, 1, count - 1);
  const double s0 = trace.s[j - 1];
  const double s1 = trace.s[j];
  const double f = s1 > s0 ? (d - s0) / (s1 - s0) : 0.0;
  return trace.t[j - 1] + f * (trace.t[j] - trace.t[j - 1]);
}

std::size_t clamp_index(std::int64_t index, std::size_t n) {
  if (index < 0) return 0;
  const auto u = static_cast<std::uint64_t>(index);
  return u >= n ? n - 1 : static_cast<std::size_t>(u);
}

struct GimbalRamp {
  bool active = false;
  std::size_t start = 0;
  std::int64_t end = 0;
  double from = 0.0;
  double target = 0.0;
};

struct TimedSeries {
  double start = 0.0;
  double interval = 0.0;
  std::int64_t end_index = 0;
};

}  // namespace

double read_action_param(const ReplayAction& action, std::string_view name, double fallback) {
  for (const auto& [key, value] : action.params) {
    if (key != name) continue;
    const std::string_view text = trim_white_space(value);
    if (text.empty()) return 0.0;
    double number = fallback;
    return read_number(text, number) ? number : fallback;
  }
  return fallback;
}

std::optional<FlightTrace> replay_waylines(std::string_view placemarks, const ReplayInput& input,
                                           bool keep_trace) {
  const std::span<const LocalPoint> P = input.positions;
  const std::size_t n = P.size();
  if (n == 0) return std::nullopt;

  // Placemark blocks, one per waypoint.
  std::vector<ReplayWaypoint> wps;
  wps.reserve(n);
  {
    static constexpr std::string_view kStart = "<Placemark>";
    static constexpr std::string_view kEnd = "</Placemark>";
    std::size_t pos = 0;
    while (true) {
      const std::size_t open = placemarks.find(kStart, pos);
      if (open == std::string_view::npos) break;
      const std::size_t body = open + kStart.size();
      const std::size_t close = placemarks.find(kEnd, body);
      if (close == std::string_view::npos) break;
      if (wps.size() == n) return std::nullopt;
      ReplayWaypoint wp;
      if (!read_block(placemarks.substr(body, close - body), wp)) return std::nullopt;
      wps.push_back(std::move(wp));
      pos = close + kEnd.size();
    }
  }
  if (wps.size() != n) return std::nullopt;

  for (std::size_t i = 0; i < n; ++i) {
    ReplayWaypoint& wp = wps[i];
    bool stop = wp.turn_mode.find("Stop") != std::string::npos || i == 0 || i + 1 == n;
    for (const ReplayAction& action : wp.actions)
      if (action.func == "rotateYaw" || action.func == "hover") stop = true;
    wp.stop = stop;
  }

  // Legs and path distances.
  std::vector<double> L(n > 1 ? n - 1 : 0);
  std::vector<double> cum(n, 0.0);
  std::vector<double> leg_bearing(L.size());
  for (std::size_t i = 0; i + 1 < n; ++i) {
    L[i] = accurate_length(P[i + 1].x - P[i].x, P[i + 1].y - P[i].y, P[i + 1].z - P[i].z);
    cum[i + 1] = cum[i] + L[i];
    leg_bearing[i] = compass_deg(bearing_deg(P[i], P[i + 1]));
  }
  const double a = leg_accel(input.accel);

  auto follows = [&](std::size_t i) { return wps[i].heading_mode == "followWayline"; };

  std::vector<double> hdg_at(n);
  for (std::size_t i = 0; i < n; ++i)
    hdg_at[i] = (follows(i) && i + 1 < n && L[i] > kHeadingLeg) ? leg_bearing[i]
                                                                 : wps[i].heading_angle;
  std::vector<double> leg_hdg(n);
  leg_hdg[0] = hdg_at[0];
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (follows(k) && L[k] > kHeadingLeg)
      leg_hdg[k + 1] = leg_bearing[k];
    else if (wps[k + 1].heading_mode == "smoothTransition")
      leg_hdg[k + 1] = wps[k + 1].heading_angle;
    else
      leg_hdg[k + 1] = hdg_at[k];
  }

  // Speed limits and the profile.
  std::vector<double> vlim(n, 0.0);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (wps[i].stop) continue;
    double limit = smaller_or_nan(wps[i].speed, wps[i - 1].speed);
    if (L[i - 1] > kHeadingLeg && L[i] > kHeadingLeg) {
      const double theta = std::fabs(turn_deg(leg_bearing[i] - leg_bearing[i - 1]));
      if (theta > 2.0) {
        const double r =
            0.5 * smaller_or_nan(L[i - 1], L[i]) / std::tan(theta * kDegToRad / 2.0);
        limit = smaller_or_nan(smaller_or_nan(kCornerFactor * r, std::sqrt(2.0 * r)), limit);
      }
    }
    vlim[i] = limit;
  }
  std::vector<double> v(n, 0.0);
  for (std::size_t k = 0; k + 1 < n; ++k)
    v[k + 1] = smaller_or_nan(vlim[k + 1], std::sqrt(v[k] * v[k] + 2.0 * a * L[k]));
  for (std::size_t k = n - 1; k >= 1; --k)
    v[k - 1] = smaller_or_nan(v[k - 1], std::sqrt(v[k] * v[k] + 2.0 * a * L[k - 1]));

  // The replay.
  TraceBuilder out(keep_trace);
  if (keep_trace) {
    const std::size_t reserve = 1 + 8 * n;
    out.trace.t.reserve(reserve);
    out.trace.s.reserve(reserve);
    out.trace.hd.reserve(reserve);
    out.trace.pt.reserve(reserve);
  }
  std::vector<double> photos;
  std::vector<double> marks;  // photo marks by path distance
  std::vector<TimedSeries> timed;
  GimbalRamp ramp;
  double tau = 0.0;
  double h = hdg_at[0];
  double p = input.first_pitch;
  out.push(0.0, 0.0, h, p);

  std::vector<LegSample> motion;
  motion.reserve(8);

  for (std::size_t i = 0; i < n; ++i) {
    const ReplayWaypoint& wp = wps[i];
    if (wp.stop) {
      double d = turn_deg(leg_hdg[i] - h);
      if (std::fabs(d) > 0.5) {
        tau += std::fabs(d) / kYawRate;
        h += d;
        out.push(tau, cum[i], h, p);
      }
      for (const ReplayAction& action : wp.actions) {
        if (action.func == "hover") {
          tau += read_action_param(action, "hoverTime", 0.0);
          out.push(tau, cum[i], h, p);
        } else if (action.func == "takePhoto") {
          photos.push_back(round_to_decimals(tau, 2));
          tau += 0.4;
          out.push(tau, cum[i], h, p);
        } else if (action.func == "rotateYaw") {
          const double target = read_action_param(action, "aircraftHeading", 0.0);
          const double turn = turn_deg(target - h);
          tau += std::fabs(turn) / kYawRate + 0.2;
          h += turn;
          out.push(tau, cum[i], h, p);
        } else if (action.func == "startRecord" || action.func == "stopRecord") {
          tau += 0.5;
        } else if (action.func == "gimbalRotate") {
          const double target = read_action_param(action, "gimbalPitchRotateAngle", p);
          if (std::fabs(target - p) > 0.3) {
            tau += std::fabs(target - p) / kGimbalRate;
            p = target;
            out.push(tau, cum[i], h, p);
          }
          tau += 0.05;
        }
      }
      if (i + 1 < n && follows(i)) {
        d = turn_deg(hdg_at[i] - h);
        if (std::fabs(d) > 0.5) {
          tau += std::fabs(d) / kYawRate;
          h += d;
          out.push(tau, cum[i], h, p);
        }
      }
    } else {
      for (const ReplayAction& action : wp.actions) {
        if (action.func == "gimbalRotate")
          p = read_action_param(action, "gimbalPitchRotateAngle", p);
        else if (action.func == "takePhoto")
          photos.push_back(round_to_decimals(tau, 2));
      }
    }

    for (const ParallelGroup& group : wp.parallel)
      for (const ReplayAction& action : group.actions)
        if (action.func == "gimbalEvenlyRotate")
          ramp = GimbalRamp{true, i, group.end_index, p,
                            read_action_param(action, "gimbalPitchRotateAngle", p)};

    if (keep_trace) {
      for (const IntervalTrigger& trigger : wp.intervals) {
        if (!(trigger.param > 0.0)) continue;
        if (trigger.timed) {
          timed.push_back(TimedSeries{tau, trigger.param, trigger.end_index});
        } else {
          const double last = cum[clamp_index(trigger.end_index, n)] + 1e-6;
          for (double s = 0.0; cum[i] + s <= last; s += trigger.param) marks.push_back(cum[i] + s);
        }
      }
    }

    if (i + 1 == n) break;

    // The leg from i to i + 1.
    const double length = L[i];
    const double vin = v[i];
    const double vout = v[i + 1];
    motion.clear();
    motion.push_back({0.0, 0.0});
    double leg_t = 0.0;
    if (length >= kMinLeg) {
      double c = larger_or_nan(larger_or_nan(0.3, wp.speed), larger_or_nan(vin, vout));
      double da = (c * c - vin * vin) / (2.0 * a);
      double dd = (c * c - vout * vout) / (2.0 * a);
      if (da + dd > length) {
        const double vmax = larger_or_nan(vin, vout);
        c = std::sqrt(larger_or_nan(vmax * vmax, (vin * vin + 2.0 * a * length + vout * vout) / 2.0));
        da = larger_or_nan(0.0, (c * c - vin * vin) / (2.0 * a));
        dd = larger_or_nan(0.0, (c * c - vout * vout) / (2.0 * a));
      }
      const double ta = (c - vin) / a;
      const double td = (c - vout) / a;
      const double tc = larger_or_nan(0.0, length - da - dd) / c;
      if (ta > kPhaseSample) {
        for (const double t : {ta / 3.0, 2.0 * ta / 3.0, ta})
          motion.push_back({t, vin * t + a * t * t / 2.0});
      }
      if (td <= kPhaseSample || tc > kPhaseSample) motion.push_back({ta + tc, da + c * tc});
      if (td > kPhaseSample) {
        for (const double u : {td / 3.0, 2.0 * td / 3.0, td})
          motion.push_back({ta + tc + u, da + c * tc + c * u - a * u * u / 2.0});
      }
      leg_t = ta + tc + td;
      motion.back() = {leg_t, length};
    }

    const double target = (wp.stop && follows(i)) ? hdg_at[i] : leg_hdg[i + 1];
    const double d = turn_deg(target - h);
    const double yaw_t = std::fabs(d) / kYawRate;
    double stretch = 1.0;
    if (leg_t > 0.0) {
      stretch = larger_or_nan(1.0, yaw_t / leg_t);
    } else if (yaw_t > 0.0) {
      motion.push_back({yaw_t, 0.0});
      leg_t = yaw_t;
    }

    double p0 = p;
    double p1 = p;
    if (ramp.active && ramp.start <= i && static_cast<std::int64_t>(i) < ramp.end) {
      const double c0 = cum[ramp.start];
      double span = cum[clamp_index(ramp.end, n)] - c0;
      if (span == 0.0) span = 1.0;
      p0 = ramp.from + (ramp.target - ramp.from) * (cum[i] - c0) / span;
      p1 = ramp.from + (ramp.target - ramp.from) * (cum[i + 1] - c0) / span;
    }

    for (std::size_t k = 1; k < motion.size(); ++k) {
      const double f = length > kMinLeg ? motion[k].dist / length
                                        : motion[k].time / larger_or_nan(1e-6, leg_t);
      out.push(tau + stretch * motion[k].time, cum[i] + motion[k].dist, h + d * f,
               p0 + f * (p1 - p0));
    }
    tau += stretch * leg_t;
    h += d;
    p = p1;
    if (ramp.active && !(static_cast<std::int64_t>(i) + 1 < ramp.end)) ramp.active = false;
  }

  FlightTrace& trace = out.trace;
  for (const double mark : marks) photos.push_back(round_to_decimals(time_at_distance(trace, mark), 2));
  for (const TimedSeries& series : timed) {
    const double end_dist = round_to_decimals(cum[clamp_index(series.end_index, n)], 2) - 1e-6;
    const std::size_t j = first_sample_at(trace.s, end_dist);
    if (j >= trace.s.size()) return std::nullopt;
    const double end_time = trace.t[j];
    for (double t = series.start; t <= end_time + 1e-6; t += series.interval)
      photos.push_back(round_to_decimals(t, 2));
  }
  std::sort(photos.begin(), photos.end());
  trace.ph = std::move(photos);
  trace.T = round_to_decimals(tau, 1);
  return std::move(trace);
}

std::optional<FlightTrace> simulate_mission_segment(const Plan& plan,
                                                    std::span<const Waypoint> waypoints,
                                                    bool keep_trace) {
  if (waypoints.empty()) return std::nullopt;
  const std::string text = write_wpml_placemarks(plan, waypoints, false);
  std::vector<LocalPoint> positions;
  positions.reserve(waypoints.size());
  for (const Waypoint& wp : waypoints) positions.push_back({wp.x, wp.y, wp.z});
  ReplayInput input;
  input.positions = positions;
  input.first_pitch = waypoints.front().pitch;
  input.accel = plan.params.accel;
  return replay_waylines(text, input, keep_trace);
}

namespace {

double wind_factor_for_budget(const JsonValue& stats) {
  const JsonValue* v = stats.is_object() ? stats.find(stats_key::wind_factor) : nullptr;
  if (!v) return 1.0;
  if (v->is_number()) return v->number;
  if (v->is_flag()) return v->flag ? 1.0 : 0.0;
  return 1.0;
}

double distance_3d(double x0, double y0, double z0, double x1, double y1, double z1) {
  return accurate_length(x1 - x0, y1 - y0, z1 - z0);
}

bool has_battery_warning(const std::vector<std::string>& warnings, std::string_view head) {
  for (const std::string& w : warnings)
    if (w.starts_with(head) && w.find("battery budget") != std::string::npos) return true;
  return false;
}

}  // namespace

void simulate_plan_times(Plan& plan, bool keep_trace) {
  if (plan.mission_type == "video") return;
  const double transit = effective_transit_speed(plan.params);

  for (Mission& mission : plan.missions) {
    std::optional<FlightTrace> trace = simulate_mission_segment(plan, mission.waypoints, keep_trace);
    if (!trace) continue;
    const Waypoint& first = mission.waypoints.front();
    const Waypoint& last = mission.waypoints.back();
    const GroundPoint home = plan.takeoff ? *plan.takeoff : GroundPoint{first.x, first.y};
    const double d1 = distance_3d(home.x, home.y, 0.0, first.x, first.y, first.z);
    const double d2 = distance_3d(last.x, last.y, last.z, home.x, home.y, 0.0);
    mission.time_s = (d1 + d2) / transit + (trace->T + kMissionOverheadS);
    if (keep_trace) mission.trace = std::move(*trace);
  }

  const double budget = plan.params.battery_minutes * 60.0 /
                        larger_ignoring_nan(1.0, wind_factor_for_budget(plan.stats)) * 1.02;
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const double time_s = plan.missions[i].time_s;
    if (!(time_s > budget)) continue;
    std::string head = "Mission ";
    head += std::to_string(i + 1);
    head += ':';
    if (has_battery_warning(plan.warnings, head)) continue;
    std::string text = head;
    text += ' ';
    append_fixed(text, time_s / 60.0, 1);
    text += " min with every stop, turn and camera action exceeds the ";
    append_fixed(text, plan.params.battery_minutes, 0);
    text += " min battery budget - lower the overlap or split the job.";
    plan.warnings.push_back(std::move(text));
  }

  json_set_key(plan.stats, stats_key::total_time_min,
               JsonValue::num(plan.missions.empty() ? 0.0 : sum_mission_times(plan.missions) / 60.0));
}
