// The plain-text mission summaries of the export bundle.
#include "export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "stats_keys.h"
#include "util.h"

// Turns a finished plan into plain text, one labelled line at a time. The public entry picks the
// form by mission type: chained, video or standard. Each form fills a Lines with finished pieces,
// taking settings from plan.params and results from plan.stats by key, and joins them at the end.
// The lookups read a missing or unsuitable value as 0 or empty text, so a plan with gaps keeps its
// layout. The chained form runs the same entry on its member plans and cuts their first two lines
// and warnings, so it depends on how the other forms start and on how warnings are laid out.
double number_of(const JsonValue* value) {
  if (value == nullptr) return 0.0;
  if (value->is_number()) return value->number;
  // A true flag counts as 1. A false one drops to the last return together with texts and lists,
  // so the text "12" reads as 0 here, not as 12.
  if (value->is_flag() && value->flag) return 1.0;
  return 0.0;
}

// Gives nullptr for a value that is no list and for an index past its end. number_of turns that
// into 0, so a detail row that is too short prints a 0 instead of being read out of bounds. The
// pointer refers into the list and is valid only while the list is left unchanged.
const JsonValue* item_of(const JsonValue& list, std::size_t i) {
  if (!list.is_list() || i >= list.items.size()) return nullptr;
  return &list.items[i];
}

namespace {

// Backs the reference in write_video_summary when a plan has no video settings. It has to outlive
// that function's reads, which is why it is a constant at namespace level and not a temporary.
const JsonValue kNoValue;

// The first entry named `key`, or nullptr (also for a value that is no object).
const JsonValue* entry_of(const JsonValue& object, std::string_view key) {
  return object.find(key);
}

// A result of 0 can mean a stored 0 or a missing key. Callers that must tell the two apart test
// entry_of for nullptr first, as the side-look and coverage lines do.
double number_at(const JsonValue& object, std::string_view key) {
  return number_of(entry_of(object, key));
}

// Numbers are accepted as well as texts, so a statistic may be stored either way and still print.
// Flags and lists give empty text.
std::string text_of(const JsonValue* value) {
  if (value == nullptr) return {};
  if (value->is_text()) return value->text;
  if (value->is_number()) return format_float_plain(value->number);
  return {};
}

std::string text_at(const JsonValue& object, std::string_view key) {
  return text_of(entry_of(object, key));
}

// A line built piece by piece: fixed texts, numbers in the line's forms.
class Line {
 public:
  explicit Line(std::string_view start = {}) : text_(start) {}
  // Takes text only, so a number in the middle of a chain goes through format_fixed,
  // format_float_plain or count_text first. The result is an lvalue reference even when the chain
  // began with a temporary. That temporary lives to the end of the full expression, long enough
  // for Lines::add to empty it.
  Line& operator<<(std::string_view s) {
    text_ += s;
    return *this;
  }
  Line& fixed(double x, int decimals) {
    append_fixed(text_, x, decimals);
    return *this;
  }
  Line& plain(double x) {
    text_ += format_float_plain(x);
    return *this;
  }
  Line& count(std::int64_t n, int width = 0) {
    append_count(text_, n, width);
    return *this;
  }
  // Moves the text out, so the line is spent afterwards and must not be read or extended.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

class Lines {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  // Receives chains such as Line("...") << x, whose result is an lvalue reference, and also named
  // lines. It empties its argument, so a named line has to be complete before it is added.
  void add(Line& line) { lines_.push_back(line.take()); }
  // Needed for functions that return a Line by value, such as camera_line, because a temporary
  // cannot bind to the overload above.
  void add(Line&& line) { lines_.push_back(line.take()); }
  void add_all(std::vector<std::string> more) {
    for (std::string& line : more) lines_.push_back(std::move(line));
  }
  std::vector<std::string>& all() { return lines_; }
  // Puts line breaks between lines and none after the last, and gives empty text for no lines. An
  // empty entry becomes a blank line, which is how the sections are spaced.
  std::string join() const {
    std::string out;
    std::size_t size = 0;
    // Counts one break per line, one more than is written: "ab" and "c" reserve 5 characters for
    // the 4 of "ab\nc". The surplus is harmless and the text is built without growing again.
    for (const std::string& line : lines_) size += line.size() + 1;
    out.reserve(size);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// Second line of each summary form, right below the title. chained_summary drops exactly these two
// lines from a member's text, so adding or removing a heading line here means changing the count
// there.
const std::string kRule46(46, '=');
const std::string kDash46(46, '-');

Line camera_line(const Plan& plan) {
  const CameraSpec* camera = plan.footprint.camera;
  Line line("Camera          : ");
  // Same wording as the full line with name, description and zoom left empty, hence the two spaces
  // after "select". The << yields an lvalue reference, so std::move is needed to move the line out
  // instead of copying it.
  if (camera == nullptr) return std::move(line << " () - select  in DJI Fly");
  line << camera->name << " (" << camera->desc << ") - select " << camera->zoom << " in DJI Fly";
  return line;
}

// The wind factor the battery figures were planned with, when the wind was
// counted: "Wind            : 1.63 × the calm-air battery use, counted in every
// mission's battery share".
void add_wind_line(Lines& lines, const JsonValue& stats, std::string_view whose) {
  const JsonValue* factor = entry_of(stats, stats_key::wind_factor);
  // Tests the type itself instead of using number_at, which would read a missing factor as 0 and
  // print a wind line of 0.00.
  if (factor == nullptr || !factor->is_number()) return;
  lines.add(Line("Wind            : ").fixed(factor->number, 2) << " \u00d7 the calm-air battery use" << whose);
}

void add_warnings(Lines& lines, const Plan& plan) {
  // The heading is written even when the plan has no warnings. chained_summary recognises it by
  // its exact start, so the two texts must change together.
  lines.add("Warnings:");
  lines.add_all(warnings_to_text_lines(plan.warnings));
}

void add_area_map_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  lines.add(Line("Area            : ").fixed(number_at(s, stats_key::area_ha), 2) << " ha");
  Line height("Flight height   : ");
  height.fixed(number_at(s, stats_key::altitude_m), 1) << " m above home point";
  // The presence of height_range decides between the two endings; asl_range is then read without a
  // test of its own and prints as empty text if it is missing.
  if (entry_of(s, stats_key::height_range) != nullptr) {
    height << " | above home point: " << text_at(s, stats_key::height_range)
           << ", above sea level: " << text_at(s, stats_key::asl_range);
  } else {
    height << " (held above the home point; turn terrain following on to keep ground clearance)";
  }
  lines.add(height);
  lines.add(Line("GSD             : ").fixed(number_at(s, stats_key::gsd_cm), 2)
            << " cm/px    Footprint: " << text_at(s, stats_key::footprint_m)
            << " m (across \u00d7 along)");
  // The inner parentheses are needed because a member call binds tighter than <<. Without them
  // .fixed would be applied to the text before it and not to the line built so far.
  lines.add((Line("Pattern         : ") << text_at(s, stats_key::pattern) << ", course ")
                .fixed(number_at(s, stats_key::course_deg), 0)
            << "\u00b0, gimbal " << format_fixed(plan.params.gimbal_pitch, 0) << "\u00b0, heading "
            << plan.params.heading_mode);
  lines.add(Line("Spacing         : lines ").fixed(number_at(s, stats_key::line_spacing_m), 1)
            << " m, photos " << format_fixed(number_at(s, stats_key::photo_spacing_m), 1) << " m");
  lines.add((Line("Capture         : ") << plan.params.capture_mode << ", ")
                .fixed(number_at(s, stats_key::speed_ms), 1)
            << " m/s, one photo every " << format_fixed(number_at(s, stats_key::photo_interval_s), 1)
            << " s");
  lines.add(Line("Shutter         : ")
            << text_at(s, stats_key::shutter_for_speed) << " or faster (\u2264 "
            << format_float_repr(plan.params.max_blur_px) << " px blur)");
  // Presence of the key decides, not its value, so a stored count of 0 still prints the line.
  if (entry_of(s, stats_key::side_photos) != nullptr) {
    lines.add(Line("Side-look shots : ").plain(number_at(s, stats_key::side_photos))
              << " extra photos (" << plan.params.side_sides << ") at gimbal "
              << format_fixed(number_at(s, stats_key::side_pitch), 0) << "\u00b0, every "
              << format_float_plain(number_at(s, stats_key::side_every))
              << " photo point(s), side GSD \u2248 "
              << format_fixed(number_at(s, stats_key::side_gsd_cm), 2)
              << " cm/px (aircraft yaws \u00b190\u00b0 at each)");
  }
  // cov_ge5 stands for the whole coverage group: when it is there, the mean and the 9-image share
  // are read too, and either one missing would print as 0.
  if (entry_of(s, stats_key::cov_ge5) != nullptr) {
    lines.add(Line("Coverage        : mean ").fixed(number_at(s, stats_key::cov_mean), 1)
              << " images/pt, \u22655 " << format_fixed(number_at(s, stats_key::cov_ge5), 0)
              << " %, \u22659 " << format_fixed(number_at(s, stats_key::cov_ge9), 0) << " %");
  }
}

void add_pano_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  lines.add(Line("Panorama        : ").fixed(number_at(s, stats_key::pano_len_m), 0)
            << " m straight path, camera faces " << format_fixed(plan.params.pano_dir, 0)
            << "\u00b0, subject " << format_fixed(number_at(s, stats_key::surface_dist_m), 0)
            << " m away, " << format_fixed(number_at(s, stats_key::altitude_m), 0)
            << " m above home");
  // Collected in a line of its own because the list belongs in the middle of the "Rows" line
  // below. Tilts of -10 and 5 give "-10°, 5°"; without a row_detail list the brackets hold only
  // the word "tilts".
  Line tilts;
  if (const JsonValue* detail = entry_of(s, stats_key::row_detail);
      detail != nullptr && detail->is_list()) {
    for (std::size_t i = 0; i < detail->items.size(); ++i) {
      if (i > 0) tilts << ", ";
      const JsonValue& row = detail->items[i];
      // The tilt is the second item of a row. A row that is no list or has fewer than two items
      // counts as 0, so the number of tilts shown still matches the number of rows in the detail.
      const double tilt = row.is_list() && row.items.size() >= 2 ? number_of(&row.items[1]) : 0.0;
      tilts.fixed(tilt, 0) << "\u00b0";
    }
  }
  lines.add(Line("Rows            : ").plain(number_at(s, stats_key::rows))
            << " (tilts " << tilts.take() << "), row step "
            << format_fixed(number_at(s, stats_key::row_step_deg), 1) << "\u00b0");
  lines.add(Line("Stops           : ").plain(number_at(s, stats_key::stops))
            << " every " << format_fixed(number_at(s, stats_key::stop_spacing_m), 1)
            << " m, all rows shot at each stop");
  lines.add(Line("Result          : \u2248 ")
            << text_at(s, stats_key::pano_px) << " px ("
            << format_fixed(number_at(s, stats_key::pano_mp), 0) << " MP), "
            << format_fixed(number_at(s, stats_key::surface_gsd_cm), 2) << " cm/px on the subject");
  lines.add(
      "Flight          : starts at the center point, flies to one end, then one slow sweep "
      "across (sideways)");
}

void add_orbit_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  lines.add(Line("Object          : \u00d8 ").fixed(plan.params.obj_diameter, 0)
            << " m \u00d7 " << format_fixed(plan.params.obj_height, 0) << " m high");
  lines.add(Line("Orbit           : radius ").fixed(number_at(s, stats_key::radius_m), 1)
            << " m (" << format_fixed(number_at(s, stats_key::surface_dist_m), 1)
            << " m from surface), " << format_float_plain(number_at(s, stats_key::rings))
            << " rings \u00d7 " << format_float_plain(number_at(s, stats_key::photos_per_ring))
            << " photos (" << format_fixed(number_at(s, stats_key::angle_step), 1) << "\u00b0 step)");
  // Each ring_detail entry is read here as height, then pitch: an entry of 20 and -45 prints "20
  // m/-45°". The footprint section reads other quantities from the same key, so the pair's meaning
  // depends on the mission type.
  Line rings("Rings (h/pitch) : ");
  if (const JsonValue* detail = entry_of(s, stats_key::ring_detail);
      detail != nullptr && detail->is_list()) {
    for (std::size_t i = 0; i < detail->items.size(); ++i) {
      if (i > 0) rings << ", ";
      const JsonValue& ring = detail->items[i];
      rings.fixed(number_of(item_of(ring, 0)), 0) << " m/";
      rings.fixed(number_of(item_of(ring, 1)), 0) << "\u00b0";
    }
  }
  lines.add(rings);
  const JsonValue* cap = entry_of(s, stats_key::cap);
  // The cap note depends on the value being truthy, unlike the lines that depend on a key being
  // present, so a stored false leaves it out.
  lines.add(Line("Surface GSD     : ").fixed(number_at(s, stats_key::surface_gsd_cm), 2)
            << " cm/px" << (cap != nullptr && json_truthy(*cap) ? "  + nadir top cap" : ""));
}

void add_footprint_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  // The stored count includes the nadir position, so 4 prints as "nadir + 3 ring(s)". The
  // subtraction is done on integers, and the test before it keeps the smallest 64-bit value from
  // overflowing, which would be undefined behaviour.
  std::int64_t rings = saturate_to_int64(number_at(s, stats_key::rings));
  if (rings > std::numeric_limits<std::int64_t>::min()) rings -= 1;  // the nadir is no ring
  lines.add(Line("Hi-res footprint: ").fixed(number_at(s, stats_key::altitude_m), 0)
            << " m above home, nadir + " << count_text(rings)
            << " ring(s) up to " << format_fixed(number_at(s, stats_key::top_deg), 0) << "\u00b0, "
            << text_at(s, stats_key::reach));
  // Here a ring_detail entry is tilt, then number of photos, so 45 and 12 print as "45°/12". The
  // second item goes through an integer because it is a count.
  Line detail_line("Rings (tilt/photos): ");
  if (const JsonValue* detail = entry_of(s, stats_key::ring_detail);
      detail != nullptr && detail->is_list()) {
    for (std::size_t i = 0; i < detail->items.size(); ++i) {
      if (i > 0) detail_line << ", ";
      const JsonValue& ring = detail->items[i];
      detail_line.fixed(number_of(item_of(ring, 0)), 0) << "\u00b0/";
      detail_line.count(saturate_to_int64(number_of(item_of(ring, 1))));
    }
  }
  lines.add(detail_line);
  lines.add(Line("Nadir GSD       : ").fixed(number_at(s, stats_key::gsd_cm), 2)
            << " cm/px, ring step " << format_fixed(number_at(s, stats_key::row_step_deg), 1)
            << "\u00b0, " << format_float_plain(number_at(s, stats_key::stops))
            << " yaw positions on a " << format_fixed(number_at(s, stats_key::spot_m), 1)
            << " m circle");
}

// Length, distance and photo counts come from the statistics, while the wall's lower and upper
// height and the gimbal angle are printed as set in the parameters.
void add_facade_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  lines.add(Line("Facade          : ").fixed(number_at(s, stats_key::wall_length_m), 0)
            << " m long, " << format_fixed(plan.params.facade_base, 0) << "\u2013"
            << format_fixed(plan.params.facade_top, 0) << " m high, "
            << format_fixed(number_at(s, stats_key::surface_dist_m), 0) << " m away");
  lines.add(Line("Rows            : ").plain(number_at(s, stats_key::rows))
            << " \u00d7 " << format_float_plain(number_at(s, stats_key::photos_per_row))
            << " photos, gimbal " << format_fixed(plan.params.facade_pitch, 0) << "\u00b0");
  lines.add(Line("Surface GSD     : ").fixed(number_at(s, stats_key::surface_gsd_cm), 2)
            << " cm/px");
}

void add_camera_block(Lines& lines, const Plan& plan) {
  const JsonValue& camera = plan.camera;
  // Camera advice that is empty or carries an "error" entry is left out as a whole, including the
  // blank lines around it, so the "Photos" line then follows the mission section directly.
  if (!json_truthy(camera) || entry_of(camera, "error") != nullptr) return;
  lines.add("");
  lines.add("Camera settings (set these in DJI Fly - waypoint files cannot carry exposure):");
  lines.add(Line("  Mode ") << text_at(camera, "mode") << ", " << text_at(camera, "shutter")
                            << ", " << text_at(camera, "aperture") << ", ISO "
                            << format_float_plain(number_at(camera, "iso")) << " ("
                            << text_at(camera, "light") << " light), ND: " << text_at(camera, "nd"));
  lines.add(Line("  WB ") << text_at(camera, "wb") << ", focus: " << text_at(camera, "focus")
                          << " (hyperfocal " << format_fixed(number_at(camera, "hyperfocal_m"), 0)
                          << " m)");
  lines.add((Line("  ") << text_at(camera, "format") << ", " << text_at(camera, "resolution")
                        << ", \u2248")
                .fixed(number_at(camera, "mb_per_photo"), 0)
            << " MB/photo, min. interval " << format_fixed(number_at(camera, "min_interval_s"), 1)
            << " s");
  // Closes the block with a blank line of its own, so callers need not know whether the block was
  // written.
  lines.add("");
}

std::string standard_summary(const Plan& plan) {
  const JsonValue& s = plan.stats;
  Lines lines;
  lines.add("QUORVANE - mission summary");
  lines.add(kRule46);
  lines.add(Line("Mission type    : ") << plan.mission_type);
  // Present only for a plan that continues an earlier mission. Its values come from the resume
  // object, not from the statistics, and are looked up by plain key names.
  if (plan.resume) {
    const JsonValue& r = *plan.resume;
    lines.add(Line("RESUME          : mission ").plain(number_at(r, "mission"))
              << " from waypoint " << format_float_plain(number_at(r, "start_wp")) << " ("
              << format_float_plain(number_at(r, "photos_left")) << " photos left, straight leg "
              << format_fixed(number_at(r, "leg_m"), 0) << " m from home)");
  }
  lines.add(camera_line(plan));
  // The last branch takes any type not named before it, so a new mission type would be printed
  // with the facade lines until it gets a branch here.
  if (plan.mission_type == "grid") {
    add_area_map_section(lines, plan);
  } else if (plan.mission_type == "pano") {
    add_pano_section(lines, plan);
  } else if (plan.mission_type == "orbit") {
    add_orbit_section(lines, plan);
  } else if (plan.mission_type == "footprint") {
    add_footprint_section(lines, plan);
  } else {
    add_facade_section(lines, plan);
  }
  add_camera_block(lines, plan);
  lines.add(Line("Photos          : ").plain(number_at(s, stats_key::photos))
            << " (~" << format_fixed(number_at(s, stats_key::storage_gb_jpeg), 1) << " GB JPEG / ~"
            << format_fixed(number_at(s, stats_key::storage_gb_dng), 1) << " GB DNG)");
  lines.add(Line("Flight          : ").plain(number_at(s, stats_key::missions))
            << " mission(s)/batteries, " << format_float_plain(number_at(s, stats_key::waypoints))
            << " waypoints, " << format_fixed(number_at(s, stats_key::total_time_min), 1) << " min, "
            << format_fixed(number_at(s, stats_key::distance_km), 2) << " km, "
            << format_fixed(number_at(s, stats_key::speed_ms), 1) << " m/s");
  // Missions are numbered from 1 in the order of the plan. The photo count is the number of poses,
  // which may differ from the number of waypoints. Times are stored in seconds and distances in
  // metres: 750 s and 2340 m print as 12.5 min and 2.34 km.
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& m = plan.missions[i];
    lines.add((Line("  Mission ").count(count_of(i + 1), 2) << ": ")
                  .count(count_of(m.waypoints.size()))
              << " wp, " << count_text(count_of(m.poses.size()))
              << " photos, " << format_fixed(m.time_s / 60.0, 1) << " min, "
              << format_fixed(m.distance_m / 1000.0, 2) << " km");
  }
  add_wind_line(lines, s, ", counted in every mission's battery share");
  lines.add("");
  lines.add("Before takeoff:");
  const std::string_view zoom = plan.footprint.camera ? plan.footprint.camera->zoom : "";
  lines.add(Line("  * Select ") << zoom
                                << " camera; shutter-priority or manual exposure, fast shutter.");
  lines.add(
      "  * Fixed white balance, 4:3, JPEG (DNG only if the interval allows), focus at subject "
      "distance.");
  lines.add(
      "  * HEIGHTS ARE ABOVE THE HOME (TAKEOFF) POINT: take off where you marked H, or every "
      "height shifts by the difference in ground level.");
  lines.add("  * RTH altitude above the highest obstacle; check wind, geo-zones, battery.");
  lines.add("  * Overcast or midday light keeps shadows consistent across missions.");
  lines.add("");
  add_warnings(lines, plan);
  return lines.join();
}

// Builds the totals, then each member plan's own summary under its name, then the flights and the
// chain's warnings. Flights are listed from the chain's own missions and not from the members',
// because one flight can carry several names.
std::string chained_summary(const Plan& plan) {
  const JsonValue& s = plan.stats;
  Lines lines;
  lines.add("QUORVANE - chained project");
  lines.add(kRule46);
  lines.add(Line("Missions        : ").plain(number_at(s, stats_key::chain_n))
            << " flown back to back, " << format_float_plain(number_at(s, stats_key::missions))
            << " flight(s)/batteries, " << format_float_plain(number_at(s, stats_key::photos))
            << " photos, " << format_fixed(number_at(s, stats_key::total_time_min), 1) << " min, "
            << format_fixed(number_at(s, stats_key::distance_km), 2) << " km");
  // The flights are budgeted with the largest factor of the missions that counted the wind.
  if (std::any_of(plan.plans.begin(), plan.plans.end(),
                  [](const Plan& item) { return entry_of(item.stats, stats_key::wind_factor) != nullptr; }))
    add_wind_line(lines, s, " (the largest of the missions'), counted in every flight's battery share");
  lines.add("");
  for (const Plan& item : plan.plans) {
    lines.add(kDash46);
    lines.add(Line("[") << item.name << "]");
    // Goes through the public entry, so a member gets the form of its own type, a video shot
    // included, and a chain within a chain would be expanded the same way.
    const std::string text = write_mission_summary(item);
    std::size_t start = 0;
    // Splits the text at line breaks and passes over the first two pieces, the title and the rule.
    // The test is <= so that an empty last piece is kept as well. For "T\n==\nA", 6 characters
    // long, the pieces start at 0, 2 and 5; only "A" is added, then start becomes 7 and the loop
    // ends.
    for (int skipped = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (skipped < 2) {
        ++skipped;
      } else {
        lines.add(text.substr(start, end - start));
      }
      start = end + 1;
    }
  }
  // Strips the members' warning headings and entries, leaving the one list at the end. This must
  // run before add_warnings below, or the chain's own warnings would be removed too. It matches by
  // line start over all lines gathered so far, so no other line may begin with either prefix.
  std::erase_if(lines.all(), [](const std::string& line) {
    return line.starts_with("Warnings:") || line.starts_with("  ! ");
  });
  lines.add("");
  lines.add(kDash46);
  lines.add("Flights (one battery each):");
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& m = plan.missions[i];
    std::string names;
    // The names are optional. Two of them print as "A, B", and a flight without any keeps the
    // layout with nothing before the dash.
    if (m.names) {
      for (std::size_t k = 0; k < m.names->size(); ++k) {
        if (k > 0) names += ", ";
        names += (*m.names)[k];
      }
    }
    lines.add((Line("  Flight ").count(count_of(i + 1), 2) << ": " << names << " - ")
                  .count(count_of(m.waypoints.size()))
              << " wp, " << count_text(count_of(m.poses.size()))
              << " photos, " << format_fixed(m.time_s / 60.0, 1) << " min, "
              << format_fixed(m.distance_m / 1000.0, 2) << " km");
  }
  lines.add("");
  add_warnings(lines, plan);
  return lines.join();
}

}  // namespace

// Types other than chain and video go to the standard form, which chooses its middle section by
// type again. Since chained_summary calls back into this function, the depth of the calls follows
// the nesting of the plans.
std::string write_mission_summary(const Plan& plan) {
  if (plan.mission_type == "chain") return chained_summary(plan);
  if (plan.mission_type == "video") return write_video_summary(plan);
  return standard_summary(plan);
}

std::string write_video_summary(const Plan& plan) {
  const JsonValue& s = plan.stats;
  const Params& p = plan.params;
  // The video settings sit one level down in the camera object and are looked up only when that
  // object is not empty.
  const JsonValue* video = nullptr;
  if (json_truthy(plan.camera)) video = entry_of(plan.camera, "video");
  // Both choices are const lvalues of the same type, so the reference binds to the object itself
  // without a copy. With kNoValue the lookups below find nothing, and the settings lines print
  // with empty texts and zeros instead of being left out.
  const JsonValue& v = video != nullptr && video->is_object() ? *video : kNoValue;

  Lines lines;
  lines.add("QUORVANE - video waypoint shot");
  lines.add(kRule46);
  lines.add(camera_line(plan));
  lines.add(Line("Shot            : ").fixed(number_at(s, stats_key::duration_s), 0)
            << " s, " << format_fixed(number_at(s, stats_key::length_m), 0) << " m path, avg "
            << format_fixed(number_at(s, stats_key::avg_speed), 1) << " m/s, max "
            << format_fixed(number_at(s, stats_key::max_speed), 1) << " m/s, "
            << format_float_plain(number_at(s, stats_key::keyframes)) << " keyframes every "
            << format_fixed(p.vid_key_dt, 1) << " s");
  // Shows the smoothing settings as given in the parameters; the speeds and gimbal range around
  // this line are results from the statistics.
  lines.add(Line("Smoothing       : path ").fixed(p.vid_tension, 2)
            << ", ease " << format_fixed(p.vid_ease, 2) << ", yaw "
            << format_fixed(p.vid_yaw_smooth, 2) << " (max " << format_fixed(p.vid_max_yaw_rate, 0)
            << "\u00b0/s), gimbal " << format_fixed(p.vid_pitch_smooth, 2) << " (max "
            << format_fixed(p.vid_max_pitch_rate, 0) << "\u00b0/s)");
  lines.add(Line("Gimbal          : ").fixed(number_at(s, stats_key::pitch_min), 0)
            << "\u00b0 \u2026 " << format_fixed(number_at(s, stats_key::pitch_max), 0) << "\u00b0");
  lines.add("");
  lines.add("Video settings (set in DJI Fly before the flight):");
  lines.add(Line("  ") << text_at(v, "res") << " / " << format_float_plain(number_at(v, "fps"))
                       << " fps, " << to_upper_full(p.vid_codec) << ", shutter "
                       << text_at(v, "shutter") << ", ISO \u2248"
                       << format_float_plain(number_at(v, "iso")) << ", ND: " << text_at(v, "nd"));
  lines.add(Line("  \u2248").fixed(number_at(v, "mb_min"), 0)
            << " MB/min -> about " << format_fixed(number_at(s, stats_key::video_gb), 1)
            << " GB for this shot");
  lines.add("  Fixed white balance, manual focus or AF-S on the subject, stabilisation as wanted.");
  lines.add("");
  lines.add(Line("Flight          : ").plain(number_at(s, stats_key::missions))
            << " mission(s), " << format_float_plain(number_at(s, stats_key::waypoints))
            << " waypoints, " << format_fixed(number_at(s, stats_key::total_time_min), 1)
            << " min incl. transit");
  // Same numbering and units as in the standard form, but without a photo count, as this is one
  // filmed shot.
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& m = plan.missions[i];
    lines.add((Line("  Mission ").count(count_of(i + 1), 2) << ": ")
                  .count(count_of(m.waypoints.size()))
              << " wp, " << format_fixed(m.time_s / 60.0, 1) << " min, "
              << format_fixed(m.distance_m / 1000.0, 2) << " km");
  }
  add_wind_line(lines, s, ", counted in every mission's battery share");
  lines.add("");
  lines.add("Before takeoff:");
  lines.add("  * Keep line of sight; RC pause / RTH always overrides the mission.");
  lines.add(
      "  * HEIGHTS ARE ABOVE THE HOME (TAKEOFF) POINT: take off where you marked H, or every "
      "height shifts by the difference in ground level.");
  lines.add("  * Check obstacles along the whole spline, not only at the waypoints.");
  lines.add(
      "  * The drone yaws and tilts the gimbal by itself along the keyframes - leave the sticks "
      "alone except to abort.");
  lines.add("");
  // The warnings come last here as in the other forms. When this text is a member of a chain, they
  // are the lines taken out again.
  add_warnings(lines, plan);
  return lines.join();
}

