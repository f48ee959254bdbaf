/*
 * Turns a finished plan into its export: processing options, an overview KML and a ZIP that holds
 * them with one KMZ per mission and a text summary. build_export_bundle numbers the entries in
 * archive order and hands BundlePacker a function that builds and packs the entry of a given
 * number. The caller's thread and a few helpers take those jobs, and the caller's thread alone
 * appends the results in order. What the threads write in common, the result slots, the job
 * counter and the stop flag, is guarded by one lock once the helpers run.
 */
#include "export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "huge_pages.h"
#include "out.h"
#include "stats_keys.h"
#include "util.h"
#include "zip.h"

// ---------------------------------------------------------------------------
// Processing options

namespace {

struct Preset {
  std::string_view name;
  std::string_view feature_quality;
  std::string_view pc_quality;
  double mesh_size;
  double mesh_octree_depth;
};

constexpr Preset kPresets[] = {
    {"fast", "medium", "medium", 200000, 11},
    {"balanced", "high", "medium", 300000, 12},
    {"high", "high", "high", 600000, 13},
};

// The mission type and camera angle choose the keys, the preset fills in the qualities and mesh
// numbers. A straight-down grid gets map keys alone, an oblique grid gets map and mesh keys, and
// anything that is not a grid gets mesh keys plus skip-orthophoto.
JsonValue options_of_plan(const Plan& plan) {
  const bool area_map = plan.mission_type == "grid";
  const bool nadir = is_nadir_area_map(plan);
  const double gsd = plan_gsd_cm(plan);
  JsonValue result = JsonValue::object();
  for (const Preset& preset : kPresets) {
    JsonValue options = JsonValue::object();
    json_set_key(options, "feature-quality", json_string(preset.feature_quality));
    json_set_key(options, "pc-quality", json_string(preset.pc_quality));
    if (area_map) {
      json_set_key(options, "orthophoto-resolution", JsonValue::num(round_to_decimals(gsd, 2)));
      json_set_key(options, "dsm", JsonValue::boolean(true));
      // The elevation raster is twice as coarse as the photos' ground resolution and never finer
      // than 1: a gsd of 2.5 gives 5, while 0.4 would give 0.8 and is raised to 1.
      json_set_key(options, "dem-resolution",
                   JsonValue::num(round_to_decimals(larger_or_nan(1.0, 2.0 * gsd), 2)));
    }
    if (!nadir) {
      json_set_key(options, "mesh-size", JsonValue::num(preset.mesh_size));
      json_set_key(options, "mesh-octree-depth", JsonValue::num(preset.mesh_octree_depth));
      json_set_key(options, "use-3dmesh", JsonValue::boolean(true));
      json_set_key(options, "auto-boundary", JsonValue::boolean(true));
    }
    if (!area_map) json_set_key(options, "skip-orthophoto", JsonValue::boolean(true));
    json_set_key(result, preset.name, std::move(options));
  }
  return result;
}

}  // namespace

JsonValue build_processing_options(const Plan& plan) {
  // An empty chain has no plan to borrow from: it is treated like any other
  // plan that is not an area map.
  if (plan.mission_type != "chain" || plan.plans.empty()) return options_of_plan(plan);
  // The first grid in the chain supplies the options because it alone carries map resolutions;
  // without a grid the first plan does. The early return above has ruled out an empty list, so
  // begin() can be dereferenced.
  auto source = std::find_if(plan.plans.begin(), plan.plans.end(),
                             [](const Plan& p) { return p.mission_type == "grid"; });
  if (source == plan.plans.end()) source = plan.plans.begin();
  JsonValue result = options_of_plan(*source);
  // One part that is not a straight-down map brings in views from the side, so the 3D keys are
  // needed even when the borrowed grid left them out. For a nadir grid chained with another type
  // this adds these two keys but no mesh-size or mesh-octree-depth.
  const bool all_nadir = std::all_of(plan.plans.begin(), plan.plans.end(), is_nadir_area_map);
  if (!all_nadir) {
    for (auto& [name, options] : result.entries) {
      json_set_key(options, "use-3dmesh", JsonValue::boolean(true));
      json_set_key(options, "auto-boundary", JsonValue::boolean(true));
    }
  }
  return result;
}


// ---------------------------------------------------------------------------
// Export bundle

namespace {

// KML writes colours as alpha, blue, green, red, not as the web's red, green, blue; the leading ff
// makes them opaque. The count of eight is repeated in the style loop and in the i % 8 of
// build_overview_kml, so all three must change together.
constexpr std::string_view kMissionColours[8] = {
    "ffffd43b", "ff4d9bff", "ff6be36b", "fff27ac2", "ff3bd4ff", "ff8a8aff", "ffc9a0ff", "ffffffff",
};

// Escapes text that stands between tags. Quotes pass through unchanged, so the result does not fit
// inside an attribute value.
void append_xml_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// "{lon:.8},{lat:.8},{height}" with the height's own decimals (-1: "0").
void append_kml_point(std::string& out, const LatLon& ll, double height, int height_decimals) {
  // KML wants longitude before latitude, the reverse of LatLon's order.
  append_fixed_signed(out, ll.lon, 8);
  out += ',';
  append_fixed_signed(out, ll.lat, 8);
  out += ',';
  if (height_decimals < 0) {
    out += '0';
  } else {
    append_fixed_signed(out, height, height_decimals);
  }
}

}  // namespace

std::string safe_export_base_name(std::string_view base_name) {
  std::string name(base_name);
  // Separators go first, then the dots: "../a" becomes ".._a" and then "___a". Bytes from 0x80 up
  // are kept, so UTF-8 names survive.
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  // Single dots stay, so "v1.2" is unchanged, while "a...b" becomes "a___b". After a run, i rests
  // on the first character that is not a dot, which the loop's own step may skip because no run
  // can start there.
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] != '.' || name[i + 1] != '.') continue;
    std::size_t end = i;
    while (end < name.size() && name[end] == '.') name[end++] = '_';
    i = end;
  }
  return name.empty() ? std::string("survey") : name;
}

std::string mission_kmz_name(std::string_view base_name, const Mission& mission,
                             std::size_t index) {
  std::string name(base_name);
  name += "_mission_";
  // A mission that carries a former number keeps it in its name; otherwise the 0-based index
  // counts from one, so index 0 gives "_mission_01".
  append_count(name, mission.former_number.value_or(count_of(index + 1)), 2);
  // A resume point of 0 is the mission's normal start and adds no suffix. Starting at waypoint 12
  // adds "_resume_wp12".
  if (mission.resume_start_wp && *mission.resume_start_wp != 0) {
    name += "_resume_wp";
    append_count(name, *mission.resume_start_wp, 2);
  }
  name += ".kmz";
  return name;
}

// Builds the document in one string: styles first, then the plan's own shapes, then a folder per
// mission. Stored latitudes and longitudes are written directly, while facade points and photo
// poses are local x and y and go through the plan's origin.
std::string build_overview_kml(const Plan& plan, std::string_view base_name) {
  const LocalOrigin origin = plan_origin(plan);
  std::string out;
  // A rough size per mission, waypoint and photo, so that a large plan does not regrow the string
  // many times. It is no limit: a low guess costs a reallocation, nothing else.
  std::size_t size = 4096;
  for (const Mission& m : plan.missions) size += 400 + 40 * m.waypoints.size() + 200 * m.poses.size();
  out.reserve(size);
  // Comes before the first append, while the buffer is still unwritten, and passes the capacity
  // because the size is still 0.
  advise_huge_pages(out.data(), out.capacity());

  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document><name>";
  append_xml_text(out, base_name);
  out += "</name>";
  out += "<Style id=\"area\"><LineStyle><color>ff0000ff</color><width>3</width></LineStyle>"
         "<PolyStyle><color>330000ff</color></PolyStyle></Style>";
  // Defines the styles m0 to m7 that the mission folders refer to. The label scale of 0 hides the
  // photo numbers on the map, though the placemarks still carry them as names.
  for (std::size_t i = 0; i < 8; ++i) {
    out += "<Style id=\"m";
    append_count(out, count_of(i));
    out += "\"><LineStyle><color>";
    out += kMissionColours[i];
    out += "</color><width>2</width></LineStyle><IconStyle><color>";
    out += kMissionColours[i];
    out += "</color><scale>0.4</scale><Icon><href>";
    out += kKmlIconAddress;
    out += "</href></Icon></IconStyle><LabelStyle><scale>0</scale></LabelStyle></Style>";
  }

  if (plan.outline_ll) {
    out += "<Placemark><name>Survey area</name><styleUrl>#area</styleUrl><Polygon><outerBoundaryIs>"
           "<LinearRing><coordinates>";
    const std::vector<LatLon>& ring = *plan.outline_ll;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      if (i > 0) out += ' ';
      append_kml_point(out, ring[i], 0, -1);
    }
    // A KML ring must end on its first point, so that point is written again: a triangle gives
    // four coordinates. An empty outline gives an empty list and must not reach front().
    if (!ring.empty()) {
      out += ' ';
      append_kml_point(out, ring.front(), 0, -1);
    }
    out += "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
  }
  if (plan.poi_ll) {
    out += "<Placemark><name>POI</name><Point><coordinates>";
    append_kml_point(out, *plan.poi_ll, 0, -1);
    out += "</coordinates></Point></Placemark>";
  }
  if (plan.facade) {
    const JsonValue* points = plan.facade->find("pts");
    if (points != nullptr && points->is_list()) {
      out += "<Placemark><name>Facade</name><styleUrl>#area</styleUrl><LineString><coordinates>";
      for (std::size_t i = 0; i < points->items.size(); ++i) {
        if (i > 0) out += ' ';
        const JsonValue& p = points->items[i];
        // item_of gives nullptr for a missing item and number_of reads that as 0, so an incomplete
        // point is drawn with 0 for that coordinate instead of stopping the export.
        const double x = number_of(item_of(p, 0));
        const double y = number_of(item_of(p, 1));
        append_kml_point(out, to_lat_lon(origin, x, y), 0, -1);
      }
      out += "</coordinates></LineString></Placemark>";
    }
  }
  if (plan.takeoff_ll) {
    out += "<Placemark><name>Takeoff</name><Point><coordinates>";
    append_kml_point(out, *plan.takeoff_ll, 0, -1);
    out += "</coordinates></Point></Placemark>";
  }

  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& m = plan.missions[i];
    std::string style = "#m";
    // Styles repeat after eight missions: the ninth, with i = 8, is drawn in m0 again.
    append_count(style, count_of(i % 8));
    out += "<Folder><name>Mission ";
    append_count(out, count_of(i + 1));
    out += " \u00b7 ";
    // Seconds become minutes with one decimal, so 754 s reads "12.6 min".
    append_fixed(out, m.time_s / 60.0, 1);
    out += " min \u00b7 ";
    append_count(out, count_of(m.poses.size()));
    out += " photos</name><Placemark><name>Flight path</name><styleUrl>";
    out += style;
    out += "</styleUrl><LineString><altitudeMode>relativeToGround</altitudeMode><coordinates>";
    for (std::size_t k = 0; k < m.waypoints.size(); ++k) {
      if (k > 0) out += ' ';
      const Waypoint& w = m.waypoints[k];
      append_kml_point(out, {w.lat, w.lon}, w.z, 1);
    }
    out += "</coordinates></LineString></Placemark><Folder><name>Photo positions</name>";
    for (std::size_t j = 0; j < m.poses.size(); ++j) {
      const PhotoPose& pose = m.poses[j];
      out += "<Placemark><name>";
      append_count(out, count_of(j + 1));
      out += "</name><styleUrl>";
      out += style;
      out += "</styleUrl><Point><altitudeMode>relativeToGround</altitudeMode><coordinates>";
      append_kml_point(out, to_lat_lon(origin, pose.x, pose.y), pose.z, 1);
      out += "</coordinates></Point></Placemark>";
    }
    out += "</Folder></Folder>";
  }
  out += "</Document></kml>";
  return out;
}

std::string build_processing_options_file(const Plan& plan) {
  JsonValue options = build_processing_options(plan);
  JsonValue list = JsonValue::list();
  // The options tree is a local copy, so its values can be moved out. If there were no "balanced"
  // object the file would hold an empty list.
  if (JsonValue* balanced = options.find("balanced"); balanced != nullptr && balanced->is_object()) {
    for (auto& [name, value] : balanced->entries) {
      list.items.push_back(
          JsonValue::object({{"name", JsonValue::str(name)}, {"value", std::move(value)}}));
    }
  }
  std::string out;
  write_json_pretty(list, out, 0);
  return out;
}

namespace {

// Enough threads for the bundle's deflating on a desktop, few enough that a
// server answering several exports at once does not drown in them.
constexpr unsigned kMaxBundleThreads = 8;

using PackedResult = std::expected<PackedZipEntry, std::string>;

// The bundle's entries, each built and packed by whichever thread takes it and
// appended by the caller's thread in archive order, so the bytes never depend
// on the threads. Only the slots and the next job are shared, under the lock.
class BundlePacker {
 public:
  // `build(k, buffers)` makes entry k with the calling thread's own document
  // buffers; jobs are taken in `job_order` (a permutation of the entries), so a
  // long one can start early instead of finishing last.
  BundlePacker(std::vector<std::size_t> job_order,
               std::function<PackedResult(std::size_t, MissionDocuments&)> build)
      : job_order_(std::move(job_order)), build_(std::move(build)), slots_(job_order_.size()) {}

  // Destroying a std::thread that is still joinable ends the process, so the helpers are joined
  // here too when run() is left by an exception. After a normal run the list is already empty and
  // this does nothing more.
  ~BundlePacker() { stop_helpers(); }

  // Walks the slots in archive order, not in the order they finish. If several entries fail, the
  // one reported is therefore the first in the archive, on any number of threads. The helpers are
  // stopped before either failure leaves; jobs already begun are finished first.
  std::expected<std::string, std::string> run() {
    start_helpers();
    MissionDocuments buffers;
    ZipWriter writer;
    for (std::size_t next = 0; next < slots_.size(); ++next) {
      Slot slot = take_slot(next, buffers);
      if (slot.failure) {
        stop_helpers();
        std::rethrow_exception(slot.failure);
      }
      if (!*slot.result) {
        stop_helpers();
        return std::unexpected(slot.result->error());
      }
      append_packed_zip_entry(writer, **slot.result);
    }
    stop_helpers();
    return finish_zip(std::move(writer));
  }

 private:
  // Both members empty means the entry is not built yet. run_one_job fills one of them, and
  // take_slot waits for that.
  struct Slot {
    std::optional<PackedResult> result;
    std::exception_ptr failure;  // a bug or an allocation failure, passed to the caller
  };

  void start_helpers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The count includes the caller's thread, which is why the loop below starts at 1: 4 cores and
    // 5 jobs give 3 helpers. hardware_concurrency may answer 0 when it does not know, hence the
    // floor of 1.
    const std::size_t threads = std::min<std::size_t>(std::min(cores, kMaxBundleThreads), job_order_.size());
    for (std::size_t i = 1; i < threads; ++i) {
      // Without another thread the caller's thread does every job itself.
      try {
        helpers_.emplace_back([this] {
          // Each helper reuses its own buffers from job to job, so they need no lock.
          MissionDocuments buffers;
          while (run_one_job(buffers)) {}
        });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  void stop_helpers() {
    {
      // The lock is released before the joins: a helper needs it to store its last result and to
      // see the flag, and joining while holding it would never end.
      std::lock_guard guard(lock_);
      stopped_ = true;
    }
    for (std::thread& helper : helpers_) helper.join();
    helpers_.clear();
  }

  // Takes and does one job; false when none is left.
  bool run_one_job(MissionDocuments& buffers) {
    std::size_t entry;
    {
      // Claiming under the lock gives every job to exactly one thread. The building itself runs
      // unlocked, or the threads would work one after another.
      std::lock_guard guard(lock_);
      if (stopped_ || next_job_ == job_order_.size()) return false;
      entry = job_order_[next_job_++];
    }
    Slot done;
    try {
      done.result = build_(entry, buffers);
    } catch (...) {
      // An exception that escapes a thread's function ends the process, so it is kept in the slot
      // and rethrown by run() on the caller's thread.
      done.failure = std::current_exception();
    }
    {
      std::lock_guard guard(lock_);
      slots_[entry] = std::move(done);
    }
    ready_.notify_all();
    return true;
  }

  // Entry k once it is built, doing other jobs meanwhile rather than waiting.
  Slot take_slot(std::size_t k, MissionDocuments& buffers) {
    std::unique_lock guard(lock_);
    while (!slots_[k].result && !slots_[k].failure) {
      if (next_job_ < job_order_.size()) {
        // run_one_job takes the same lock, which is not recursive, so it must be released here.
        // Another thread may claim the last job in between; the call then returns false and the
        // loop looks again.
        guard.unlock();
        run_one_job(buffers);
        guard.lock();
      } else {
        // No job is left to claim and the caller has finished its own, so a helper is building
        // entry k and will notify when it is stored. Without helpers the caller does every job
        // itself and does not get here.
        ready_.wait(guard);
      }
    }
    return std::move(slots_[k]);
  }

  // Must stay declared before slots_: members are initialised in declaration order, and slots_
  // takes its size from this list.
  const std::vector<std::size_t> job_order_;
  const std::function<PackedResult(std::size_t, MissionDocuments&)> build_;
  std::vector<std::thread> helpers_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<Slot> slots_;
  std::size_t next_job_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::expected<std::string, std::string> build_export_bundle(const Plan& plan, std::string_view base_name,
                                                            const MissionTemplate& mission_template,
                                                            std::int64_t now_ms) {
  // The caller made the name safe already; a second check keeps every entry
  // inside the archive whatever it was handed.
  const std::string base = safe_export_base_name(base_name);
  const std::size_t missions = plan.missions.size();
  // Entry numbers are archive positions, missions first. With two missions the overview is 2, the
  // summary 3 and the options 4.
  const std::size_t overview = missions;
  const std::size_t summary = missions + 1;
  const std::size_t options = missions + 2;

  // Runs on several threads at once, so it may only read the plan and the template and write to
  // the buffers it is given. Its captures by reference hold because run() joins the helpers before
  // this function returns.
  auto build = [&](std::size_t k, MissionDocuments& buffers) -> PackedResult {
    if (k < missions) {
      const Mission& mission = plan.missions[k];
      auto kmz = build_mission_kmz(plan, mission, mission_template, now_ms, buffers);
      if (!kmz) return std::unexpected(kmz.error());
      return pack_zip_entry(mission_kmz_name(base, mission, k), std::move(*kmz));
    }
    if (k == overview) return pack_zip_entry(base + "_overview.kml", build_overview_kml(plan, base));
    if (k == summary) return pack_zip_entry(base + "_summary.txt", write_mission_summary(plan));
    return pack_zip_entry(base + "_webodm_options.json", build_processing_options_file(plan));
  };

  // The overview is the largest single entry: started first, it is never the
  // one job left running at the end.
  std::vector<std::size_t> job_order;
  // The last entry number plus one is the number of entries. Two missions are started in the order
  // 2, 0, 1, 3, 4 and still archived as 0 to 4.
  job_order.reserve(options + 1);
  job_order.push_back(overview);
  for (std::size_t k = 0; k < missions; ++k) job_order.push_back(k);
  job_order.push_back(summary);
  job_order.push_back(options);
  return BundlePacker(std::move(job_order), build).run();
}
