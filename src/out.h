// Mission files: the WPML placemarks of one mission's waypoints (speeds, turns,
// headings, gimbal and every action group; placemarks.cpp) and the mission KMZ
// that packs "wpmz/template.kml" and "wpmz/waylines.wpml" (out.cpp), and the
// mission templates taken from a user's own mission file (out_template.cpp).
// Pure text building: no I/O, no locks, nothing kept between calls; the caller
// reads the clock and passes it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan.h"

// The drone maker's WPML namespace of format version 1.0.6.
inline constexpr std::string_view kWpmlNamespace = "http://www.dji.com/wpmz/1.0.6";
inline constexpr std::string_view kKmlNamespace = "http://www.opengis.net/kml/2.2";

inline constexpr std::string_view kTriggerAtWaypoint =
    "<wpml:actionTriggerType>reachPoint</wpml:actionTriggerType>";

// ---- Placemarks ----------------------------------------------------------------

// The placemarks of all waypoints in order, no separator; an empty list gives "".
// The template form goes into template.kml, the other form into waylines.wpml
// (and is what the flight-time simulation reads back).
std::string write_wpml_placemarks(const Plan& plan, std::span<const Waypoint> waypoints,
                                  bool template_form);

// ---- Placemarks as the flight-time replay reads them ------------------------

// The action functions the replay tells apart; any other text is Other.
enum class WaylineFunction : std::uint8_t {
  Other,
  Hover,
  TakePhoto,
  RotateYaw,
  StartRecord,
  StopRecord,
  GimbalRotate,
  GimbalEvenlyRotate,
};
WaylineFunction wayline_function(std::string_view text);

// A number as read from its element text: absent, not a number (NaN and
// infinities included), or its value; an empty text reads as 0.
struct WrittenNumber {
  enum class State : std::uint8_t { Missing, Unreadable, Value };
  State state = State::Missing;
  double value = 0.0;

  double value_or(double fallback) const { return state == State::Value ? value : fallback; }

  bool operator==(const WrittenNumber&) const = default;
};

// A number written with `decimals` decimals, as it reads back.
WrittenNumber written_number(double x, int decimals);

struct WaylineAction {
  WaylineFunction function = WaylineFunction::Other;
  WrittenNumber hover_time;        // "hoverTime"
  WrittenNumber aircraft_heading;  // "aircraftHeading"
  WrittenNumber gimbal_pitch;      // "gimbalPitchRotateAngle"

  bool operator==(const WaylineAction&) const = default;
};

// A "parallel" group (a gimbal ramp) and its last waypoint.
struct WaylineParallelGroup {
  std::int64_t end_index = 0;
  std::vector<WaylineAction> actions;

  bool operator==(const WaylineParallelGroup&) const = default;
};

// A photo series group: by time or by distance, up to its last waypoint.
struct WaylineSeries {
  bool timed = false;  // "multipleTiming", else "multipleDistance"
  double param = 0.0;  // s or m between photos
  std::int64_t end_index = 0;

  bool operator==(const WaylineSeries&) const = default;
};

enum class WaylineHeadingMode : std::uint8_t { SmoothTransition, FollowWayline, Other };

// One placemark: the defaults are what a placemark without the element gets.
struct WaylinePlacemark {
  double speed = 5.0;  // m/s; also when the text is not a number
  WaylineHeadingMode heading_mode = WaylineHeadingMode::SmoothTransition;
  double heading_angle = 0.0;
  bool stop_turn = true;  // the turn mode names a stop
  std::vector<WaylineAction> actions;  // of every other group, in file order
  std::vector<WaylineParallelGroup> parallel;
  std::vector<WaylineSeries> series;

  bool operator==(const WaylinePlacemark&) const = default;
};

// What the waylines form of write_wpml_placemarks says, read straight from
// the writer without building the text: the same values the text reads back
// as. No result where the text would not read back (a photo series whose
// spacing or interval is not a finite number).
std::optional<std::vector<WaylinePlacemark>> wpml_placemarks_as_read(
    const Plan& plan, std::span<const Waypoint> waypoints);

// One action group, "sequence" mode; the action texts are joined without separator.
std::string format_action_group(std::int64_t group_id, std::int64_t start_index,
                                std::int64_t end_index, std::string_view trigger,
                                std::span<const std::string> actions);
std::string format_hover_action(std::int64_t action_id, double seconds);
std::string format_gimbal_rotate_action(std::int64_t action_id, double pitch);

// Turn mode written for each fly-through waypoint, by waypoint index.
using TurnModeTable = std::vector<std::optional<TurnMode>>;

// The aircraft's heading turn rate (deg/s). A passed corner is flown no
// faster than this turns the heading along the corner's radius, nor than
// kCornerAccel sideways allows.
inline constexpr double kYawRate = 50.0;
inline constexpr double kCornerAccel = 2.0;  // m/s²
// Smaller changes of bearing (deg) are no corner.
inline constexpr double kCornerTurnDeg = 2.0;

// Radius (m) of a passed corner whose bearing changes by `turn_deg` between
// two legs, the shorter of them `shorter_leg` m long.
double corner_radius(double shorter_leg, double turn_deg);
// The fastest (m/s) a corner of this radius is flown.
double corner_speed(double radius);

// Speed limit (m/s) through the passed corner at `index`; 99.0 means none.
double corner_speed_limit(std::span<const Waypoint> waypoints, std::size_t index,
                          std::span<const std::optional<TurnMode>> turn_modes);

// Seconds between two photos the camera can keep up with (exposure, the
// camera's shortest interval for the photo format, the user's minimum): the
// planned photo interval when `with_margin`, else the shortest interval with
// only the factor of that margin. A null camera counts as no camera minimum.
double camera_cycle(const Params& params, const CameraSpec* camera, bool with_margin = true);

// ---- Mission-level settings --------------------------------------------------

// Values the flight app documents; anything else is written as the default
// ("goHome", "goBack") so a request cannot put its own text into the mission.
bool is_documented_finish_action(std::string_view value);
bool is_documented_rc_lost_action(std::string_view value);

// `text` with &, <, >, " and ' written as entities.
void append_xml_escaped(std::string& out, std::string_view text);

// ---- Mission templates (out_template.cpp) ---------------------------------------------

// Pieces of a user's own mission file that the written missions reuse.
struct MissionTemplate {
  std::optional<std::string> ns;
  std::optional<std::string> drone_info;
  std::optional<std::string> payload_info;
};

// The drone maker's WPML namespace without its version.
inline constexpr std::string_view kWpmlNamespaceBase = "http://www.dji.com/wpmz/";

// The three pieces as found, unchecked. Fails only when the archive is unreadable.
std::expected<MissionTemplate, std::string> read_template_kmz(std::string_view archive);

// Drops a namespace or block that fails its check. Every template from outside
// (a request's upload, a slot's own mission file) goes through this before use.
MissionTemplate validate_mission_template(MissionTemplate raw);

// The request's base64 "template" text as a validated template; none or empty
// gives the empty template.
std::expected<MissionTemplate, std::string> decode_mission_template(const std::optional<std::string>& text);

bool is_flat_wpml_block(std::string_view block, std::string_view tag);

MissionTemplate clone_mission_template(const MissionTemplate& source);

// ---- Mission KMZ -----------------------------------------------------------------

struct MissionDocuments {
  std::string template_kml;
  std::string waylines_wpml;
};

// Milliseconds since 1970-01-01 UTC by the system clock; 0 before that.
std::int64_t mission_clock_ms();

// Both documents of one mission, `now_ms` as create and update time. Refuses a
// mission with a number that is not finite or a photo series that ends outside
// its waypoints, with a message for the user.
std::expected<MissionDocuments, std::string> build_mission_documents(
    const Plan& plan, const Mission& mission, const MissionTemplate& mission_template,
    std::int64_t now_ms);

// build_mission_documents into `docs`, replacing their text but keeping their
// room, so one caller writing many missions allocates them once. On failure
// `docs` holds no usable text.
std::expected<void, std::string> write_mission_documents(const Plan& plan, const Mission& mission,
                                                         const MissionTemplate& mission_template,
                                                         std::int64_t now_ms, MissionDocuments& docs);

// The KMZ bytes: "wpmz/template.kml" then "wpmz/waylines.wpml", nothing else.
std::expected<std::string, std::string> build_mission_kmz(const Plan& plan, const Mission& mission,
                                                          const MissionTemplate& mission_template,
                                                          std::int64_t now_ms);

// The same, writing the documents in the caller's `buffers` (see write_mission_documents).
std::expected<std::string, std::string> build_mission_kmz(const Plan& plan, const Mission& mission,
                                                          const MissionTemplate& mission_template,
                                                          std::int64_t now_ms, MissionDocuments& buffers);
