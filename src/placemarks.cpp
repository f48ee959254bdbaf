// Mission files: the WPML placemarks of one mission's waypoints (speeds, turns,
// headings, gimbal and every action group), as text or as the flight-time
// replay reads them. The mission-level settings and the KMZ are in out.cpp.
#include "out.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "placemark_writer.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

// Parameters shared by every payload action, whether it takes a photo or starts or stops a
// recording; append_payload_action puts them between the action's open and close tags.
constexpr std::string_view kPhotoParams =
    "<wpml:payloadPositionIndex>0</wpml:payloadPositionIndex>"
    "<wpml:useGlobalPayloadLensIndex>0</wpml:useGlobalPayloadLensIndex>";

// Keeps only the first problem: once one is stored, later calls return at once, so the message
// names the earliest bad waypoint. A null check means nobody asked, and no message is built.
void note_not_finite(ExportCheck* check, std::size_t index, std::string_view what) {
  if (check == nullptr || check->problem) return;
  std::string message = "The mission file was not written: waypoint index ";
  append_size(message, index);
  message += " has a ";
  message += what;
  message += " that is not a finite number. Check the settings and plan the mission again.";
  check->problem = std::move(message);
}

// Leaves the action's parameter element open. The caller appends the parameters for this function
// and must then call append_action_close, or the tags no longer nest.
void append_action_open(std::string& out, std::int64_t id, std::string_view function) {
  out += "<wpml:action><wpml:actionId>";
  append_int(out, id);
  out += "</wpml:actionId><wpml:actionActuatorFunc>";
  out += function;
  out += "</wpml:actionActuatorFunc><wpml:actionActuatorFuncParam>";
}

void append_action_close(std::string& out) {
  out += "</wpml:actionActuatorFuncParam></wpml:action>";
}

// Only the pitch is enabled; roll and yaw are written as 0 with their enable flags off. The pitch
// is an absolute angle with one decimal, so -44.96 is written as -45.0.
void append_gimbal_rotate(std::string& out, std::int64_t id, double pitch) {
  append_action_open(out, id, "gimbalRotate");
  out +=
      "<wpml:gimbalHeadingYawBase>aircraft</wpml:gimbalHeadingYawBase>"
      "<wpml:gimbalRotateMode>absoluteAngle</wpml:gimbalRotateMode>"
      "<wpml:gimbalPitchRotateEnable>1</wpml:gimbalPitchRotateEnable>"
      "<wpml:gimbalPitchRotateAngle>";
  append_fixed_signed(out, pitch, 1);
  out +=
      "</wpml:gimbalPitchRotateAngle>"
      "<wpml:gimbalRollRotateEnable>0</wpml:gimbalRollRotateEnable>"
      "<wpml:gimbalRollRotateAngle>0</wpml:gimbalRollRotateAngle>"
      "<wpml:gimbalYawRotateEnable>0</wpml:gimbalYawRotateEnable>"
      "<wpml:gimbalYawRotateAngle>0</wpml:gimbalYawRotateAngle>"
      "<wpml:gimbalRotateTimeEnable>0</wpml:gimbalRotateTimeEnable>"
      "<wpml:gimbalRotateTime>0</wpml:gimbalRotateTime>"
      "<wpml:payloadPositionIndex>0</wpml:payloadPositionIndex>";
  append_action_close(out);
}

void append_evenly_rotate(std::string& out, std::int64_t id, double pitch) {
  append_action_open(out, id, "gimbalEvenlyRotate");
  out += "<wpml:gimbalPitchRotateAngle>";
  append_fixed_signed(out, pitch, 1);
  out +=
      "</wpml:gimbalPitchRotateAngle><wpml:gimbalRollRotateAngle>0</wpml:gimbalRollRotateAngle>"
      "<wpml:payloadPositionIndex>0</wpml:payloadPositionIndex>";
  append_action_close(out);
}

void append_hover(std::string& out, std::int64_t id, double seconds) {
  append_action_open(out, id, "hover");
  out += "<wpml:hoverTime>";
  append_fixed_signed(out, seconds, 1);
  out += "</wpml:hoverTime>";
  append_action_close(out);
}

void append_rotate_yaw(std::string& out, std::int64_t id, double heading,
                       std::string_view path_mode) {
  append_action_open(out, id, "rotateYaw");
  out += "<wpml:aircraftHeading>";
  append_fixed_signed(out, heading, 1);
  out += "</wpml:aircraftHeading><wpml:aircraftPathMode>";
  out += path_mode;
  out += "</wpml:aircraftPathMode>";
  append_action_close(out);
}

void append_payload_action(std::string& out, std::int64_t id, std::string_view function) {
  append_action_open(out, id, function);
  out += kPhotoParams;
  append_action_close(out);
}

// Start and end are waypoint indexes and both are included, so a group for one waypoint has them
// equal. The trigger and actions must arrive as finished elements, because they are inserted
// unchanged.
void append_group(std::string& out, std::int64_t group_id, std::int64_t start, std::int64_t end,
                  std::string_view mode, std::string_view trigger, std::string_view actions) {
  out += "<wpml:actionGroup><wpml:actionGroupId>";
  append_int(out, group_id);
  out += "</wpml:actionGroupId><wpml:actionGroupStartIndex>";
  append_int(out, start);
  out += "</wpml:actionGroupStartIndex><wpml:actionGroupEndIndex>";
  append_int(out, end);
  out += "</wpml:actionGroupEndIndex><wpml:actionGroupMode>";
  out += mode;
  out += "</wpml:actionGroupMode><wpml:actionTrigger>";
  out += trigger;
  out += "</wpml:actionTrigger>";
  out += actions;
  out += "</wpml:actionGroup>";
}

// A number from a statistics object: numbers unchanged, flags 1 or 0, else 0.
bool is_stop_mode(TurnMode mode) {
  // Both stop variants count, whatever their curvature. The writer uses this to limit the speed of
  // short legs and to decide whether a photo point needs a hover for the camera.
  return mode == TurnMode::ToPointAndStopWithContinuityCurvature ||
         mode == TurnMode::ToPointAndStopWithDiscontinuityCurvature;
}

// Exact reduction of a shot yaw into (-180, 180]: fmod is exact, so no bits
// are lost to an offset before the reduction.
double reduce_yaw(double yaw) {
  // fmod keeps the sign of its input, hence the two corrections. 190 becomes -170, -190 becomes
  // 170, and -180 first becomes 180 and stays there, since only values above 180 are moved down.
  // NaN passes through, because both comparisons are false.
  double r = std::fmod(yaw, 360.0);
  if (r < 0) r += 360.0;
  if (r > 180.0) r -= 360.0;
  return r;
}

// Parameter-derived values of the settings in force, refreshed when a chain
// piece brings its own parameters.
struct Settings {
  // Both pointers borrow from the plan or from a chain item and are null until load has run, so
  // load must come before any read and its arguments must outlive this object.
  const Params* params = nullptr;
  const JsonValue* stats = nullptr;
  double cycle = 0.0;
  double short_cycle = 0.0;
  double stop_hold = 0.0;  // s held after a stop photo's trigger
  double leg_accel = 0.5;  // m/s^2 used by the stop-and-go leg time

  // Replaces all values together, so the times and the acceleration always belong to the same
  // parameter set. Two camera cycles are kept: one for stops with a hover, the short one for
  // flown-through points that were given a stop turn.
  void load(const Params& p, const JsonValue& s, const CameraSpec* camera) {
    params = &p;
    stats = &s;
    cycle = camera_cycle(p, camera, true);
    short_cycle = camera_cycle(p, camera, false);
    stop_hold = stop_exposure_hold_s(exposure_time_s(p.shutter_denom));
    // The floor of 0.5 keeps the division in leg_time away from zero when accel is 0. leg_time
    // accelerates over half the leg and brakes over the other half: 50 m at 2 m/s^2 gives 2 *
    // sqrt(25) = 10 s.
    leg_accel = larger_or_nan(0.5, p.accel);
  }
  // A leg flown from rest to rest.
  double leg_time(double d) const { return 2.0 * std::sqrt(d / leg_accel); }
};

// How a group is started: at its waypoint, or a photo series by time or distance.
struct GroupTrigger {
  enum class Kind : std::uint8_t { ReachPoint, MultipleTiming, MultipleDistance };
  Kind kind = Kind::ReachPoint;
  // Has no meaning for ReachPoint, where the group starts on arrival and this value is not
  // written.
  double param = 0.0;  // s or m between photos of a series
};

// The placemark element values the writer settles on before its actions.
struct PlacemarkHead {
  double speed = 0.0;
  // A view, not a copy: it must refer to text that lives at least until the sink's open returns.
  std::string_view heading_mode;
  double heading = 0.0;  // already wrapped into the written range
  std::string_view heading_path_mode;
  TurnMode turn_mode = TurnMode::ToPointAndStopWithDiscontinuityCurvature;
  bool straight = false;
  double pitch = 0.0;
};

// Writes the placemark text. Export checks note the first number that is not
// finite, in the order the text holds them.
class PlacemarkText {
 public:
  PlacemarkText(std::string& out, bool template_form, ExportCheck* check)
      : out_(out), template_form_(template_form), check_(check) {
    // One buffer serves every group: the actions collect here, group() wraps them, and clearing it
    // afterwards lets the next group reuse the memory.
    actions_.reserve(4096);
  }

  // Writes everything up to the action groups and leaves the Placemark element open. Groups must
  // follow before close(), since both append to the same output.
  void open(std::size_t i, const Waypoint& w, const PlacemarkHead& head) {
    out_ += "<Placemark><Point><coordinates>";
    number(w.lon, 8, i, "longitude");
    out_ += ',';
    number(w.lat, 8, i, "latitude");
    out_ += "</coordinates></Point><wpml:index>";
    append_size(out_, i);
    out_ += "</wpml:index>";
    if (template_form_) {
      out_ += "<wpml:ellipsoidHeight>";
      number(w.z, 2, i, "height");
      out_ += "</wpml:ellipsoidHeight><wpml:height>";
      // The same height as the element before, written without number() because that call has
      // already checked it.
      append_fixed_signed(out_, w.z, 2);
      out_ +=
          "</wpml:height><wpml:useGlobalHeight>0</wpml:useGlobalHeight>"
          "<wpml:useGlobalSpeed>0</wpml:useGlobalSpeed>"
          "<wpml:useGlobalHeadingParam>0</wpml:useGlobalHeadingParam>"
          "<wpml:useGlobalTurnParam>0</wpml:useGlobalTurnParam>";
    } else {
      out_ += "<wpml:executeHeight>";
      number(w.z, 2, i, "height");
      out_ += "</wpml:executeHeight>";
    }
    out_ += "<wpml:waypointSpeed>";
    number(head.speed, 2, i, "speed");
    out_ += "</wpml:waypointSpeed><wpml:waypointHeadingParam><wpml:waypointHeadingMode>";
    out_ += head.heading_mode;
    out_ += "</wpml:waypointHeadingMode><wpml:waypointHeadingAngle>";
    number(head.heading, 1, i, "heading");
    out_ +=
        "</wpml:waypointHeadingAngle>"
        "<wpml:waypointPoiPoint>0.000000,0.000000,0.000000</wpml:waypointPoiPoint>"
        "<wpml:waypointHeadingAngleEnable>1</wpml:waypointHeadingAngleEnable>"
        "<wpml:waypointHeadingPathMode>";
    out_ += head.heading_path_mode;
    out_ +=
        "</wpml:waypointHeadingPathMode></wpml:waypointHeadingParam>"
        "<wpml:waypointTurnParam><wpml:waypointTurnMode>";
    out_ += turn_mode_text(head.turn_mode);
    out_ += "</wpml:waypointTurnMode><wpml:waypointTurnDampingDist>";
    // Checked by hand because the damping distance is written in its own float form instead of a
    // fixed number of decimals, so number() cannot be used.
    if (w.turn_damping) {
      if (!std::isfinite(*w.turn_damping)) note_not_finite(check_, i, "turn damping");
      append_float_repr(out_, *w.turn_damping);
    } else {
      out_ += '0';
    }
    out_ += "</wpml:waypointTurnDampingDist></wpml:waypointTurnParam><wpml:useStraightLine>";
    out_ += head.straight ? '1' : '0';
    out_ += "</wpml:useStraightLine>";
    // The template form states the gimbal pitch here for every waypoint. The other form leaves it
    // to gimbal actions, and close() adds a pitch element for video points only.
    if (template_form_) {
      out_ += "<wpml:gimbalPitchAngle>";
      number(head.pitch, 1, i, "gimbal pitch");
      out_ += "</wpml:gimbalPitchAngle>";
    }
  }

  void close(std::size_t i, const Waypoint& w, double pitch, bool video) {
    if (!template_form_ && video && !w.no_actions) {
      out_ += "<wpml:waypointGimbalHeadingParam><wpml:waypointGimbalPitchAngle>";
      number(pitch, 1, i, "gimbal pitch");
      out_ +=
          "</wpml:waypointGimbalPitchAngle><wpml:waypointGimbalYawAngle>0"
          "</wpml:waypointGimbalYawAngle></wpml:waypointGimbalHeadingParam>";
    }
    out_ += "</Placemark>";
  }

  void gimbal_rotate(std::int64_t id, double pitch) { append_gimbal_rotate(actions_, id, pitch); }
  void evenly_rotate(std::int64_t id, double pitch) { append_evenly_rotate(actions_, id, pitch); }
  void hover(std::int64_t id, double seconds) { append_hover(actions_, id, seconds); }
  void rotate_yaw(std::int64_t id, double heading, std::string_view path_mode) {
    append_rotate_yaw(actions_, id, heading, path_mode);
  }
  void payload_action(std::int64_t id, std::string_view function) {
    append_payload_action(actions_, id, function);
  }
  bool has_actions() const { return !actions_.empty(); }

  // Wraps the actions collected so far, so they must be added before this call. A series also gets
  // its spacing or interval as a trigger parameter with two decimals.
  void group(std::int64_t group_id, std::int64_t start, std::int64_t end, std::string_view mode,
             const GroupTrigger& trigger) {
    if (trigger.kind == GroupTrigger::Kind::ReachPoint) {
      append_group(out_, group_id, start, end, mode, kTriggerAtWaypoint, actions_);
    } else {
      std::string text = trigger.kind == GroupTrigger::Kind::MultipleTiming
                             ? "<wpml:actionTriggerType>multipleTiming</wpml:actionTriggerType>"
                             : "<wpml:actionTriggerType>multipleDistance</wpml:actionTriggerType>";
      text += "<wpml:actionTriggerParam>";
      append_fixed_signed(text, trigger.param, 2);
      text += "</wpml:actionTriggerParam>";
      append_group(out_, group_id, start, end, mode, text, actions_);
    }
    // Without this the next group would repeat these actions, and has_actions() would report work
    // that is already written.
    actions_.clear();
  }

 private:
  // A number that is not finite is noted but still appended, so the text stays complete in form.
  // Whoever passed the check must look at its problem before using the text.
  void number(double x, int decimals, std::size_t index, std::string_view what) {
    if (!std::isfinite(x)) note_not_finite(check_, index, what);
    append_fixed_signed(out_, x, decimals);
  }

  std::string& out_;
  bool template_form_;
  ExportCheck* check_;
  std::string actions_;  // actions of the group being built
};

// Records the waylines placemarks as the replay reads their text back, with
// every number rounded as it is written.
class PlacemarkReadBack {
 public:
  explicit PlacemarkReadBack(std::size_t count) { placemarks_.reserve(count); }

  void open(std::size_t, const Waypoint&, const PlacemarkHead& head) {
    WaylinePlacemark& placemark = placemarks_.emplace_back();
    // A speed that does not read back as a number leaves the record's default in place, while an
    // unreadable heading becomes 0.
    placemark.speed = written_number(head.speed, 2).value_or(placemark.speed);
    placemark.heading_mode = head.heading_mode == "followWayline" ? WaylineHeadingMode::FollowWayline
                             : head.heading_mode == "smoothTransition"
                                 ? WaylineHeadingMode::SmoothTransition
                                 : WaylineHeadingMode::Other;
    placemark.heading_angle = written_number(head.heading, 1).value_or(0.0);
    // Decided from the written text, as a reader of the file would do it: any mode whose name
    // contains "Stop" counts.
    placemark.stop_turn = turn_mode_text(head.turn_mode).find("Stop") != std::string_view::npos;
  }

  void close(std::size_t, const Waypoint&, double, bool) {}

  void gimbal_rotate(std::int64_t, double pitch) {
    pending_.push_back({WaylineFunction::GimbalRotate, {}, {}, written_number(pitch, 1)});
  }
  void evenly_rotate(std::int64_t, double pitch) {
    pending_.push_back({WaylineFunction::GimbalEvenlyRotate, {}, {}, written_number(pitch, 1)});
  }
  void hover(std::int64_t, double seconds) {
    pending_.push_back({WaylineFunction::Hover, written_number(seconds, 1), {}, {}});
  }
  void rotate_yaw(std::int64_t, double heading, std::string_view) {
    pending_.push_back({WaylineFunction::RotateYaw, {}, written_number(heading, 1), {}});
  }
  void payload_action(std::int64_t, std::string_view function) {
    pending_.push_back({wayline_function(function), {}, {}, {}});
  }
  bool has_actions() const { return !pending_.empty(); }

  // Sorts a group by how it runs: a photo series keeps only its trigger and end index, a parallel
  // group keeps its own action list, and sequence groups are joined into the placemark's single
  // list in the order written.
  void group(std::int64_t, std::int64_t, std::int64_t end, std::string_view mode,
             const GroupTrigger& trigger) {
    WaylinePlacemark& placemark = placemarks_.back();
    if (trigger.kind != GroupTrigger::Kind::ReachPoint) {
      const WrittenNumber param = written_number(trigger.param, 2);
      // A series without a usable interval or spacing cannot be replayed, so this one flag makes
      // take() return nothing for the whole mission.
      if (param.state != WrittenNumber::State::Value) readable_ = false;
      placemark.series.push_back(
          {trigger.kind == GroupTrigger::Kind::MultipleTiming, param.value, end});
    } else if (mode == "parallel") {
      placemark.parallel.push_back({end, std::move(pending_)});
    } else {
      placemark.actions.insert(placemark.actions.end(), pending_.begin(), pending_.end());
    }
    // Needed in all three cases: the series case has not used the actions, the sequence case has
    // only copied them, and after the move the vector's content is unspecified.
    pending_.clear();
  }

  std::optional<std::vector<WaylinePlacemark>> take() {
    // Moves the list out, so call it once, after the writer has finished.
    if (!readable_) return std::nullopt;
    return std::move(placemarks_);
  }

 private:
  std::vector<WaylinePlacemark> placemarks_;
  std::vector<WaylineAction> pending_;  // actions of the group being built
  bool readable_ = true;
};

// Decides every placemark's values and actions; `Sink` writes them as text or
// records them as the replay reads them.
template <class Sink>
struct PlacemarkWriter {
  // The plan, the waypoints and the sink are borrowed and must outlive the writer. One writer
  // serves one pass, because the counters and the gimbal memory below are not reset by write().
  const Plan& plan;
  std::span<const Waypoint> wps;
  Sink& sink;
  ExportCheck* check;

  PlacemarkWriter(const Plan& plan_in, std::span<const Waypoint> waypoints, Sink& sink_in,
                  ExportCheck* check_in)
      : plan(plan_in), wps(waypoints), sink(sink_in), check(check_in) {}

  // Set by write(), together with the four tables that prepare() sizes to it. An empty table entry
  // means that prepare() has nothing to say about that waypoint.
  std::size_t n = 0;
  TurnModeTable turn_modes;
  std::vector<std::optional<double>> speed_caps;
  std::vector<std::optional<double>> extra_hovers;
  std::vector<char> line_changes;

  // Action and group ids run on through the whole mission instead of restarting at each waypoint,
  // so ids are not repeated between groups.
  std::int64_t next_action = 0;
  std::int64_t next_group = 0;
  // last_pitch means something only once this is true. It lets write_actions leave out a gimbal
  // command that would repeat the previous pitch.
  bool pitch_commanded = false;
  double last_pitch = 0.0;
  // Each corner's limit is asked for at its own waypoint and at the one before.
  std::size_t corner_index = std::numeric_limits<std::size_t>::max();
  double corner_limit_kept = 0.0;

  // Remembers a single corner. The start index is the largest possible value, so the first request
  // always computes. The limit depends on turn_modes, so ask only after prepare() has finished
  // them.
  double corner_limit(std::size_t index) {
    if (index != corner_index) {
      corner_limit_kept = corner_speed_limit(wps, index, turn_modes);
      corner_index = index;
    }
    return corner_limit_kept;
  }

  void checked(double x, std::size_t index, std::string_view what) {
    if (!std::isfinite(x)) note_not_finite(check, index, what);
  }

  void write_group(std::int64_t start, std::int64_t end, std::string_view mode,
                   const GroupTrigger& trigger = {}) {
    // Requires 0 <= start <= end < n. With 10 waypoints, a series from 4 to 9 passes and one from
    // 4 to 10 is noted. The group is written either way; only the check tells the caller.
    if (check != nullptr && !check->problem &&
        !(start >= 0 && start <= end && end < static_cast<std::int64_t>(n))) {
      std::string message = "The mission file was not written: the action group at waypoint index ";
      append_int(message, start);
      message += " ends at index ";
      append_int(message, end);
      message += ", outside ";
      append_int(message, start);
      message += " to ";
      // n - 1 cannot wrap around here, because write() returns before any group when there are no
      // waypoints.
      append_size(message, n - 1);
      message += ". Plan the mission again.";
      check->problem = std::move(message);
    }
    sink.group(next_group++, start, end, mode, trigger);
  }

  // Settles the values that depend on neighbouring waypoints before anything is written, since the
  // writing loop looks one point ahead. The turn modes come first, because the pass over short
  // legs overrides some of them.
  void prepare() {
    const Params& p = plan.params;
    const double base_speed = stats_number(plan.stats, stats_key::speed_ms);
    const double mission_cycle = camera_cycle(p, plan.footprint.camera, true);
    turn_modes.assign(n, std::nullopt);
    speed_caps.assign(n, std::nullopt);
    extra_hovers.assign(n, std::nullopt);
    line_changes.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (!wps[i].flown_through) continue;
      // A flown-through point still stops at the end of the mission, at either end of a line and
      // before a point that is not flown through. The test for the last index must stay first, as
      // the others read the next waypoint.
      const bool stop = i + 1 == n || wps[i].first_of_line || wps[i + 1].first_of_line ||
                        !wps[i + 1].flown_through;
      turn_modes[i] = stop ? TurnMode::ToPointAndStopWithContinuityCurvature
                           : TurnMode::ToPointAndPassWithContinuityCurvature;
    }
    for (std::size_t j = 0; j + 1 < n; ++j) {
      const Waypoint& a = wps[j];
      const Waypoint& b = wps[j + 1];
      // Only a leg between two flown-through points of the same line, with a photo at its end, has
      // to leave the camera time to be ready.
      if (!a.flown_through || !b.flown_through || !b.photo || b.first_of_line) continue;
      const double d = distance_3d(a, b);
      const double v = a.speed ? *a.speed : base_speed;
      const double t = d / larger_or_nan(0.1, v);
      // Written as a negation so that a NaN time also skips the leg instead of setting a cap.
      if (!(t < mission_cycle)) continue;
      // The speed at which the leg lasts exactly one camera cycle. With a 2 s cycle and 5 m/s, a 6
      // m leg takes only 1.2 s, so the cap becomes 3 m/s.
      const double r = d / mission_cycle;
      if (r >= 1.0) {
        speed_caps[j] = r;
      } else {
        speed_caps[j] = 1.0;
        // At the 1 m/s cap the leg's metres equal its seconds, so the rest of the cycle is a plain
        // difference: 1.5 m with a 2 s cycle leaves 0.5 s of hover. That hover needs a stop, hence
        // the turn mode on the next line.
        extra_hovers[j + 1] = mission_cycle - d;
        turn_modes[j + 1] = TurnMode::ToPointAndStopWithContinuityCurvature;
      }
    }
    for (std::size_t k = 0; k + 1 < n; ++k) {
      const Waypoint& a = wps[k];
      const Waypoint& b = wps[k + 1];
      // Marks the last point of a line when the next line starts at least 3 m away and both ends
      // take part in the transit heading; write() then lets the aircraft face along the way there.
      if (a.transit_heading && b.transit_heading && b.first_of_line && !a.no_actions &&
          !b.no_actions && distance_2d(a, b) >= 3.0) {
        line_changes[k] = 1;
      }
    }
  }

  void write() {
    n = wps.size();
    if (n == 0) return;
    prepare();
    const CameraSpec* camera = plan.footprint.camera;
    const double base_speed = stats_number(plan.stats, stats_key::speed_ms);
    Settings settings;
    settings.load(plan.params, plan.stats, camera);
    // True for everything but a grid whose capture mode is not "stop". In a chained mission each
    // waypoint's piece replaces this value.
    bool stop_capture = !(plan.mission_type == "grid" && plan.params.capture_mode != "stop");
    bool video = plan.mission_type == "video";
    // The latest earlier waypoint with a photo, from which write_photo_actions measures how long
    // the camera has already had.
    std::optional<std::size_t> last_photo;

    for (std::size_t i = 0; i < n; ++i) {
      const Waypoint& w = wps[i];
      double pitch = w.pitch;
      if (w.side && w.side->side_shot) {
        const SideShot& look = *w.side->side_shot;
        // The side is told by the first letter of its name. A side without a pitch of its own
        // falls back to the common side pitch.
        const std::optional<double>& side_pitch =
            (!look.side.empty() && look.side[0] == 'l') ? look.left_pitch : look.right_pitch;
        pitch = side_pitch.value_or(look.side_pitch);
      }
      bool first = i == 0;
      bool last = i + 1 == n;
      if (w.chain_context) {
        const ChainContext& piece = *w.chain_context;
        // A piece without an item keeps the settings loaded before it, and they also stay in force
        // for later waypoints that carry no chain context.
        if (piece.item) settings.load(piece.item->params, piece.item->stats, camera);
        stop_capture = piece.stop_and_shoot;
        video = piece.video;
        // First and last of the piece, not of the mission, so each video piece starts and stops
        // its own recording.
        first = piece.first;
        last = piece.last;
      }
      const Params& p = *settings.params;
      const bool free_camera = p.vid_cam == "free";

      // Placemark values.
      double speed = w.speed ? *w.speed : base_speed;
      if (!video && w.flown_through) {
        // The order saves work: the limit at this point was kept by the previous round, and asking
        // for the next one then replaces it. Asked the other way round, each corner would be
        // computed twice.
        const double at_this = corner_limit(i);  // before the next, which is kept
        // The written speed holds for the whole leg, so it must suit the corners at both of its
        // ends.
        speed = smaller_or_nan(speed, smaller_or_nan(at_this, corner_limit(i + 1)));
      }
      if (speed_caps[i]) speed = smaller_or_nan(speed, *speed_caps[i]);
      // A mode set by prepare() wins over the waypoint's own, since the added hovers and line ends
      // rely on it; with neither, the point is a full stop.
      const TurnMode turn_mode = turn_modes[i] ? *turn_modes[i]
                                 : w.turn_mode ? *w.turn_mode
                                               : TurnMode::ToPointAndStopWithDiscontinuityCurvature;
      if (!video && !w.flown_through && !w.no_actions && i + 1 < n && is_stop_mode(turn_mode)) {
        const double d = distance_3d(w, wps[i + 1]);
        if (d > 0) {
          // The highest speed reached when half the leg is used to accelerate and half to brake: 8
          // m at 2 m/s^2 gives sqrt(16) = 4 m/s. The result is never below 1 m/s, even where a
          // lower speed was planned.
          speed = larger_or_nan(1.0, smaller_or_nan(speed, std::sqrt(d * settings.leg_accel)));
        }
      }
      std::string_view heading_mode = "smoothTransition";
      if (video && free_camera) {
        heading_mode = "manually";
      } else if (line_changes[i] || w.heading_mode == HeadingMode::FollowWayline) {
        heading_mode = "followWayline";
      }

      PlacemarkHead head;
      head.speed = speed;
      head.heading_mode = heading_mode;
      head.heading = wrap180(w.heading);
      head.heading_path_mode = w.turn_direction ? turn_direction_text(*w.turn_direction) : "followBadArc";
      head.turn_mode = turn_mode;
      // prepare() sets a turn mode only for flown-through points, so those and keyframes may curve
      // while the rest go straight. A point without actions is always straight.
      head.straight = w.no_actions || !(w.keyframe || turn_modes[i]);
      head.pitch = pitch;
      sink.open(i, w, head);
      write_actions(i, w, pitch, settings, stop_capture, video, first, last, free_camera,
                    last_photo);
      sink.close(i, w, pitch, video);
      // Set after the actions are written, so that a stop measures from the photo before it. Set
      // earlier, the time flown would come out as zero and the hover as a full camera cycle.
      if (w.photo) last_photo = i;
    }
  }

  // The check is made here because the action functions of the sinks do not report bad numbers
  // themselves. The same holds for gimbal() and rotate_yaw().
  void hover(std::size_t i, double seconds) {
    checked(seconds, i, "hover time");
    sink.hover(next_action++, seconds);
  }

  void gimbal(std::size_t i, double pitch) {
    checked(pitch, i, "gimbal pitch");
    sink.gimbal_rotate(next_action++, pitch);
  }

  void rotate_yaw(std::size_t i, double heading, std::string_view path_mode) {
    checked(heading, i, "shot heading");
    sink.rotate_yaw(next_action++, heading, path_mode);
  }

  void write_actions(std::size_t i, const Waypoint& w, double pitch, const Settings& settings,
                     bool stop_capture, bool video, bool first, bool last, bool free_camera,
                     std::optional<std::size_t> last_photo) {
    const auto index = static_cast<std::int64_t>(i);
    if (!w.no_actions) {
      if (video) {
        write_video_actions(i, w, pitch, *settings.params, first, last, free_camera);
      } else if (w.shot_pitches && !w.shot_pitches->empty()) {
        write_shot_rows(i, w, settings);
      } else {
        // A gimbal command is needed at the start of a line, before the first known pitch, or when
        // the pitch changes; otherwise the gimbal already holds it.
        if (w.first_of_line || !pitch_commanded || pitch != last_pitch) gimbal(i, pitch);
        pitch_commanded = true;
        last_pitch = pitch;
      }
    }
    write_photo_actions(i, w, settings, stop_capture, video, last_photo);
    if (!w.no_actions && !w.in_stop && w.side && w.side->side_stop) write_side_shots(i, w, pitch, settings);
    // The arrival group must be closed before the photo series is built, or these actions would be
    // taken into the series' group and bound to its trigger.
    if (sink.has_actions()) write_group(index, index, "sequence");
    if (w.capture_end && !stop_capture && !w.no_actions) write_photo_series(i, w, settings);
  }

  // Video: the start of the recording at the first point, holds, the stop
  // at the last, and the gimbal turned evenly towards the next point.
  void write_video_actions(std::size_t i, const Waypoint& w, double pitch, const Params& p, bool first,
                           bool last, bool free_camera) {
    const auto index = static_cast<std::int64_t>(i);
    if (first) {
      // The ids are fixed by position: gimbal a, hover a + 1, recording a + 2. A free camera
      // leaves a unused, so starting from 0 with recording on it writes ids 1 and 2 and continues
      // at 3.
      const std::int64_t a = next_action;
      if (!free_camera) {
        checked(pitch, i, "gimbal pitch");
        sink.gimbal_rotate(a, pitch);
      }
      sink.hover(a + 1, 2.0);
      if (p.vid_rec) sink.payload_action(a + 2, "startRecord");
      next_action = a + (p.vid_rec ? 3 : 2);
    }
    if (w.hold != 0.0) hover(i, w.hold);
    if (last && p.vid_rec) sink.payload_action(next_action++, "stopRecord");
    // Closes the arrival actions first, because the gimbal turn below needs a group of its own
    // that spans two waypoints.
    if (sink.has_actions()) write_group(index, index, "sequence");
    // The turn runs during the flight to the next point, so it is left out at the end of a piece,
    // for a free camera and where the next point takes no actions.
    if (!free_camera && i + 1 < n && !last && !wps[i + 1].no_actions) {
      // Noted under the next waypoint's index, since the bad number belongs to that point.
      checked(wps[i + 1].pitch, i + 1, "gimbal pitch");
      sink.evenly_rotate(next_action++, wps[i + 1].pitch);
      write_group(index, index + 1, "parallel");
    }
  }

  // A stop with several gimbal tilts: one photo per tilt, each after the
  // gimbal has had time to turn.
  void write_shot_rows(std::size_t i, const Waypoint& w, const Settings& settings) {
    const double hover_time = settings.params->hover_time;
    const std::vector<double>& pitches = *w.shot_pitches;
    const double base_hover = larger_or_nan(0.0, hover_time);
    double h0 = base_hover;
    if (i > 0) {
      // The flight from the previous point counts towards the camera cycle. With a 5 s cycle and a
      // leg of 3 s, 2 s remain, and the hover is that or hover_time, whichever is longer.
      h0 = larger_or_nan(base_hover, settings.cycle - settings.leg_time(distance_2d(wps[i - 1], w)));
    }
    for (std::size_t k = 0; k < pitches.size(); ++k) {
      double h = h0;
      if (k > 0) {
        // Later tilts wait for the slowest of three things: the gimbal, the camera and hover_time.
        // From -90 to -30 the gimbal is given 60 / 60 + 0.4 = 1.4 s.
        h = larger_or_nan(
            larger_or_nan(std::fabs(pitches[k] - pitches[k - 1]) / 60.0 + 0.4, settings.cycle),
            hover_time);
      }
      gimbal(i, pitches[k]);
      hover(i, round_to_decimals(h, 1));
      sink.payload_action(next_action++, "takePhoto");
    }
    pitch_commanded = true;
    // The gimbal stays at the last tilt, so the next plain waypoint is compared with that one, not
    // with this point's own pitch.
    last_pitch = pitches.back();
  }

  // The photo of a point flown through, or of a stop with its hover before
  // and the long-exposure hold after.
  void write_photo_actions(std::size_t i, const Waypoint& w, const Settings& settings, bool stop_capture,
                           bool video, std::optional<std::size_t> last_photo) {
    const double hover_time = settings.params->hover_time;
    if (w.flown_through && w.photo && !w.no_actions) {
      if (i > 0 && wps[i - 1].photo && turn_modes[i] && is_stop_mode(*turn_modes[i])) {
        const double h = settings.short_cycle - settings.leg_time(distance_2d(wps[i - 1], w));
        // Hover times are written with one decimal, so anything below 0.05 s would appear as 0.0
        // and is left out.
        if (h > 0.05) hover(i, h);
      }
      if (extra_hovers[i]) hover(i, *extra_hovers[i]);
      sink.payload_action(next_action++, "takePhoto");
    } else if ((stop_capture || w.side_photo) && w.photo && !video && !w.no_actions) {
      double h = hover_time;
      if (last_photo) {
        const std::size_t j = *last_photo;
        double legs = 0.0;
        // Adds the legs from the last photo to here, including those through points without a
        // photo. last_photo is always an earlier index, so there is at least one leg.
        for (std::size_t m = j; m < i; ++m) legs += distance_3d(wps[m], wps[m + 1]);
        const double stops = static_cast<double>(i - j);
        // Time for several rest-to-rest legs, taken as equally long. Two legs of 8 m at 2 m/s^2
        // give 2 * sqrt(16 / 2) * sqrt(2) = 8 s, the same as twice 4 s. What is left of the cycle
        // is hovered.
        h = larger_or_nan(hover_time, settings.cycle - 2.0 * std::sqrt(legs / settings.leg_accel) *
                                                           std::sqrt(stops));
      }
      hover(i, round_to_decimals(h, 1));
      sink.payload_action(next_action++, "takePhoto");
      // Comes after the trigger so that the aircraft stays in place while the shutter is open;
      // without a hold time no action is written.
      if (settings.stop_hold > 0.0) hover(i, settings.stop_hold);
    }
  }

  // Side looks at a stop: each turned to and shot, then back to the track.
  void write_side_shots(std::size_t i, const Waypoint& w, double pitch, const Settings& settings) {
    const double hover_time = settings.params->hover_time;
    const SideStop& stop = *w.side->side_stop;
    // Starts as an exact copy of the track yaw, so the comparison in the loop can tell the first
    // look from later ones without a tolerance.
    double previous = stop.track_yaw;
    for (const SideAim& shot : stop.shots) {
      const bool left = !shot.name.empty() && shot.name[0] == 'l';
      const double shot_pitch = (left ? stop.left_pitch : stop.right_pitch).value_or(stop.side_pitch);
      std::string_view direction;
      if (previous == stop.track_yaw && shot.name.size() == 5) {
        direction = shot.name == "right" ? "clockwise" : "counterClockwise";
      } else {
        // For the looks left, then right: the first turn goes counterclockwise, the second
        // clockwise back past the track, and the final return from the right goes counterclockwise
        // again.
        direction = previous != stop.track_yaw ? "clockwise" : "counterClockwise";
      }
      gimbal(i, shot_pitch);
      rotate_yaw(i, reduce_yaw(shot.yaw), direction);
      hover(i, hover_time);
      sink.payload_action(next_action++, "takePhoto");
      if (settings.stop_hold > 0.0) hover(i, settings.stop_hold);
      previous = shot.yaw;
    }
    const bool ends_left = !stop.shots.empty() && stop.shots.back().name == "left";
    rotate_yaw(i, reduce_yaw(stop.track_yaw), ends_left ? "clockwise" : "counterClockwise");
    // Puts the gimbal back to the waypoint's pitch, so a following point with the same pitch can
    // go without a command of its own.
    gimbal(i, pitch);
  }

  // Photos flown through as a series, timed or by distance, up to the
  // series' last point.
  void write_photo_series(std::size_t i, const Waypoint& w, const Settings& settings) {
    // The caller has made sure that capture_end is set and that no actions are pending. The
    // waypoint's own interval or distance wins over the mission's statistics.
    GroupTrigger trigger;
    if (settings.params->capture_mode == "timed") {
      trigger.kind = GroupTrigger::Kind::MultipleTiming;
      trigger.param = w.trigger_interval ? *w.trigger_interval
                                         : stats_number(*settings.stats, stats_key::photo_interval_s);
      checked(trigger.param, i, "photo interval");
    } else {
      trigger.kind = GroupTrigger::Kind::MultipleDistance;
      trigger.param = w.trigger_distance ? *w.trigger_distance
                                         : stats_number(*settings.stats, stats_key::photo_spacing_m);
      checked(trigger.param, i, "photo spacing");
    }
    // One photo action is enough: the trigger repeats it until the waypoint in capture_end.
    sink.payload_action(next_action++, "takePhoto");
    write_group(static_cast<std::int64_t>(i), *w.capture_end, "sequence", trigger);
  }
};

}  // namespace

// A missing key and a value that is neither number nor flag both give 0, so a caller cannot tell
// them from a real 0.
double stats_number(const JsonValue& stats, std::string_view key) {
  const JsonValue* value = stats.find(key);
  if (value == nullptr) return 0.0;
  if (value->is_number()) return value->number;
  if (value->is_flag()) return value->flag ? 1.0 : 0.0;
  return 0.0;
}

// A close estimate of the text, so the buffer is allocated once: growing a
// buffer of megabytes copies it and touches fresh pages again, and an estimate
// far above the need keeps the allocator from reusing freed memory.
std::size_t estimated_size(std::span<const Waypoint> waypoints, bool template_form) {
  // Sizes are in bytes of text. A plain first point of a line outside the template form counts
  // 1000 + 340 + 560 + 770 = 2670. When an action's text changes, adjust these; a wrong value
  // costs only memory or time.
  constexpr std::size_t kGimbal = 770;  // a gimbalRotate action
  constexpr std::size_t kShort = 280;   // a hover, photo or yaw action
  constexpr std::size_t kGroup = 340;   // group frame with its trigger
  std::size_t size = 0;
  for (const Waypoint& w : waypoints) {
    size += template_form ? 1320 : 1000;
    if (w.no_actions) continue;
    size += kGroup + 2 * kShort;
    if (w.first_of_line) size += kGimbal;
    if (w.capture_end) size += kGroup + kShort;
    if (w.keyframe) size += kGroup + 300;
    if (w.shot_pitches) size += w.shot_pitches->size() * (kGimbal + 2 * kShort);
    if (w.side && w.side->side_stop) {
      // Each side look has a gimbal turn, a yaw turn, a hover, a photo and perhaps a hold; the
      // last two terms cover the return to the track.
      size += w.side->side_stop->shots.size() * (kGimbal + 4 * kShort) + kGimbal + kShort;
    }
  }
  return size;
}

void append_placemarks(std::string& out, const Plan& plan, std::span<const Waypoint> waypoints,
                       bool template_form, ExportCheck* check) {
  // Adds to what the buffer already holds, since the placemarks may follow other text.
  out.reserve(out.size() + estimated_size(waypoints, template_form));
  PlacemarkText text(out, template_form, check);
  PlacemarkWriter writer(plan, waypoints, text, check);
  writer.write();
}


// Matches the names exactly as the writer passes them. A new payload action must be added here
// too, or the replay records it as Other.
WaylineFunction wayline_function(std::string_view text) {
  if (text == "hover") return WaylineFunction::Hover;
  if (text == "takePhoto") return WaylineFunction::TakePhoto;
  if (text == "rotateYaw") return WaylineFunction::RotateYaw;
  if (text == "startRecord") return WaylineFunction::StartRecord;
  if (text == "stopRecord") return WaylineFunction::StopRecord;
  if (text == "gimbalRotate") return WaylineFunction::GimbalRotate;
  if (text == "gimbalEvenlyRotate") return WaylineFunction::GimbalEvenlyRotate;
  return WaylineFunction::Other;
}

WrittenNumber written_number(double x, int decimals) {
  // The text of a non-finite number does not read as one.
  if (!std::isfinite(x)) return {WrittenNumber::State::Unreadable, 0.0};
  const double back = round_to_decimals(x, decimals);
  // Tested again because rounding itself may overflow for a very large input. An ordinary number
  // comes back as written: 7.26 with one decimal gives 7.3.
  if (!std::isfinite(back)) return {WrittenNumber::State::Unreadable, 0.0};
  return {WrittenNumber::State::Value, back};
}

std::optional<std::vector<WaylinePlacemark>> wpml_placemarks_as_read(
    const Plan& plan, std::span<const Waypoint> waypoints) {
  // Runs the same writer as the text form, so both see the same decisions. There is no export
  // check here; only an unreadable series trigger makes the result empty.
  PlacemarkReadBack read_back(waypoints.size());
  PlacemarkWriter writer(plan, waypoints, read_back, nullptr);
  writer.write();
  return read_back.take();
}

std::string write_wpml_placemarks(const Plan& plan, std::span<const Waypoint> waypoints,
                                  bool template_form) {
  std::string out;
  // Without a check, numbers that are not finite go into the text unreported.
  append_placemarks(out, plan, waypoints, template_form, nullptr);
  return out;
}

std::string format_action_group(std::int64_t group_id, std::int64_t start_index,
                                std::int64_t end_index, std::string_view trigger,
                                std::span<const std::string> actions) {
  std::string joined;
  // The actions are joined in the order given and keep the ids they already have; nothing here
  // numbers them.
  for (const std::string& action : actions) joined += action;
  std::string out;
  append_group(out, group_id, start_index, end_index, "sequence", trigger, joined);
  return out;
}

std::string format_hover_action(std::int64_t action_id, double seconds) {
  std::string out;
  append_hover(out, action_id, seconds);
  return out;
}

std::string format_gimbal_rotate_action(std::int64_t action_id, double pitch) {
  std::string out;
  append_gimbal_rotate(out, action_id, pitch);
  return out;
}
