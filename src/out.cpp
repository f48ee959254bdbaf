/*
 * Turns a planned mission into two XML documents, one for the template and one for the waylines,
 * and packs them into a KMZ held in memory. build_mission_kmz calls write_mission_documents, which
 * checks the mission-level numbers, builds one header and one settings block for both documents,
 * and appends the placemarks in two forms. A single ExportCheck runs through all of this, and the
 * first problem it holds becomes the error returned. Nothing is kept between calls except the text
 * in buffers the caller passes in. The corner and camera timing functions stand apart: the
 * document writing does not call them directly.
 */
#include "out.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "placemark_writer.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"
#include "zip.h"

// The arc may use at most half of the shorter leg on either side of the corner, so the arcs of two
// neighbouring corners cannot overlap. A 20 m leg with a 90 degree turn gives 10 / tan(45) = 10 m;
// the radius shrinks towards 0 as the turn nears 180. A turn of 0 would divide by zero, so callers
// filter out straight passes first.
double corner_radius(double shorter_leg, double turn_deg) {
  return 0.5 * shorter_leg / std::tan(turn_deg * kDegToRad * 0.5);
}

double corner_speed(double radius) {
  constexpr double kYawRateRad = kYawRate * kDegToRad;  // rad/s
  // Heading rate limits tight corners and sideways acceleration limits wide ones, with the change
  // at about 2.6 m. At 1 m the two terms are 0.87 and 1.41 m/s, so 0.87 wins; at 10 m they are
  // 8.73 and 4.47, so 4.47 wins.
  return smaller_or_nan(kYawRateRad * radius, std::sqrt(kCornerAccel * radius));
}

double corner_speed_limit(std::span<const Waypoint> waypoints, std::size_t index,
                          std::span<const std::optional<TurnMode>> turn_modes) {
  constexpr double kNoLimit = 99.0;
  const std::size_t n = waypoints.size();
  // A corner needs a leg on both sides, so the first and last waypoints have no limit. Testing
  // index + 1 against n, rather than index against n - 1, keeps an empty list from wrapping the
  // unsigned size.
  if (index == 0 || index + 1 >= n || index >= turn_modes.size()) return kNoLimit;
  // An entry without a turn mode also compares unequal, so it counts as no passed corner.
  if (turn_modes[index] != TurnMode::ToPointAndPassWithContinuityCurvature) return kNoLimit;
  const Waypoint& before = waypoints[index - 1];
  const Waypoint& at = waypoints[index];
  const Waypoint& after = waypoints[index + 1];
  const double ax = at.x - before.x;
  const double ay = at.y - before.y;
  const double bx = after.x - at.x;
  const double by = after.y - at.y;
  const double shorter = smaller_or_nan(accurate_length(ax, ay), accurate_length(bx, by));
  // Legs under 5 cm give no dependable bearing and would force a radius close to 0.
  if (shorter < 0.05) return kNoLimit;
  // atan2 takes x first, so bearings run from the y axis towards x. Shifting by 180 before the
  // wrap and back after it gives the turn as 0 to 180 in either direction. From 170 to -170 the
  // difference is -340; plus 180 is -160, wrapped to 200, less 180 leaves 20 degrees.
  double turn =
      std::fmod((std::atan2(bx, by) - std::atan2(ax, ay)) * kRadToDeg + 180.0, 360.0);
  if (turn < 0) turn += 360.0;
  turn = std::fabs(turn - 180.0);
  if (turn <= kCornerTurnDeg) return kNoLimit;
  const double v = corner_speed(corner_radius(shorter, turn));
  // A near reversal has a radius close to 0, so the floor of 1 m/s keeps the drone moving through
  // it. The comparison is written so that a NaN speed also becomes 1.
  return v > 1.0 ? v : 1.0;
}

double camera_cycle(const Params& params, const CameraSpec* camera, bool with_margin) {
  const double exposure_term = moving_exposure_interval_s(exposure_time_s(params.shutter_denom));
  double camera_minimum = 0.0;
  if (camera != nullptr) {
    // Writing both formats counts as RAW, so it takes the RAW minimum.
    const bool raw = params.photo_format == "raw" || params.photo_format == "jpeg_raw";
    camera_minimum = raw ? camera->min_int_raw : camera->min_int_jpg;
  }
  // The slowest of the three needs decides, because every one of them has to be met between two
  // photos.
  const double shortest = larger_or_nan(exposure_term, larger_or_nan(camera_minimum, params.min_photo_interval));
  return with_margin ? planned_photo_interval_s(shortest) : shortest * kPhotoIntervalFactor;
}

bool is_documented_finish_action(std::string_view value) {
  return value == "goHome" || value == "noAction" || value == "autoLand" ||
         value == "gotoFirstWaypoint";
}

bool is_documented_rc_lost_action(std::string_view value) {
  return value == "goBack" || value == "landing" || value == "hover";
}

// Expects plain text: an entity already in the input is escaped again, so "&lt;" comes out as
// "&amp;lt;".
void append_xml_escaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += ch;
    }
  }
}

std::int64_t mission_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : ms;
}

namespace {

// Leaves the kml element open; each document appends its own closing tag at the end.
void append_header(std::string& out, std::string_view wpml_namespace) {
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"";
  out += kKmlNamespace;
  out += "\" xmlns:wpml=\"";
  out += wpml_namespace;  // as the template checks passed it
  out += "\">";
}

void check_mission_number(ExportCheck& check, double x, std::string_view what) {
  // Keeps the first problem found, so checks can be called in a row and tested once, and the
  // message names the earliest bad value.
  if (check.problem || std::isfinite(x)) return;
  std::string message = "The mission file was not written: the ";
  message += what;
  message += " is not a finite number. Check the settings and plan the mission again.";
  check.problem = std::move(message);
}

}  // namespace

std::expected<void, std::string> write_mission_documents(const Plan& plan, const Mission& mission,
                                                         const MissionTemplate& mission_template,
                                                         std::int64_t now_ms, MissionDocuments& docs) {
  docs.template_kml.clear();
  docs.waylines_wpml.clear();
  const Params& p = plan.params;
  ExportCheck check;
  check_mission_number(check, p.takeoff_security_height, "takeoff security height");
  check_mission_number(check, p.transit_speed, "transit speed");
  const double speed = stats_number(plan.stats, stats_key::speed_ms);
  check_mission_number(check, speed, "mission speed");
  check_mission_number(check, plan.footprint.altitude, "mission height");
  check_mission_number(check, mission.distance_m, "mission distance");
  check_mission_number(check, mission.time_s, "mission flight time");
  if (check.problem) return std::unexpected(*check.problem);

  const std::string_view wpml_namespace =
      mission_template.ns ? std::string_view(*mission_template.ns) : kWpmlNamespace;
  std::string header;
  append_header(header, wpml_namespace);

  // Built once and appended to both documents, so their mission settings cannot differ.
  std::string config =
      "<wpml:missionConfig><wpml:flyToWaylineMode>safely</wpml:flyToWaylineMode><wpml:finishAction>";
  append_xml_escaped(config, is_documented_finish_action(p.finish_action)
                                 ? std::string_view(p.finish_action)
                                 : "goHome");
  config +=
      "</wpml:finishAction><wpml:exitOnRCLost>executeLostAction</wpml:exitOnRCLost><wpml:executeRCLostAction>";
  append_xml_escaped(config, is_documented_rc_lost_action(p.rc_lost_action)
                                 ? std::string_view(p.rc_lost_action)
                                 : "goBack");
  config += "</wpml:executeRCLostAction><wpml:takeOffSecurityHeight>";
  append_fixed_signed(config, p.takeoff_security_height, 1);
  config += "</wpml:takeOffSecurityHeight><wpml:globalTransitionalSpeed>";
  append_fixed_signed(config, effective_transit_speed(p), 1);
  config += "</wpml:globalTransitionalSpeed>";
  if (mission_template.drone_info) {
    // The template's block goes in as finished XML with its own tags, unescaped, in place of the
    // block built from the parameters.
    config += *mission_template.drone_info;
  } else {
    config += "<wpml:droneInfo><wpml:droneEnumValue>";
    append_int(config, p.drone_enum);
    config += "</wpml:droneEnumValue><wpml:droneSubEnumValue>";
    append_int(config, p.drone_sub_enum);
    config += "</wpml:droneSubEnumValue></wpml:droneInfo>";
  }
  // Unlike the drone block, this one has no default: without a template piece the element is left
  // out.
  if (mission_template.payload_info) config += *mission_template.payload_info;
  config += "</wpml:missionConfig>";

  const std::string_view gimbal_pitch_mode =
      plan.mission_type == "video" && p.vid_cam == "free" ? "manual" : "usePointSetting";

  std::string& kml = docs.template_kml;
  // Room for the fixed text plus the estimated placemarks, to avoid repeated regrowth while
  // appending.
  kml.reserve(4096 + estimated_size(mission.waypoints, true));
  kml += header;
  kml += "<Document><wpml:author>quorvane</wpml:author><wpml:createTime>";
  append_int(kml, now_ms);
  kml += "</wpml:createTime><wpml:updateTime>";
  append_int(kml, now_ms);
  kml += "</wpml:updateTime>";
  kml += config;
  kml +=
      "<Folder><wpml:templateType>waypoint</wpml:templateType><wpml:templateId>0</wpml:templateId>"
      "<wpml:waylineCoordinateSysParam><wpml:coordinateMode>WGS84</wpml:coordinateMode>"
      "<wpml:heightMode>relativeToStartPoint</wpml:heightMode></wpml:waylineCoordinateSysParam>"
      "<wpml:autoFlightSpeed>";
  append_fixed_signed(kml, speed, 2);
  kml += "</wpml:autoFlightSpeed><wpml:globalHeight>";
  append_fixed_signed(kml, plan.footprint.altitude, 2);
  kml +=
      "</wpml:globalHeight><wpml:caliFlightEnable>0</wpml:caliFlightEnable><wpml:gimbalPitchMode>";
  kml += gimbal_pitch_mode;
  kml +=
      "</wpml:gimbalPitchMode><wpml:globalWaypointHeadingParam>"
      "<wpml:waypointHeadingMode>smoothTransition</wpml:waypointHeadingMode>"
      "<wpml:waypointHeadingAngle>0</wpml:waypointHeadingAngle>"
      "<wpml:waypointPoiPoint>0.000000,0.000000,0.000000</wpml:waypointPoiPoint>"
      "<wpml:waypointHeadingPathMode>followBadArc</wpml:waypointHeadingPathMode>"
      "</wpml:globalWaypointHeadingParam>"
      "<wpml:globalWaypointTurnMode>toPointAndStopWithDiscontinuityCurvature</wpml:globalWaypointTurnMode>"
      "<wpml:globalUseStraightLine>1</wpml:globalUseStraightLine>";
  // Problems met while writing placemarks come back through check, which is why it is tested again
  // before the second document is started.
  append_placemarks(kml, plan, mission.waypoints, true, &check);
  kml += "</Folder></Document></kml>";
  if (check.problem) return std::unexpected(*check.problem);

  std::string& wpml = docs.waylines_wpml;
  wpml.reserve(4096 + estimated_size(mission.waypoints, false));
  wpml += header;
  wpml += "<Document>";
  wpml += config;
  wpml +=
      "<Folder><wpml:templateId>0</wpml:templateId>"
      "<wpml:executeHeightMode>relativeToStartPoint</wpml:executeHeightMode>"
      "<wpml:waylineId>0</wpml:waylineId><wpml:distance>";
  append_fixed_signed(wpml, mission.distance_m, 1);
  wpml += "</wpml:distance><wpml:duration>";
  // Flight time is written in whole seconds, distance with one decimal.
  append_fixed_signed(wpml, mission.time_s, 0);
  wpml += "</wpml:duration><wpml:autoFlightSpeed>";
  append_fixed_signed(wpml, speed, 2);
  wpml += "</wpml:autoFlightSpeed>";
  append_placemarks(wpml, plan, mission.waypoints, false, &check);
  wpml += "</Folder></Document></kml>";
  if (check.problem) return std::unexpected(*check.problem);
  return {};
}

std::expected<MissionDocuments, std::string> build_mission_documents(
    const Plan& plan, const Mission& mission, const MissionTemplate& mission_template,
    std::int64_t now_ms) {
  MissionDocuments docs;
  if (auto written = write_mission_documents(plan, mission, mission_template, now_ms, docs); !written)
    return std::unexpected(written.error());
  return docs;
}

std::expected<std::string, std::string> build_mission_kmz(const Plan& plan, const Mission& mission,
                                                          const MissionTemplate& mission_template,
                                                          std::int64_t now_ms, MissionDocuments& buffers) {
  // Both documents are complete and checked before the archive is started, so a refused mission
  // never yields a partial KMZ.
  if (auto written = write_mission_documents(plan, mission, mission_template, now_ms, buffers); !written)
    return std::unexpected(written.error());
  ZipWriter zip;
  if (auto added = add_zip_entry(zip, "wpmz/template.kml", buffers.template_kml); !added) {
    return std::unexpected(added.error());
  }
  if (auto added = add_zip_entry(zip, "wpmz/waylines.wpml", buffers.waylines_wpml); !added) {
    return std::unexpected(added.error());
  }
  return finish_zip(std::move(zip));
}

// For a single mission: the documents live in local buffers and are dropped once packed.
std::expected<std::string, std::string> build_mission_kmz(const Plan& plan, const Mission& mission,
                                                          const MissionTemplate& mission_template,
                                                          std::int64_t now_ms) {
  MissionDocuments buffers;
  return build_mission_kmz(plan, mission, mission_template, now_ms, buffers);
}
