// Plan assembly: the steps that turn a planner's photo lines into missions,
// totals and height warnings (mission split in mission_split.cpp, resume in
// resume.cpp, camera advice in camera_advice.cpp). Lines and waypoints are moved
// from step to step; only a group flown twice is copied.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assembly_legs.h"
#include "cam.h"
#include "json.h"
#include "params.h"
#include "plan.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

constexpr double kStopSpeed = 1.5;  // m/s inside a side-shot stop
constexpr std::string_view kHeightLimitPrefix = "Height limit:";
// The flight app's own ceiling above home, whatever the user's limit.
constexpr double kAbsoluteMaxHeightM = 500.0;

// ---------------------------------------------------------------------------
// Small helpers

bool has_side_stop(const Waypoint& w) { return w.side && w.side->side_stop.has_value(); }

}  // namespace

// v to one decimal exactly as round_to_decimals(v, 1): the product v * 10 is
// only trusted away from a half, where its rounding error cannot change the
// nearest whole number; near a half, and for huge or non-finite values, the
// text round trip decides. Keys are made for every pose and waypoint of a
// cut or expanded line, and the text round trip dominated that work.
double round_to_tenth(double v) {
  if (!(std::fabs(v) < 1e12)) return round_to_decimals(v, 1);
  const double scaled = v * 10.0;
  const double fraction = scaled - std::floor(scaled);
  if (std::fabs(fraction - 0.5) < 1e-6) return round_to_decimals(v, 1);
  return std::nearbyint(scaled) / 10.0;
}

namespace {

// Rounded position (and yaw) keys, compared by bit pattern; +0.0 folds -0 into 0.
std::uint64_t position_bits(double v) { return std::bit_cast<std::uint64_t>(round_to_tenth(v) + 0.0); }

std::uint64_t yaw_key_bits(double yaw) {
  double r = std::fmod(round_half_even(yaw), 360.0);
  if (r < 0) r += 360.0;
  return std::bit_cast<std::uint64_t>(r + 0.0);
}

struct PositionKey {
  std::uint64_t x;
  std::uint64_t y;
  bool operator==(const PositionKey&) const = default;
};

struct PoseKey {
  std::uint64_t x;
  std::uint64_t y;
  std::uint64_t yaw;
  bool operator==(const PoseKey&) const = default;
};

std::uint64_t key_hash(const PositionKey& k) { return mix64(mix64(k.x ^ process_hash_seed()) + k.y); }
std::uint64_t key_hash(const PoseKey& k) { return mix64(mix64(mix64(k.x ^ process_hash_seed()) + k.y) + k.yaw); }

PositionKey position_key(double x, double y) { return {position_bits(x), position_bits(y)}; }
PoseKey pose_key(double x, double y, double yaw) {
  return {position_bits(x), position_bits(y), yaw_key_bits(yaw)};
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Open-addressing table from a key to one index. It is reused line after
// line: a generation stamp empties it without touching its slots.
template <class Key>
class KeyTable {
 public:
  // Room for `keys` distinct keys at a load of at most one half.
  void reset(std::size_t keys) {
    const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, keys * 2));
    if (slots_.size() < want) {
      slots_.assign(want, Slot{});
      generation_ = 0;
    }
    if (++generation_ == 0) {
      for (Slot& slot : slots_) slot.generation = 0;
      generation_ = 1;
    }
    mask_ = slots_.size() - 1;
  }

  std::size_t* find(const Key& key) {
    for (std::size_t i = key_hash(key) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.generation != generation_) return nullptr;
      if (slot.key == key) return &slot.value;
    }
  }

  // The value under `key`, inserting `initial` when the key is new.
  std::size_t& at(const Key& key, std::size_t initial) {
    for (std::size_t i = key_hash(key) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.generation != generation_) {
        slot = Slot{key, initial, generation_};
        return slot.value;
      }
      if (slot.key == key) return slot.value;
    }
  }

 private:
  struct Slot {
    Key key{};
    std::size_t value = kNone;
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::uint32_t generation_ = 0;
};

// Pose indices per pose key; each lookup hands out the highest index left.
class PoseIndex {
 public:
  void build(const std::vector<PhotoPose>& poses) {
    heads_.reset(poses.size());
    below_.assign(poses.size(), kNone);
    for (std::size_t i = 0; i < poses.size(); ++i) {
      std::size_t& head = heads_.at(pose_key(poses[i].x, poses[i].y, poses[i].yaw), kNone);
      below_[i] = head;
      head = i;
    }
  }

  std::optional<std::size_t> take_highest(const PoseKey& key) {
    std::size_t* head = heads_.find(key);
    if (!head || *head == kNone) return std::nullopt;
    const std::size_t index = *head;
    *head = below_[index];
    return index;
  }

 private:
  KeyTable<PoseKey> heads_;
  std::vector<std::size_t> below_;  // next lower index with the same key
};

// ---------------------------------------------------------------------------
// Reversal of one line

// The side photos of a stop keep their aims' yaws when a line is flown
// backwards; every other photo turns with the waypoint headings.
std::vector<bool> side_pose_marks(const PhotoLine& line, PoseIndex& index) {
  std::vector<bool> marks(line.poses.size(), false);
  bool built = false;
  for (const Waypoint& w : line.waypoints) {
    if (!has_side_stop(w)) continue;
    if (!built) {
      index.build(line.poses);
      built = true;
    }
    for (const SideAim& aim : w.side->side_stop->shots)
      if (auto i = index.take_highest(pose_key(w.x, w.y, aim.yaw))) marks[*i] = true;
  }
  return marks;
}

void reverse_line(PhotoLine& line, PoseIndex& index) {
  const bool had_span = std::any_of(line.waypoints.begin(), line.waypoints.end(),
                                    [](const Waypoint& w) { return w.capture_span.has_value(); });
  std::reverse(line.waypoints.begin(), line.waypoints.end());
  std::reverse(line.poses.begin(), line.poses.end());
  for (Waypoint& w : line.waypoints) w.capture_span.reset();

  if (line.follows_direction) {
    const std::vector<bool> side_poses = side_pose_marks(line, index);
    for (std::size_t i = 0; i < line.poses.size(); ++i)
      if (!side_poses[i]) line.poses[i].yaw = wrap180(line.poses[i].yaw + 180.0);
    for (Waypoint& w : line.waypoints) {
      w.heading = wrap180(w.heading + 180.0);
      if (!has_side_stop(w)) continue;
      SideStop& stop = *w.side->side_stop;
      stop.track_yaw = wrap180(stop.track_yaw + 180.0);
      for (SideAim& aim : stop.shots) {
        if (aim.name == "left") aim.name = "right";
        else if (aim.name == "right") aim.name = "left";
      }
    }
  }

  if (!had_span) return;
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < line.waypoints.size(); ++i)
    if (has_side_stop(line.waypoints[i])) starts.push_back(i);
  const std::size_t last = line.waypoints.size() - 1;
  for (std::size_t j = 0; j < starts.size(); ++j) {
    const std::size_t end = j + 1 < starts.size() ? starts[j + 1] : last;
    const auto span = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(starts[j]);
    line.waypoints[starts[j]].capture_span = std::max<std::int64_t>(span, 1);
  }
}

// ---------------------------------------------------------------------------
// Side-shot stop expansion

Waypoint without_side_stop(const Waypoint& base) {
  Waypoint w = base;
  if (w.side) {
    w.side->side_stop.reset();
    if (!w.side->side_shot && !w.side->stop_anchor) w.side.reset();
  }
  return w;
}

double aim_pitch(const SideStop& stop, const SideAim& aim) {
  if (aim.name.starts_with('l')) {
    if (stop.left_pitch) return *stop.left_pitch;
  } else if (stop.right_pitch) {
    return *stop.right_pitch;
  }
  return stop.side_pitch;
}

// The aims of a stop are spread along the track at most 2 m apart, all
// before the next waypoint; a stop with no next waypoint uses the full step.
constexpr double kMaxAimStepM = 2.0;
constexpr double kNoNextWaypointGapM = 99.0;
// Turns this close to a half turn could go either way.
constexpr double kAmbiguousTurnDeg = 179.0;

// Appends the stop sequence W0, aims, WF for waypoint `w` to `out`.
void append_stop_sequence(Waypoint w, const Waypoint* next, std::vector<Waypoint>& out) {
  const SideStop stop = *w.side->side_stop;
  const std::size_t shot_count = stop.shots.size();
  const double gap_to_next = next ? plain_distance_3d(w, *next) : kNoNextWaypointGapM;
  const double step = smaller_ignoring_nan(gap_to_next / static_cast<double>(shot_count + 2), kMaxAimStepM);
  const double track_yaw = stop.track_yaw;
  const double ux = std::sin(track_yaw * kDegToRad);
  const double uy = std::cos(track_yaw * kDegToRad);
  const double x0 = w.x;
  const double y0 = w.y;
  w.capture_span.reset();

  const std::size_t first = out.size();
  out.push_back(std::move(w));  // W0 keeps its side stop
  const Waypoint plain = without_side_stop(out[first]);
  {
    Waypoint& w0 = out[first];
    w0.speed = kStopSpeed;
    w0.in_stop = true;
    w0.stop_start = true;
  }
  for (std::size_t k = 1; k <= shot_count; ++k) {
    const SideAim& aim = stop.shots[k - 1];
    Waypoint a = plain;
    a.x = x0 + static_cast<double>(k) * step * ux;
    a.y = y0 + static_cast<double>(k) * step * uy;
    a.heading = aim.yaw;
    a.pitch = aim_pitch(stop, aim);
    a.speed = kStopSpeed;
    a.photo = true;
    a.side_photo = true;
    a.in_stop = true;
    a.first_of_line = false;
    if (!a.side) a.side.emplace();
    SideShot shot;
    static_cast<SideStop&>(shot) = stop;
    shot.side = aim.name;
    a.side->side_shot = std::move(shot);
    a.side->stop_anchor = GroundPoint{x0, y0};
    out.push_back(std::move(a));
  }
  Waypoint wf = plain;
  wf.x = x0 + static_cast<double>(shot_count + 1) * step * ux;
  wf.y = y0 + static_cast<double>(shot_count + 1) * step * uy;
  wf.heading = track_yaw;
  wf.in_stop = true;
  wf.stop_end = true;
  wf.photo = false;
  wf.first_of_line = false;
  wf.side_photo = false;
  out.push_back(std::move(wf));

  // A half turn inside the stop would be ambiguous: turn towards the track.
  for (std::size_t j = first; j + 1 < out.size(); ++j) {
    const double delta = turn_deg(out[j + 1].heading - out[j].heading);
    if (!(std::fabs(delta) > kAmbiguousTurnDeg)) continue;
    out[j].turn_direction = turn_deg(track_yaw - out[j].heading) > 0 ? TurnDirection::Clockwise
                                                                           : TurnDirection::CounterClockwise;
  }
}

void rebuild_spans_after_expansion(std::vector<Waypoint>& wps) {
  if (wps.empty()) return;
  const std::size_t last = wps.size() - 1;
  std::vector<std::size_t> starts{0};
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < wps.size(); ++i) {
    if (wps[i].stop_end) starts.push_back(i);
    if (wps[i].stop_start) ends.push_back(i);
  }
  ends.push_back(last);
  for (const std::size_t s : starts) {
    std::size_t end = last;
    for (const std::size_t e : ends)
      if (e > s) {
        end = e;
        break;
      }
    const auto span = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(s);
    wps[s].capture_span = std::max<std::int64_t>(span, 1);
  }
}

// Side photos arrive after the line's other photos; put them where their
// waypoints are flown.
void reorder_poses_to_waypoints(PhotoLine& line, PoseIndex& index) {
  const std::size_t pose_count = line.poses.size();
  index.build(line.poses);
  std::vector<std::size_t> matched;
  std::vector<bool> is_matched(pose_count, false);
  for (const Waypoint& w : line.waypoints) {
    if (!w.photo || !w.side || !w.side->stop_anchor) continue;
    const GroundPoint& anchor = *w.side->stop_anchor;
    if (auto i = index.take_highest(pose_key(anchor.x, anchor.y, w.heading))) {
      matched.push_back(*i);
      is_matched[*i] = true;
    }
  }
  std::vector<std::size_t> unmatched;
  unmatched.reserve(pose_count - matched.size());
  for (std::size_t i = 0; i < pose_count; ++i)
    if (!is_matched[i]) unmatched.push_back(i);

  std::vector<std::size_t> order;
  order.reserve(pose_count);
  std::size_t next_matched = 0;
  std::size_t next_unmatched = 0;
  for (const Waypoint& w : line.waypoints) {
    if (!w.photo) continue;
    if (w.side && w.side->stop_anchor && next_matched < matched.size())
      order.push_back(matched[next_matched++]);
    else if (next_unmatched < unmatched.size())
      order.push_back(unmatched[next_unmatched++]);
  }
  while (next_unmatched < unmatched.size()) order.push_back(unmatched[next_unmatched++]);
  // Every matched index is taken by a waypoint above; keep any left just in case
  // so that no photo is ever lost.
  while (next_matched < matched.size()) order.push_back(matched[next_matched++]);

  std::vector<PhotoPose> reordered;
  reordered.reserve(pose_count);
  for (const std::size_t i : order) reordered.push_back(line.poses[i]);
  line.poses = std::move(reordered);
}

// ---------------------------------------------------------------------------
// Cutting

// Lookup tables of the cut, reused from line to line.
struct CutTables {
  KeyTable<PositionKey> first_piece;  // key -> first piece holding it
  KeyTable<PositionKey> photo_head;   // key -> first unused photo waypoint
  std::vector<std::size_t> photo_next;  // next photo waypoint with the same key
};

// Waypoints inside a side-shot stop (after its start, up to its end): a cut
// may not fall there.
std::vector<bool> inside_stop_marks(std::span<const Waypoint> wps) {
  std::vector<bool> marked(wps.size(), false);
  bool inside = false;
  for (std::size_t i = 0; i < wps.size(); ++i) {
    const bool starts_stop = wps[i].stop_start;
    marked[i] = (inside || starts_stop) && !starts_stop;
    inside = (inside || starts_stop) && !wps[i].stop_end;
  }
  return marked;
}

// Waypoint ranges [begin, end) of at most `limit` waypoints each. A piece
// never starts inside a stop; where a stop is too long for that, the piece
// keeps one waypoint.
using PieceRanges = std::vector<std::pair<std::size_t, std::size_t>>;

PieceRanges cut_ranges(const std::vector<bool>& inside_stop, std::size_t limit) {
  const std::size_t count = inside_stop.size();
  PieceRanges pieces;
  for (std::size_t start = 0; start < count;) {
    std::size_t end = count;
    if (start + limit < count) {
      end = start + limit;
      while (inside_stop[end]) {
        --end;
        if (end <= start + 1) {
          end = start + 1;
          break;
        }
      }
    }
    pieces.emplace_back(start, end);
    start = end;
  }
  return pieces;
}

// The line's photos shared out to the pieces: in order, one per photo
// waypoint when the counts agree; otherwise each photo goes with the photo
// waypoint at its position (in waypoint order), else with the first piece
// with a waypoint there, else with the first piece.
std::vector<std::vector<PhotoPose>> share_out_poses(const PhotoLine& line, const PieceRanges& pieces,
                                                    CutTables& tables) {
  const std::size_t count = line.waypoints.size();
  std::vector<std::size_t> photo_piece;
  for (std::size_t p = 0; p < pieces.size(); ++p)
    for (std::size_t i = pieces[p].first; i < pieces[p].second; ++i)
      if (line.waypoints[i].photo) photo_piece.push_back(p);

  std::vector<std::vector<PhotoPose>> piece_poses(pieces.size());
  const std::size_t pose_count = line.poses.size();
  if (photo_piece.size() == pose_count) {
    for (std::size_t i = 0; i < pose_count; ++i) piece_poses[photo_piece[i]].push_back(line.poses[i]);
    return piece_poses;
  }
  // Photo waypoints queue per key in piece order (= waypoint order); the
  // chain is built backwards so that its head is the earliest.
  tables.first_piece.reset(count);
  tables.photo_head.reset(photo_piece.size());
  tables.photo_next.assign(photo_piece.size(), kNone);
  for (std::size_t p = 0; p < pieces.size(); ++p)
    for (std::size_t i = pieces[p].first; i < pieces[p].second; ++i) {
      const Waypoint& w = line.waypoints[i];
      tables.first_piece.at(position_key(w.x, w.y), p);
    }
  for (std::size_t i = count, j = photo_piece.size(); i-- > 0;) {
    const Waypoint& w = line.waypoints[i];
    if (!w.photo) continue;
    std::size_t& head = tables.photo_head.at(position_key(w.x, w.y), kNone);
    tables.photo_next[--j] = head;
    head = j;
  }
  for (const PhotoPose& pose : line.poses) {
    const PositionKey key = position_key(pose.x, pose.y);
    std::size_t piece = 0;
    std::size_t* head = tables.photo_head.find(key);
    if (head && *head != kNone) {
      piece = photo_piece[*head];
      *head = tables.photo_next[*head];
    } else if (std::size_t* first = tables.first_piece.find(key)) {
      piece = *first;
    }
    piece_poses[piece].push_back(pose);
  }
  return piece_poses;
}

// Each piece takes its share of the line's length and time by waypoints.
void cut_line_into(PhotoLine line, std::size_t limit, std::vector<PhotoLine>& out, CutTables& tables) {
  const PieceRanges pieces = cut_ranges(inside_stop_marks(line.waypoints), limit);
  std::vector<std::vector<PhotoPose>> piece_poses = share_out_poses(line, pieces, tables);

  const double total = static_cast<double>(line.waypoints.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const auto [begin, end] = pieces[p];
    PhotoLine piece;
    piece.side_photos = line.side_photos;
    piece.group_id = line.group_id;
    piece.label = line.label;
    piece.follows_direction = line.follows_direction;
    const double share = static_cast<double>(end - begin);
    piece.length_m = line.length_m * share / total;
    piece.time_s = line.time_s * share / total;
    piece.waypoints.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) piece.waypoints.push_back(std::move(line.waypoints[i]));
    piece.poses = std::move(piece_poses[p]);
    out.push_back(std::move(piece));
  }
}

}  // namespace

void push_warning_once(std::vector<std::string>& warnings, std::string text) {
  if (std::find(warnings.begin(), warnings.end(), text) != warnings.end()) return;
  warnings.push_back(std::move(text));
}

// ===========================================================================
// Grouping, reversal and side stops

GroupedLines group_lines(std::vector<PhotoLine> lines) {
  GroupedLines grouped;
  std::unordered_map<std::string, std::size_t> index;
  for (PhotoLine& line : lines) {
    std::string id = line.group_id.empty() ? std::string("path") : line.group_id;
    auto [it, fresh] = index.try_emplace(id, grouped.groups.size());
    if (fresh) {
      std::string label = line.label.empty() ? std::string("Path") : line.label;
      grouped.groups.push_back({std::move(id), std::move(label), {}});
    }
    grouped.groups[it->second].lines.push_back(std::move(line));
  }
  return grouped;
}

std::vector<PhotoLine> order_groups(Plan& plan, GroupedLines grouped) {
  auto& groups = grouped.groups;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < groups.size(); ++i) index.emplace(groups[i].id, i);

  std::vector<std::size_t> flight;
  std::vector<bool> listed(groups.size(), false);
  for (const std::string& item : split_comma_list(plan.params.path_order)) {
    auto it = index.find(item);
    if (it == index.end()) continue;
    flight.push_back(it->second);
    listed[it->second] = true;
  }
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (!listed[i]) flight.push_back(i);

  std::vector<bool> reversed(groups.size(), false);
  for (const std::string& item : split_comma_list(plan.params.path_rev))
    if (auto it = index.find(item); it != index.end()) reversed[it->second] = true;

  // A group listed twice is flown twice: copy all but its last use.
  std::vector<std::size_t> uses_left(groups.size(), 0);
  for (const std::size_t g : flight) ++uses_left[g];

  std::size_t total_lines = 0;
  for (const std::size_t g : flight) total_lines += groups[g].lines.size();
  std::vector<PhotoLine> ordered;
  ordered.reserve(total_lines);
  std::vector<LineGroup> line_groups;
  line_groups.reserve(flight.size());
  PoseIndex pose_index;

  for (const std::size_t g : flight) {
    auto& entry = groups[g];
    LineGroup summary;
    summary.id = entry.id;
    summary.label = entry.label;
    summary.lines = static_cast<std::int64_t>(entry.lines.size());
    for (const PhotoLine& line : entry.lines) summary.photos += static_cast<std::int64_t>(line.poses.size());
    summary.rev = reversed[g];

    std::vector<PhotoLine> lines;
    if (--uses_left[g] == 0) lines = std::move(entry.lines);
    else lines = entry.lines;
    if (reversed[g]) {
      std::reverse(lines.begin(), lines.end());
      for (PhotoLine& line : lines) reverse_line(line, pose_index);
    }
    for (PhotoLine& line : lines) ordered.push_back(std::move(line));
    line_groups.push_back(std::move(summary));
  }
  plan.groups = std::move(line_groups);
  return ordered;
}

void expand_side_stops(std::vector<PhotoLine>& lines) {
  PoseIndex pose_index;
  for (PhotoLine& line : lines) {
    if (std::none_of(line.waypoints.begin(), line.waypoints.end(), has_side_stop)) continue;
    const bool had_span = std::any_of(line.waypoints.begin(), line.waypoints.end(),
                                      [](const Waypoint& w) { return w.capture_span.has_value(); });
    std::vector<Waypoint>& old = line.waypoints;
    std::size_t expanded_size = 0;
    for (const Waypoint& w : old) expanded_size += has_side_stop(w) ? w.side->side_stop->shots.size() + 2 : 1;
    std::vector<Waypoint> expanded;
    expanded.reserve(expanded_size);
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (!has_side_stop(old[i])) {
        old[i].capture_span.reset();
        expanded.push_back(std::move(old[i]));
        continue;
      }
      // The step looks at the next waypoint as it was, which is still untouched.
      const Waypoint* next = i + 1 < old.size() ? &old[i + 1] : nullptr;
      append_stop_sequence(std::move(old[i]), next, expanded);
    }
    line.waypoints = std::move(expanded);
    if (had_span) rebuild_spans_after_expansion(line.waypoints);
    reorder_poses_to_waypoints(line, pose_index);
  }
}

// ===========================================================================
// Cutting

std::int64_t waypoint_cut_limit(const Params& params) { return std::max<std::int64_t>(params.max_waypoints, 4); }

std::vector<PhotoLine> cut_lines_at_waypoint_limit(std::vector<PhotoLine> lines, std::int64_t limit) {
  const auto cut_limit = static_cast<std::size_t>(std::max<std::int64_t>(limit, 4));
  std::vector<PhotoLine> out;
  out.reserve(lines.size());
  CutTables tables;
  for (PhotoLine& line : lines) {
    if (line.waypoints.size() <= cut_limit) {
      out.push_back(std::move(line));
      continue;
    }
    cut_line_into(std::move(line), cut_limit, out, tables);
  }
  return out;
}

// ===========================================================================
// Totals

void add_plan_totals(Plan& plan, double speed, bool stop) {
  std::int64_t photos = 0;
  std::int64_t waypoints = 0;
  for (const Mission& mission : plan.missions) {
    photos += static_cast<std::int64_t>(mission.poses.size());
    waypoints += static_cast<std::int64_t>(mission.waypoints.size());
  }
  const double photo_count = static_cast<double>(photos);
  const CameraSpec& camera = find_camera(plan.params.camera);
  json_set_key(plan.stats, stats_key::photos, JsonValue::num(photo_count));
  json_set_key(plan.stats, stats_key::missions, JsonValue::num(static_cast<double>(plan.missions.size())));
  json_set_key(plan.stats, stats_key::waypoints, JsonValue::num(static_cast<double>(waypoints)));
  json_set_key(plan.stats, stats_key::total_time_min, JsonValue::num(sum_mission_times(plan.missions) / 60.0));
  json_set_key(plan.stats, stats_key::distance_km, JsonValue::num(sum_mission_distances(plan.missions) / 1000.0));
  json_set_key(plan.stats, stats_key::speed_ms, JsonValue::num(speed));
  json_set_key(plan.stats, stats_key::storage_gb_jpeg, JsonValue::num(photo_count * camera.mb_jpg / 1000.0));
  json_set_key(plan.stats, stats_key::storage_gb_dng, JsonValue::num(photo_count * camera.mb_raw / 1000.0));

  if (plan.mission_type == "grid" && stop && plan.missions.size() >= 5)
    push_warning_once(plan.warnings,
                      "Stop & shoot needs many missions here - distance/timed capture is much faster for big areas.");
}

// ===========================================================================
// Height limit

void check_height_limit(Plan& plan) {
  std::optional<double> highest;
  for (const Mission& mission : plan.missions)
    for (const Waypoint& w : mission.waypoints) highest = highest ? larger_ignoring_nan(*highest, w.z) : w.z;
  if (!highest) return;
  const double highest_m = *highest;
  const Params& params = plan.params;
  json_set_key(plan.stats, stats_key::max_home_h, JsonValue::num(highest_m));
  std::erase_if(plan.warnings, [](const std::string& w) { return w.starts_with(kHeightLimitPrefix); });

  if (highest_m > params.max_agl + 0.5) {
    const double over = highest_m - params.altitude;
    std::string advice;
    if (params.terrain_follow && params.mission_type == "grid" && over > 1.0) {
      advice = " Your flight height is ";
      append_fixed(advice, params.altitude, 0);
      advice += " m, the rest is ground that is ";
      append_fixed(advice, over, 0);
      advice +=
          " m higher than the takeoff point (terrain following keeps the clearance over rising ground). To stay "
          "within the limit, set the flight height to about ";
      append_fixed(advice, larger_or_nan(5.0, params.altitude - (highest_m - params.max_agl)), 0);
      advice += " m, move the takeoff point to the highest ground, or turn terrain following off.";
    } else {
      advice = " Lower the flight height / top row, move the takeoff point uphill, or raise the limit.";
    }
    std::string text = "Height limit: the highest waypoint is ";
    append_fixed(text, highest_m, 0);
    text += " m above the HOME point, but your limit is ";
    text += format_figure(params.max_agl);
    text += " m (always measured from the takeoff point, not from the ground below the drone).";
    text += advice;
    text += " DJI Fly may refuse or cut the mission.";
    if (plan.mission_type == "grid" && params.terrain_follow) text = add_fix_marker(text, "height");
    plan.warnings.push_back(std::move(text));
  }
  if (highest_m > kAbsoluteMaxHeightM) {
    std::string text = "Height limit: ";
    append_fixed(text, highest_m, 0);
    text += " m above home exceeds DJI's absolute 500 m maximum.";
    plan.warnings.push_back(std::move(text));
  }
}

// ===========================================================================
// The entry

Plan assemble_plan(Plan plan, std::vector<PhotoLine> lines, double speed, bool stop) {
  std::vector<PhotoLine> ordered = order_groups(plan, group_lines(std::move(lines)));
  expand_side_stops(ordered);
  std::vector<PhotoLine> cut = cut_lines_at_waypoint_limit(std::move(ordered), waypoint_cut_limit(plan.params));

  const double budget = battery_budget_s(plan);
  const double allowance = line_leg_allowance_s(plan.mission_type);
  MissionGroups groups = split_lines_into_missions(cut, budget, plan.params, speed, plan.takeoff, allowance);
  groups = balance_mission_split(cut, budget, plan.params, speed, plan.takeoff, allowance, std::move(groups));
  plan.missions = build_missions(groups, cut, plan, speed, stop);

  apply_resume(plan, stop);
  add_plan_totals(plan, speed, stop);
  advise_camera_settings(plan, speed, stop);
  check_height_limit(plan);
  return plan;
}
