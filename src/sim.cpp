#include "sim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "json.h"
#include "plan.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

constexpr double kDefaultSpeed = 5.0;        // m/s when a placemark names none
constexpr double kGimbalRate = 60.0;         // deg/s of a gimbal move at a stop
constexpr double kMinLeg = 0.001;            // m: shorter legs are not flown
constexpr double kHeadingLeg = 0.05;         // m: shorter legs have no bearing of their own
constexpr double kPhaseSample = 0.05;        // s: shorter phases get no samples
constexpr double kSlowestCruise = 0.3;       // m/s: no leg cruises slower, whatever it says
constexpr double kMissionOverheadS = 15.0;   // s every mission takes beyond its legs and actions
constexpr double kPhotoS = 0.4;              // s a photo holds the aircraft at a stop
constexpr double kYawSettleS = 0.2;          // s after a commanded heading turn
constexpr double kRecordS = 0.5;             // s to start or stop recording
constexpr double kGimbalSettleS = 0.05;      // s after a gimbal command at a stop
constexpr double kTurnThresholdDeg = 0.5;    // smaller heading differences are not turned
constexpr double kGimbalThresholdDeg = 0.3;  // smaller pitch differences are not moved
// The heading turn rate and the speed through a corner are the mission
// writer's own (out.h): the replay flies what the file was planned for.
// Plans of fewer missions than two slices are replayed on the calling thread.
constexpr std::size_t kMissionsPerSlice = 40;
constexpr std::size_t kMostSlices = 4;

// ---------------------------------------------------------------------------
// Reading the waylines text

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

// An action group as the text gives it, before it is sorted by kind.
struct TextGroup {
  bool parallel = false;
  std::optional<bool> series_timed;  // set for "multipleTiming" and "multipleDistance"
  double trigger_param = 0.0;
  std::int64_t end_index = 0;
  std::vector<WaylineAction> actions;
};

// One placemark block into its read form; false when the block cannot be replayed.
bool read_block(std::string_view block, WaylinePlacemark& wp) {
  std::vector<TextGroup> groups;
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
      wp.heading_mode = text == "followWayline"      ? WaylineHeadingMode::FollowWayline
                        : text == "smoothTransition" ? WaylineHeadingMode::SmoothTransition
                                                     : WaylineHeadingMode::Other;
    } else if (name == "waypointHeadingAngle") {
      wp.heading_angle = 0.0;
      read_number(text, wp.heading_angle);
    } else if (name == "waypointTurnMode") {
      wp.stop_turn = text.find("Stop") != std::string_view::npos;
    } else if (name == "actionGroupEndIndex") {
      TextGroup group;
      if (!read_whole(text, group.end_index)) return false;
      groups.push_back(std::move(group));
    } else if (name == "actionGroupMode" || name == "actionTriggerType" ||
               name == "actionTriggerParam" || name == "actionActuatorFunc") {
      if (groups.empty()) return false;
      TextGroup& group = groups.back();
      if (name == "actionGroupMode") {
        group.parallel = text == "parallel";
      } else if (name == "actionTriggerType") {
        group.series_timed.reset();
        if (text == "multipleTiming" || text == "multipleDistance")
          group.series_timed = text == "multipleTiming";
      } else if (name == "actionTriggerParam") {
        group.trigger_param = 0.0;
        if (!text.empty() && !read_number(text, group.trigger_param)) return false;
      } else {
        group.actions.push_back(WaylineAction{wayline_function(text), {}, {}, {}});
      }
    } else if (name == "hoverTime" || name == "aircraftHeading" ||
               name == "gimbalPitchRotateAngle") {
      if (groups.empty() || groups.back().actions.empty()) return false;
      WaylineAction& action = groups.back().actions.back();
      WrittenNumber& param = name == "hoverTime"         ? action.hover_time
                             : name == "aircraftHeading" ? action.aircraft_heading
                                                         : action.gimbal_pitch;
      param = read_written_number(text);
    }
  }

  for (TextGroup& group : groups) {
    if (group.series_timed) {
      wp.series.push_back(WaylineSeries{*group.series_timed, group.trigger_param, group.end_index});
    } else if (group.parallel) {
      wp.parallel.push_back(WaylineParallelGroup{group.end_index, std::move(group.actions)});
    } else {
      for (WaylineAction& action : group.actions) wp.actions.push_back(action);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The replay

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

// Flies one mission's placemarks: first the legs, headings and the speed
// profile, then waypoint by waypoint the actions and the leg that follows,
// and last the photo times of the series.
class MissionReplay {
 public:
  MissionReplay(std::span<const WaylinePlacemark> placemarks, const ReplayInput& input,
                bool keep_trace)
      : wps_(placemarks),
        positions_(input.positions),
        n_(input.positions.size()),
        accel_(leg_accel(input.accel)),
        keep_trace_(keep_trace),
        out_(keep_trace),
        pitch_(input.first_pitch) {}

  std::optional<FlightTrace> run() {
    find_stops();
    measure_legs();
    settle_headings();
    profile_speeds();
    if (keep_trace_) {
      const std::size_t reserve = 1 + 8 * n_;
      out_.trace.t.reserve(reserve);
      out_.trace.s.reserve(reserve);
      out_.trace.hd.reserve(reserve);
      out_.trace.pt.reserve(reserve);
    }
    heading_ = heading_at_[0];
    out_.push(0.0, 0.0, heading_, pitch_);
    motion_.reserve(8);
    for (std::size_t i = 0; i < n_; ++i) {
      if (stops_[i]) {
        act_at_stop(i);
      } else {
        act_in_passing(i);
      }
      start_gimbal_ramps(i);
      if (keep_trace_) start_photo_series(i);
      if (i + 1 == n_) break;
      fly_leg(i);
    }
    return finish();
  }

 private:
  bool follows(std::size_t i) const {
    return wps_[i].heading_mode == WaylineHeadingMode::FollowWayline;
  }

  // First and last waypoints, stop turns and waypoints that hover or turn stop.
  void find_stops() {
    stops_.assign(n_, 0);
    for (std::size_t i = 0; i < n_; ++i) {
      bool stop = wps_[i].stop_turn || i == 0 || i + 1 == n_;
      for (const WaylineAction& action : wps_[i].actions)
        if (action.function == WaylineFunction::RotateYaw ||
            action.function == WaylineFunction::Hover)
          stop = true;
      stops_[i] = stop ? 1 : 0;
    }
  }

  // Leg lengths, path distances and leg bearings.
  void measure_legs() {
    const std::span<const LocalPoint> P = positions_;
    leg_length_.assign(n_ > 1 ? n_ - 1 : 0, 0.0);
    path_at_.assign(n_, 0.0);
    leg_bearing_.assign(leg_length_.size(), 0.0);
    for (std::size_t i = 0; i + 1 < n_; ++i) {
      leg_length_[i] =
          accurate_length(P[i + 1].x - P[i].x, P[i + 1].y - P[i].y, P[i + 1].z - P[i].z);
      path_at_[i + 1] = path_at_[i] + leg_length_[i];
      leg_bearing_[i] = compass_deg(bearing_deg(P[i], P[i + 1]));
    }
  }

  // The heading held at each waypoint and the one each leg turns towards.
  void settle_headings() {
    heading_at_.assign(n_, 0.0);
    for (std::size_t i = 0; i < n_; ++i)
      heading_at_[i] = (follows(i) && i + 1 < n_ && leg_length_[i] > kHeadingLeg)
                           ? leg_bearing_[i]
                           : wps_[i].heading_angle;
    leg_heading_.assign(n_, 0.0);
    leg_heading_[0] = heading_at_[0];
    for (std::size_t k = 0; k + 1 < n_; ++k) {
      if (follows(k) && leg_length_[k] > kHeadingLeg)
        leg_heading_[k + 1] = leg_bearing_[k];
      else if (wps_[k + 1].heading_mode == WaylineHeadingMode::SmoothTransition)
        leg_heading_[k + 1] = wps_[k + 1].heading_angle;
      else
        leg_heading_[k + 1] = heading_at_[k];
    }
  }

  // Speed through each waypoint: the placemark speeds, the corner limit of a
  // passed waypoint, then what acceleration and braking allow both ways.
  void profile_speeds() {
    std::vector<double> limit(n_, 0.0);
    for (std::size_t i = 1; i + 1 < n_; ++i) {
      if (stops_[i]) continue;
      double through = smaller_or_nan(wps_[i].speed, wps_[i - 1].speed);
      if (leg_length_[i - 1] > kHeadingLeg && leg_length_[i] > kHeadingLeg) {
        const double theta = std::fabs(turn_deg(leg_bearing_[i] - leg_bearing_[i - 1]));
        if (theta > kCornerTurnDeg) {
          const double radius = corner_radius(smaller_or_nan(leg_length_[i - 1], leg_length_[i]), theta);
          through = smaller_or_nan(corner_speed(radius), through);
        }
      }
      limit[i] = through;
    }
    speed_at_.assign(n_, 0.0);
    std::vector<double>& v = speed_at_;
    for (std::size_t k = 0; k + 1 < n_; ++k)
      v[k + 1] = smaller_or_nan(limit[k + 1], std::sqrt(v[k] * v[k] + 2.0 * accel_ * leg_length_[k]));
    for (std::size_t k = n_ - 1; k >= 1; --k)
      v[k - 1] = smaller_or_nan(v[k - 1], std::sqrt(v[k] * v[k] + 2.0 * accel_ * leg_length_[k - 1]));
  }

  // A heading turn on the spot, when it is large enough to be flown.
  void turn_on_the_spot(double to, std::size_t i) {
    const double d = turn_deg(to - heading_);
    if (std::fabs(d) > kTurnThresholdDeg) {
      clock_ += std::fabs(d) / kYawRate;
      heading_ += d;
      out_.push(clock_, path_at_[i], heading_, pitch_);
    }
  }

  void act_at_stop(std::size_t i) {
    turn_on_the_spot(leg_heading_[i], i);
    for (const WaylineAction& action : wps_[i].actions) {
      switch (action.function) {
        case WaylineFunction::Hover:
          clock_ += action.hover_time.value_or(0.0);
          out_.push(clock_, path_at_[i], heading_, pitch_);
          break;
        case WaylineFunction::TakePhoto:
          photos_.push_back(round_to_decimals(clock_, 2));
          clock_ += kPhotoS;
          out_.push(clock_, path_at_[i], heading_, pitch_);
          break;
        case WaylineFunction::RotateYaw: {
          const double turn = turn_deg(action.aircraft_heading.value_or(0.0) - heading_);
          clock_ += std::fabs(turn) / kYawRate + kYawSettleS;
          heading_ += turn;
          out_.push(clock_, path_at_[i], heading_, pitch_);
          break;
        }
        case WaylineFunction::StartRecord:
        case WaylineFunction::StopRecord:
          clock_ += kRecordS;
          break;
        case WaylineFunction::GimbalRotate: {
          const double target = action.gimbal_pitch.value_or(pitch_);
          if (std::fabs(target - pitch_) > kGimbalThresholdDeg) {
            clock_ += std::fabs(target - pitch_) / kGimbalRate;
            pitch_ = target;
            out_.push(clock_, path_at_[i], heading_, pitch_);
          }
          clock_ += kGimbalSettleS;
          break;
        }
        case WaylineFunction::GimbalEvenlyRotate:
        case WaylineFunction::Other:
          break;
      }
    }
    if (i + 1 < n_ && follows(i)) turn_on_the_spot(heading_at_[i], i);
  }

  // Flying through: the gimbal is set and photos are taken on the move.
  void act_in_passing(std::size_t i) {
    for (const WaylineAction& action : wps_[i].actions) {
      if (action.function == WaylineFunction::GimbalRotate)
        pitch_ = action.gimbal_pitch.value_or(pitch_);
      else if (action.function == WaylineFunction::TakePhoto)
        photos_.push_back(round_to_decimals(clock_, 2));
    }
  }

  void start_gimbal_ramps(std::size_t i) {
    for (const WaylineParallelGroup& group : wps_[i].parallel)
      for (const WaylineAction& action : group.actions)
        if (action.function == WaylineFunction::GimbalEvenlyRotate)
          ramp_ = GimbalRamp{true, i, group.end_index, pitch_, action.gimbal_pitch.value_or(pitch_)};
  }

  // Timed series start now; distance series mark their photo points.
  void start_photo_series(std::size_t i) {
    for (const WaylineSeries& series : wps_[i].series) {
      if (!(series.param > 0.0)) continue;
      if (series.timed) {
        timed_.push_back(TimedSeries{clock_, series.param, series.end_index});
      } else {
        const double last = path_at_[clamp_index(series.end_index, n_)] + 1e-6;
        for (double s = 0.0; path_at_[i] + s <= last; s += series.param)
          marks_.push_back(path_at_[i] + s);
      }
    }
  }

  // The leg from i to i + 1: accelerate, cruise, brake (sampled by thirds),
  // stretched when the heading turn takes longer; the gimbal follows its ramp.
  void fly_leg(std::size_t i) {
    const WaylinePlacemark& wp = wps_[i];
    const double a = accel_;
    const double length = leg_length_[i];
    const double vin = speed_at_[i];
    const double vout = speed_at_[i + 1];
    motion_.clear();
    motion_.push_back({0.0, 0.0});
    double leg_t = 0.0;
    if (length >= kMinLeg) {
      // Accelerate to the cruise speed, cruise, brake; a leg too short to
      // reach the cruise speed peaks where both meet.
      double cruise =
          larger_or_nan(larger_or_nan(kSlowestCruise, wp.speed), larger_or_nan(vin, vout));
      double accel_dist = (cruise * cruise - vin * vin) / (2.0 * a);
      double brake_dist = (cruise * cruise - vout * vout) / (2.0 * a);
      if (accel_dist + brake_dist > length) {
        const double vmax = larger_or_nan(vin, vout);
        cruise = std::sqrt(
            larger_or_nan(vmax * vmax, (vin * vin + 2.0 * a * length + vout * vout) / 2.0));
        accel_dist = larger_or_nan(0.0, (cruise * cruise - vin * vin) / (2.0 * a));
        brake_dist = larger_or_nan(0.0, (cruise * cruise - vout * vout) / (2.0 * a));
      }
      const double accel_t = (cruise - vin) / a;
      const double brake_t = (cruise - vout) / a;
      const double cruise_t = larger_or_nan(0.0, length - accel_dist - brake_dist) / cruise;
      if (accel_t > kPhaseSample) {
        for (const double t : {accel_t / 3.0, 2.0 * accel_t / 3.0, accel_t})
          motion_.push_back({t, vin * t + a * t * t / 2.0});
      }
      if (brake_t <= kPhaseSample || cruise_t > kPhaseSample)
        motion_.push_back({accel_t + cruise_t, accel_dist + cruise * cruise_t});
      if (brake_t > kPhaseSample) {
        for (const double u : {brake_t / 3.0, 2.0 * brake_t / 3.0, brake_t})
          motion_.push_back({accel_t + cruise_t + u,
                             accel_dist + cruise * cruise_t + cruise * u - a * u * u / 2.0});
      }
      leg_t = accel_t + cruise_t + brake_t;
      motion_.back() = {leg_t, length};
    }

    const double target = (stops_[i] && follows(i)) ? heading_at_[i] : leg_heading_[i + 1];
    const double d = turn_deg(target - heading_);
    const double yaw_t = std::fabs(d) / kYawRate;
    double stretch = 1.0;
    if (leg_t > 0.0) {
      stretch = larger_or_nan(1.0, yaw_t / leg_t);
    } else if (yaw_t > 0.0) {
      motion_.push_back({yaw_t, 0.0});
      leg_t = yaw_t;
    }

    double p0 = pitch_;
    double p1 = pitch_;
    if (ramp_.active && ramp_.start <= i && static_cast<std::int64_t>(i) < ramp_.end) {
      const double c0 = path_at_[ramp_.start];
      double span = path_at_[clamp_index(ramp_.end, n_)] - c0;
      if (span == 0.0) span = 1.0;
      p0 = ramp_.from + (ramp_.target - ramp_.from) * (path_at_[i] - c0) / span;
      p1 = ramp_.from + (ramp_.target - ramp_.from) * (path_at_[i + 1] - c0) / span;
    }

    for (std::size_t k = 1; k < motion_.size(); ++k) {
      const double f = length > kMinLeg ? motion_[k].dist / length
                                        : motion_[k].time / larger_or_nan(1e-6, leg_t);
      out_.push(clock_ + stretch * motion_[k].time, path_at_[i] + motion_[k].dist, heading_ + d * f,
                p0 + f * (p1 - p0));
    }
    clock_ += stretch * leg_t;
    heading_ += d;
    pitch_ = p1;
    if (ramp_.active && !(static_cast<std::int64_t>(i) + 1 < ramp_.end)) ramp_.active = false;
  }

  // Photo times of the series on the trace; none when a timed series ends
  // beyond the last trace sample.
  std::optional<FlightTrace> finish() {
    FlightTrace& trace = out_.trace;
    for (const double mark : marks_)
      photos_.push_back(round_to_decimals(time_at_distance(trace, mark), 2));
    for (const TimedSeries& series : timed_) {
      const double end_dist =
          round_to_decimals(path_at_[clamp_index(series.end_index, n_)], 2) - 1e-6;
      const std::size_t j = first_sample_at(trace.s, end_dist);
      if (j >= trace.s.size()) return std::nullopt;
      const double end_time = trace.t[j];
      for (double t = series.start; t <= end_time + 1e-6; t += series.interval)
        photos_.push_back(round_to_decimals(t, 2));
    }
    std::sort(photos_.begin(), photos_.end());
    trace.ph = std::move(photos_);
    trace.T = round_to_decimals(clock_, 1);
    return std::move(trace);
  }

  std::span<const WaylinePlacemark> wps_;
  std::span<const LocalPoint> positions_;
  std::size_t n_;
  double accel_;
  bool keep_trace_;

  std::vector<char> stops_;
  std::vector<double> leg_length_;
  std::vector<double> path_at_;  // path distance of each waypoint
  std::vector<double> leg_bearing_;
  std::vector<double> heading_at_;   // heading held at each waypoint
  std::vector<double> leg_heading_;  // heading the leg into each waypoint turns to
  std::vector<double> speed_at_;

  TraceBuilder out_;
  std::vector<double> photos_;
  std::vector<double> marks_;  // photo marks by path distance
  std::vector<TimedSeries> timed_;
  std::vector<LegSample> motion_;
  GimbalRamp ramp_;
  double clock_ = 0.0;
  double heading_ = 0.0;
  double pitch_;
};

}  // namespace

WrittenNumber read_written_number(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return {WrittenNumber::State::Value, 0.0};
  double number = 0.0;
  if (!read_number(text, number)) return {WrittenNumber::State::Unreadable, 0.0};
  return {WrittenNumber::State::Value, number};
}

std::optional<std::vector<WaylinePlacemark>> read_waylines_placemarks(std::string_view text,
                                                                     std::size_t count) {
  static constexpr std::string_view kStart = "<Placemark>";
  static constexpr std::string_view kEnd = "</Placemark>";
  std::vector<WaylinePlacemark> placemarks;
  placemarks.reserve(count);
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(kStart, pos);
    if (open == std::string_view::npos) break;
    const std::size_t body = open + kStart.size();
    const std::size_t close = text.find(kEnd, body);
    if (close == std::string_view::npos) break;
    if (placemarks.size() == count) return std::nullopt;
    if (!read_block(text.substr(body, close - body), placemarks.emplace_back())) return std::nullopt;
    pos = close + kEnd.size();
  }
  if (placemarks.size() != count) return std::nullopt;
  return placemarks;
}

std::optional<FlightTrace> replay_placemarks(std::span<const WaylinePlacemark> placemarks,
                                             const ReplayInput& input, bool keep_trace) {
  if (input.positions.empty() || placemarks.size() != input.positions.size()) return std::nullopt;
  return MissionReplay(placemarks, input, keep_trace).run();
}

std::optional<FlightTrace> replay_waylines(std::string_view placemarks, const ReplayInput& input,
                                           bool keep_trace) {
  if (input.positions.empty()) return std::nullopt;
  const auto read = read_waylines_placemarks(placemarks, input.positions.size());
  if (!read) return std::nullopt;
  return replay_placemarks(*read, input, keep_trace);
}

std::optional<FlightTrace> simulate_mission_segment(const Plan& plan,
                                                    std::span<const Waypoint> waypoints,
                                                    bool keep_trace) {
  if (waypoints.empty()) return std::nullopt;
  const auto placemarks = wpml_placemarks_as_read(plan, waypoints);
  if (!placemarks) return std::nullopt;
  std::vector<LocalPoint> positions;
  positions.reserve(waypoints.size());
  for (const Waypoint& wp : waypoints) positions.push_back({wp.x, wp.y, wp.z});
  ReplayInput input;
  input.positions = positions;
  input.first_pitch = waypoints.front().pitch;
  input.accel = plan.params.accel;
  return replay_placemarks(*placemarks, input, keep_trace);
}

namespace {

bool has_battery_warning(const std::vector<std::string>& warnings, std::string_view head) {
  for (const std::string& w : warnings)
    if (w.starts_with(head) && names_battery_budget(w)) return true;
  return false;
}

std::size_t lines_in(const Mission& mission) {
  return static_cast<std::size_t>(std::count_if(mission.waypoints.begin(), mission.waypoints.end(),
                                                [](const Waypoint& w) { return w.first_of_line; }));
}

// "Flight 3:" in a chain, else "Mission 3:" with the number the mission list
// shows (a resumed plan's missions keep their former numbers).
std::string over_battery_head(const Mission& mission, std::size_t index) {
  std::string head = mission.names ? "Flight " : "Mission ";
  const auto number = mission.names ? static_cast<std::int64_t>(index + 1)
                                    : mission.former_number.value_or(static_cast<std::int64_t>(index + 1));
  append_int(head, number);
  head += ':';
  return head;
}

// The warning of a mission over a battery from any launch site, with what
// would bring it within one: a chain's piece, a shot or a line too long, or
// more lines and actions than the split counted on.
std::string over_battery_text(const Plan& plan, const Mission& mission, std::string head, std::string_view budget) {
  std::string text = std::move(head);
  const bool estimate = mission.names || plan.mission_type == "video" || lines_in(mission) == 1;
  text += estimate ? " est. " : " ";
  append_fixed(text, mission.time_s / 60.0, 1);
  text += estimate ? " min exceeds the " : " min with every stop, turn and camera action exceeds the ";
  text += budget;
  if (mission.names) {
    text += " - one mission piece is too long for a battery on its own.";
  } else if (plan.mission_type == "video") {
    text += " - shorten the shot or raise its speed.";
  } else if (estimate) {
    text += " (one line/ring is too long) - shrink the job or raise speed.";
  } else {
    text += " - lower the overlap or split the job.";
  }
  return text;
}

}  // namespace

void warn_missions_over_battery(Plan& plan) {
  const std::string budget = battery_budget_text(battery_budget_s(plan), plan.params.battery_minutes);
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& mission = plan.missions[i];
    if (mission_battery_fit(plan, mission) != BatteryFit::TooLongOnItsOwn) continue;
    std::string head = over_battery_head(mission, i);
    if (has_battery_warning(plan.warnings, head)) continue;
    plan.warnings.push_back(over_battery_text(plan, mission, std::move(head), budget));
  }
}

void simulate_plan_times(Plan& plan, bool keep_trace) {
  if (plan.mission_type == "video") return;
  const double transit = effective_transit_speed(plan.params);

  auto replay_missions = [&plan, transit, keep_trace](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Mission& mission = plan.missions[i];
      std::optional<FlightTrace> trace =
          simulate_mission_segment(plan, mission.waypoints, keep_trace);
      if (!trace) continue;
      const Waypoint& first = mission.waypoints.front();
      const Waypoint& last = mission.waypoints.back();
      const GroundPoint home = plan.takeoff ? *plan.takeoff : GroundPoint{first.x, first.y};
      const double d1 = accurate_length(first.x - home.x, first.y - home.y, first.z - 0.0);
      const double d2 = accurate_length(home.x - last.x, home.y - last.y, 0.0 - last.z);
      mission.time_s = (d1 + d2) / transit + (trace->T + kMissionOverheadS);
      if (keep_trace) mission.trace = std::move(*trace);
    }
  };
  // Each replay reads the plan and writes only its own mission, so a plan of
  // many missions is replayed in a few slices at once.
  const std::size_t count = plan.missions.size();
  const std::size_t slices = std::clamp<std::size_t>(count / kMissionsPerSlice, 1, kMostSlices);
  std::vector<std::future<void>> others;
  for (std::size_t k = 1; k < slices; ++k)
    others.push_back(std::async(std::launch::async | std::launch::deferred, replay_missions,
                                count * k / slices, count * (k + 1) / slices));
  replay_missions(0, count / slices);
  for (std::future<void>& slice : others) slice.get();

  warn_missions_over_battery(plan);
  json_set_key(plan.stats, stats_key::total_time_min,
               JsonValue::num(plan.missions.empty() ? 0.0 : sum_mission_times(plan.missions) / 60.0));
}
