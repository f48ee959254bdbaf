/*
 * Runs the video shot planner one stage at a time and as a whole: JSON key points and POIs become
 * a sampled path, then speeds, a timeline, camera look, keyframes and missions. run_shot_into
 * chains these stages in their required order, since each reads what the earlier ones wrote into
 * the shared Shot. The stages collect their warnings in one notes list, and the stages that can
 * fail return an error text that stops the chain. Other tests call a single stage directly, some
 * with hand-built paths and timelines whose results can be worked out on paper. The closing tests
 * check general rules over seeded random shots.
 */
#include "video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "support/fixtures.h"
#include "support/support.h"
#include "util.h"

namespace {

// Passed in as a setting to pin down how each limit treats it. The tests expect a tension or ease
// of this value to act as 1, a key interval to act as 0.5 s, and a smoothing radius to leave the
// series as it is.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using namespace qvtest::video_shot;

std::string num(double x) { return format_float_repr(x); }

// Every stage of a shot, in the planner's order.
struct Shot {
  VideoPath path;
  VideoTimeline timeline;
  VideoLook look;
  VideoKeyframes keyframes;
  std::vector<Mission> missions;
  // Shared by four of the stages, which append in planning order, so a test can look for a note
  // from an early stage after the whole chain has run.
  std::vector<std::string> notes;
};

// Fills shot stage by stage and returns the error text of the first stage that fails. On failure
// the members of later stages keep whatever they held before the call, so read them only after a
// success. factors maps a key point number to a speed factor; null means none.
std::expected<void, std::string> run_shot_into(const Params& params, Shot& shot,
                                               const SpeedFactorMap* factors = nullptr) {
  // The stages add to this list. Without the reset, a Shot used a second time would still show the
  // notes of its previous run.
  shot.notes.clear();
  auto points = read_video_points(params);
  if (!points) return std::unexpected(points.error());
  // Both lists are read before the path is built. The check for too few points sits in the path
  // stage, so a broken POI list is reported ahead of it.
  auto pois = read_video_pois(params);
  if (!pois) return std::unexpected(pois.error());
  auto built = build_video_path(params, std::move(*points), *pois, shot.notes, shot.path);
  if (!built) return built;
  // Speeds have to come before the timeline, which turns the sample speeds stored here into times.
  // This stage reports no failure of its own.
  build_video_speeds(params, shot.path, factors, shot.timeline);
  auto timed = build_video_timeline(shot.path, shot.timeline);
  if (!timed) return timed;
  build_video_look(params, shot.path, shot.timeline, shot.notes, shot.look);
  // Takes the finished look and timeline, so it can only follow both. The result is a separate
  // value that is moved into the shot on success.
  auto keyframes = build_video_keyframes(params, shot.path, shot.timeline, shot.look, shot.notes);
  if (!keyframes) return std::unexpected(keyframes.error());
  shot.keyframes = std::move(*keyframes);
  shot.missions = split_video_missions(params, shot.keyframes.waypoints, shot.timeline.duration, shot.notes);
  return {};
}

// Plans a shot that is expected to succeed. The check is an EXPECT because gtest's ASSERT macros
// need a function returning void, so after a failure the caller still gets the partly filled shot
// and carries on.
Shot run_shot(const Params& params) {
  Shot shot;
  const auto result = run_shot_into(params, shot);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return shot;
}

// Gives the error of a shot that is expected to fail. A shot that plans after all returns the text
// "(planned)", which matches no expected message and shows up readably in the failure output.
std::string shot_error(const Params& params) {
  Shot shot;
  const auto result = run_shot_into(params, shot);
  return result ? std::string("(planned)") : result.error();
}

// Matches a whole note exactly; count_starting below is the one to use when only the beginning of
// the text is known.
bool contains(const std::vector<std::string>& notes, const std::string& text) {
  return std::find(notes.begin(), notes.end(), text) != notes.end();
}

std::size_t count_starting(const std::vector<std::string>& notes, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(notes.begin(), notes.end(), [&](const std::string& n) {
    // Searching backwards from position 0 can only match at position 0, so this is a prefix test
    // that does not scan the rest of the note.
    return n.rfind(prefix, 0) == 0;
  }));
}


// ---------------------------------------------------------------------------
// Reading the key points and POIs

TEST(VideoInput, KeyPointErrorsFollowTheKeyOrder) {
  struct Case {
    const char* vpts;
    std::string error;
  };
  // Several rows hold two faults, written in a different order from the one in which the fields
  // are read. With hold "h" placed before yaw "y" in the text, the error still names the heading,
  // which shows that the reading order decides and not the JSON order.
  const Case cases[] = {
      {"[5]", "Video waypoint 1 has no latitude - place the point again."},
      {"[{\"lon\": 8}]", "Video waypoint 1 has no latitude - place the point again."},
      {"[{\"lat\": \"x\", \"lon\": 8}]", "Video waypoint 1 has a latitude that is \u201cx\u201d, not a number - enter a number or place the point again."},
      {"[{\"lat\": 47}]", "Video waypoint 1 has no longitude - place the point again."},
      {"[{\"lat\": 47, \"lon\": 8, \"alt\": null}]", "Video waypoint 1 has a height that is empty, not a number - enter a number or place the point again."},
      // speed is read before yaw, yaw before pitch, pitch before poi, poi before hold
      {"[{\"lat\": 47, \"lon\": 8, \"speed\": \"s\", \"yaw\": \"y\"}]", "Video waypoint 1 has a speed that is \u201cs\u201d, not a number - enter a number or place the point again."},
      {"[{\"lat\": 47, \"lon\": 8, \"hold\": \"h\", \"yaw\": \"y\"}]", "Video waypoint 1 has a heading that is \u201cy\u201d, not a number - enter a number or place the point again."},
      {"[{\"lat\": 47, \"lon\": 8, \"hold\": \"h\", \"poi\": \"p\"}]", "Video waypoint 1 has a POI number that is \u201cp\u201d, not a number - enter a number or place the point again."},
      {"[{\"lat\": 47, \"lon\": 8, \"hold\": \"h\"}]", "Video waypoint 1 has a hold time that is \u201ch\u201d, not a number - enter a number or place the point again."},
      {"[{\"lat\": 47, \"lon\": 8, \"hold\": [1]}]", "Video waypoint 1 has a hold time that is a list, not a number - enter a number or place the point again."},
      // the first failing element ends the reading
      {"[{\"lat\": 47, \"lon\": 8}, 5, {\"lat\": \"x\"}]",
       "Video waypoint 2 has no latitude - place the point again."},
      // values that are not finite numbers are refused by name
      {"[{\"lat\": \"nan\", \"lon\": 8}]",
       "Video waypoint 1 has a latitude that is not a finite number - enter a number or place the point again."},
      {"[{\"lat\": 47, \"lon\": 8}, {\"lat\": 47, \"lon\": \"-inf\"}]",
       "Video waypoint 2 has a longitude that is not a finite number - enter a number or place the point again."},
      {"[{\"lat\": 47, \"lon\": 8, \"alt\": \"inf\"}]",
       "Video waypoint 1 has a height that is not a finite number - enter a number or place the point again."},
      {"[{\"lat\": 47, \"lon\": 8, \"speed\": \"nan\"}]",
       "Video waypoint 1 has a speed that is not a finite number - enter a number or place the point again."},
      {"[{\"lat\": 47, \"lon\": 8, \"yaw\": \"inf\"}]",
       "Video waypoint 1 has a heading that is not a finite number - enter a number or place the point again."},
      {"[{\"lat\": 47, \"lon\": 8, \"pitch\": \"nan\"}]",
       "Video waypoint 1 has a gimbal pitch that is not a finite number - enter a number or place the point "
       "again."},
  };
  for (const Case& c : cases) {
    Params params;
    params.vpts = c.vpts;
    const auto points = read_video_points(params);
    // Asserted rather than expected, because calling error() on a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(points.has_value()) << c.vpts;
    EXPECT_EQ(points.error(), c.error) << c.vpts;
  }
}

// Shows which odd values are converted instead of refused. Numeric texts and true become numbers,
// null, empty texts and empty containers become 0 for speed and hold, and absent keys take the
// defaults.
TEST(VideoInput, ReadsValuesAndDefaults) {
  Params params;
  params.vpts =
      "[{\"lat\": 47, \"lon\": \"8.5\"},"
      " {\"lat\": true, \"lon\": 8, \"alt\": 12, \"speed\": null, \"hold\": \"\", \"yaw_mode\": 5,"
      "  \"pitch_mode\": \"\", \"yaw\": \"90\", \"pitch\": -30, \"poi\": -1.7},"
      " {\"lat\": 1, \"lon\": 2, \"speed\": \"3\", \"hold\": true, \"yaw_mode\": \"poi\", \"poi\": 2.9,"
      "  \"pitch_mode\": \"LEVEL\"},"
      " {\"lat\": 1, \"lon\": 2, \"poi\": \"1e30\", \"hold\": {}, \"speed\": []},"
      " {\"lat\": 1, \"lon\": 2, \"poi\": \"nan\", \"hold\": \"nan\"}]";
  const auto points = read_video_points(params);
  ASSERT_TRUE(points.has_value()) << points.error();
  ASSERT_EQ(points->size(), 5u);
  const VideoPoint& a = (*points)[0];
  EXPECT_EQ(a.lat, 47);
  EXPECT_EQ(a.lon, 8.5);
  // Height and pitch are the numeric fields whose default is not 0: an absent height reads as 30
  // and an absent pitch as -15.
  EXPECT_EQ(a.alt, 30);
  EXPECT_EQ(a.speed, 0);
  EXPECT_EQ(a.yaw, 0);
  EXPECT_EQ(a.pitch, -15);
  EXPECT_EQ(a.poi, 0);
  EXPECT_EQ(a.hold, 0);
  EXPECT_EQ(a.yaw_mode, "path");
  EXPECT_EQ(a.pitch_mode, "angle");
  const VideoPoint& b = (*points)[1];
  // The JSON value true counts as 1 in a numeric field, and the same goes for the hold of the
  // third point.
  EXPECT_EQ(b.lat, 1);
  EXPECT_EQ(b.alt, 12);
  EXPECT_EQ(b.speed, 0);
  EXPECT_EQ(b.hold, 0);
  EXPECT_EQ(b.yaw_mode, "");  // not a text: the empty mode, planned like "path"
  EXPECT_EQ(b.pitch_mode, "");
  EXPECT_EQ(b.yaw, 90);
  EXPECT_EQ(b.pitch, -30);
  // POI numbers lose their fraction towards zero, so -1.7 becomes -1 and, in the next point, 2.9
  // becomes 2. Rounding down would have given -2 here.
  EXPECT_EQ(b.poi, -1);
  const VideoPoint& c = (*points)[2];
  EXPECT_EQ(c.speed, 3);
  EXPECT_EQ(c.hold, 1);
  EXPECT_EQ(c.yaw_mode, "poi");
  EXPECT_EQ(c.pitch_mode, "LEVEL");  // compared case-sensitively later
  EXPECT_EQ(c.poi, 2);
  // 1e30 does not fit into 64 bits, so the value is held at the largest integer instead of being
  // converted, which would be undefined behaviour.
  EXPECT_EQ((*points)[3].poi, std::numeric_limits<std::int64_t>::max());
  // An empty object or list counts as 0, while a list with content, such as [1] in the error table
  // above, is refused.
  EXPECT_EQ((*points)[3].hold, 0);
  EXPECT_EQ((*points)[3].speed, 0);
  // POI number and hold let a text of nan through, unlike latitude, longitude, height, speed,
  // heading and pitch, which are refused by name when they are not finite. The POI number then
  // becomes 0.
  EXPECT_EQ((*points)[4].poi, 0);
  EXPECT_TRUE(std::isnan((*points)[4].hold));  // a hold that is not a number counts as none later
}

// Text that does not parse, or parses to something other than a list with elements, reads
// successfully as no points at all. The user therefore gets the message about too few points and
// not one about JSON.
TEST(VideoInput, UnreadableListsGiveNoPointsAndTheCountCheckNamesIt) {
  for (const char* text : {"", "[]", "{}", "not json", "[1,", "\"[]\"", "7"}) {
    Params params;
    params.vpts = text;
    params.vpois = text;
    const auto points = read_video_points(params);
    ASSERT_TRUE(points.has_value()) << text;
    EXPECT_TRUE(points->empty()) << text;
    const auto pois = read_video_pois(params);
    ASSERT_TRUE(pois.has_value()) << text;
    EXPECT_TRUE(pois->empty()) << text;
    // The POI list holds the same text, and an empty POI list is no error, so the point count is
    // the first thing to fail.
    EXPECT_EQ(shot_error(params), kVideoTooFewPoints) << text;
  }
  // One key point is too few; a broken POI list is reported first.
  Params params = shot_params({key(0, 0)}, {"{\"lat\": 1}"});
  EXPECT_EQ(shot_error(params), "POI 1 has no longitude - place the point again.");
  params.vpois = "[]";
  EXPECT_EQ(shot_error(params), kVideoTooFewPoints);
}

// POIs follow the same error wording as key points with their own prefix. A row without an
// expected error is the one that must read, and the value checks in the loop are written for that
// row alone.
TEST(VideoInput, PoiReading) {
  struct Case {
    const char* vpois;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"[{\"lat\": 1, \"lon\": 2}, {\"lat\": \"3\", \"lon\": 4, \"alt\": \"5\"}]", ""},
      {"[4]", "POI 1 has no latitude - place the point again."},
      {"[{\"lat\": 1, \"lon\": 2}, {\"lat\": 1}]", "POI 2 has no longitude - place the point again."},
      {"[{\"lon\": 2}]", "POI 1 has no latitude - place the point again."},
      {"[{\"lat\": 1, \"lon\": 2, \"alt\": null}]",
       "POI 1 has a height that is empty, not a number - enter a number or place the point again."},
      {"[{\"lat\": 1, \"lon\": \"nan\"}]",
       "POI 1 has a longitude that is not a finite number - enter a number or place the point again."},
  };
  for (const Case& c : cases) {
    Params params;
    params.vpois = c.vpois;
    const auto pois = read_video_pois(params);
    if (c.error.empty()) {
      ASSERT_TRUE(pois.has_value()) << c.vpois;
      ASSERT_EQ(pois->size(), 2u);
      // A POI without a height lies at 0, whereas a key point without one gets 30.
      EXPECT_EQ((*pois)[0].alt, 0);
      EXPECT_EQ((*pois)[1].lat, 3);
      EXPECT_EQ((*pois)[1].alt, 5);
    } else {
      ASSERT_FALSE(pois.has_value()) << c.vpois;
      EXPECT_EQ(pois.error(), c.error) << c.vpois;
    }
  }
}

// Checks the two lenient lookups behind the readers. The number lookup turns absent and empty
// values into 0 and fails on text that is no number or on a filled list; the text lookup falls
// back only in the cases below.
TEST(VideoInput, JsonHelpers) {
  const auto object = parse_json(
      "{\"zero\": 0, \"f\": false, \"t\": true, \"n\": null, \"e\": \"\", \"el\": [], \"eo\": {},"
      " \"x\": 2.5, \"s\": \"4\", \"bad\": \"q\", \"l\": [1], \"mode\": \"in\", \"num\": 3}");
  ASSERT_TRUE(object.has_value());
  struct Case {
    const char* key;
    double value;
  };
  for (const Case& c : {Case{"zero", 0}, Case{"f", 0}, Case{"t", 1}, Case{"n", 0}, Case{"e", 0},
                        Case{"el", 0}, Case{"eo", 0}, Case{"x", 2.5}, Case{"s", 4}, Case{"missing", 0}}) {
    const auto v = json_truthy_number(*object, c.key);
    ASSERT_TRUE(v.has_value()) << c.key;
    EXPECT_EQ(*v, c.value) << c.key;
  }
  EXPECT_EQ(json_truthy_number(*object, "bad").error(), "could not convert string to float: 'q'");
  EXPECT_FALSE(json_truthy_number(*object, "l").has_value());
  EXPECT_EQ(*json_truthy_number(JsonValue::num(5), "x"), 0);  // not an object

  // The fallback is used when the key is absent or the value is no object. A key that is present
  // with a number or null gives an empty text instead, which is how yaw_mode 5 became an empty
  // mode in the reading test.
  EXPECT_EQ(json_string_or(*object, "mode", "path"), "in");
  EXPECT_EQ(json_string_or(*object, "e", "path"), "");
  EXPECT_EQ(json_string_or(*object, "num", "path"), "");
  EXPECT_EQ(json_string_or(*object, "n", "path"), "");
  EXPECT_EQ(json_string_or(*object, "missing", "path"), "path");
  EXPECT_EQ(json_string_or(JsonValue::list(), "mode", "path"), "path");
}

// ---------------------------------------------------------------------------
// Path

TEST(VideoPath, ClosedLoopNeedsThreePoints) {
  // Two points cannot enclose anything, so the closed setting is dropped and the path stays open
  // with a single segment.
  Params two = shot_params({key(0, 0), key(0, 50)});
  two.vid_closed = true;
  std::vector<std::string> notes;
  auto open = build_video_path(two, *read_video_points(two), {}, notes);
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->closed);
  EXPECT_EQ(open->points.size(), 2u);
  EXPECT_EQ(open->segment_count(), 1u);

  Params three = shot_params({key(0, 0), key(40, 40), key(80, 0, 50)});
  three.vid_closed = true;
  auto loop = build_video_path(three, *read_video_points(three), {}, notes);
  ASSERT_TRUE(loop.has_value());
  EXPECT_TRUE(loop->closed);
  // Closing a loop appends a copy of the first point. Three key points therefore become four
  // positions and three segments, and code that walks the distinct points has to leave out the
  // last one.
  ASSERT_EQ(loop->points.size(), 4u);
  EXPECT_EQ(loop->points[3].lat, loop->points[0].lat);
  EXPECT_EQ(loop->key_positions.size(), 4u);
  EXPECT_EQ(loop->segment_count(), 3u);
  const LocalPoint& first = loop->key_positions[0];
  const LocalPoint& last_sample = loop->samples.back();
  // Compared exactly, not within a tolerance: the curve has to end on the very coordinates it
  // began with.
  EXPECT_EQ(last_sample.x, first.x);
  EXPECT_EQ(last_sample.y, first.y);
  EXPECT_EQ(last_sample.z, first.z);
  // The start list has one more entry than there are segments. The extra entry is the index of the
  // final sample, so segment i always spans the entries i to i + 1.
  EXPECT_EQ(loop->segment_start.back(), loop->samples.size() - 1);
  // The last segment comes back from the third point.
  const LocalPoint& third = loop->key_positions[2];
  const LocalPoint& start_of_last = loop->samples[loop->segment_start[2]];
  EXPECT_EQ(start_of_last.x, third.x);
  EXPECT_EQ(start_of_last.z, third.z);
}

// Pins the number of samples for each segment. Purely vertical legs are used because a height goes
// in as metres, without the conversion to degrees and back that would blur the lengths.
TEST(VideoPath, SamplesPerSegment) {
  // Vertical segments of 1 m, 10 m and 10.1 m (heights are exact).
  Params params = shot_params({key(0, 0, 10), key(0, 0, 11), key(0, 0, 21), key(0, 0, 31.1)});
  std::vector<std::string> notes;
  const auto path = build_video_path(params, *read_video_points(params), {}, notes);
  ASSERT_TRUE(path.has_value()) << path.error();
  // The differences are 6, 25 and 26 samples. They fit one sample for each started 0.4 m with a
  // minimum of six: 1 m would need only 3, 10 / 0.4 is 25, and 10.1 / 0.4 is 25.25, rounded up to
  // 26.
  const std::vector<std::size_t> expected_starts = {0, 6, 31, 57};
  EXPECT_EQ(path->segment_start, expected_starts);
  // The 57 samples of the three segments are followed by one closing sample on the last key point.
  EXPECT_EQ(path->samples.size(), 58u);
  EXPECT_EQ(path->cum_dist.front(), 0.0);
  EXPECT_NEAR(path->length, 21.1, 1e-9);
  EXPECT_EQ(path->length, path->cum_dist.back());
}

// In this closed loop the first point is too high and is also copied to the end. The cap must be
// reported once and not a second time for the copy, and raising -5 m to 2 m gives no note.
TEST(VideoPath, HeightsAreCappedOnceAndRaisedToTwoMetres) {
  Params params = shot_params({key(0, 0, 150), key(0, 60, -5), key(60, 60, 30)});
  params.max_agl = 120;
  params.vid_closed = true;
  std::vector<std::string> notes;
  const auto path = build_video_path(params, *read_video_points(params), {}, notes);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(notes, std::vector<std::string>{"Waypoint height 150 m exceeds max 120 m - capped."});
  EXPECT_EQ(path->key_positions[0].z, 120);
  EXPECT_EQ(path->key_positions[1].z, 2);
  EXPECT_EQ(path->key_positions[3].z, 120);  // the closing copy
}

// Two points 2 m apart on the level are refused as too close. With 1 m across and 3 m up the
// distance is sqrt(1 + 9), about 3.16 m, and the path is accepted, so the height difference has to
// count towards the length.
TEST(VideoPath, LengthIsThreeDimensional) {
  Params flat = shot_params({key(0, 0), key(0, 2)});
  EXPECT_EQ(shot_error(flat), kVideoTooClose);
  Params steep = shot_params({key(0, 0, 30), key(0, 1, 33)});
  std::vector<std::string> notes;
  const auto path = build_video_path(steep, *read_video_points(steep), {}, notes);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_NEAR(path->length, std::sqrt(10.0), 1e-6);
}

// With zero tension the curve must run straight from key point to key point, starting slowly and
// speeding up towards the middle, as a Hermite curve with zero end tangents does.
TEST(VideoPath, TensionZeroFollowsTheChords) {
  Params params = shot_params({key(0, 0, 20), key(30, 40, 30), key(90, 40, 25), key(90, 100, 60)});
  params.vid_tension = 0;
  std::vector<std::string> notes;
  const auto path = build_video_path(params, *read_video_points(params), {}, notes);
  ASSERT_TRUE(path.has_value());
  for (std::size_t i = 0; i + 1 < path->key_positions.size(); ++i) {
    const LocalPoint& a = path->key_positions[i];
    const LocalPoint& b = path->key_positions[i + 1];
    const double chord = std::hypot(b.x - a.x, b.y - a.y, b.z - a.z);
    // Starts again with each segment, because the samples crowd together again at every key point.
    double previous_gap = 0;
    const std::size_t first = path->segment_start[i];
    const std::size_t count = path->segment_start[i + 1] - first;
    for (std::size_t k = first; k < path->segment_start[i + 1]; ++k) {
      const LocalPoint& p = path->samples[k];
      // on the chord: the cross product with the chord vanishes
      const double cx = (p.y - a.y) * (b.z - a.z) - (p.z - a.z) * (b.y - a.y);
      const double cy = (p.z - a.z) * (b.x - a.x) - (p.x - a.x) * (b.z - a.z);
      const double cz = (p.x - a.x) * (b.y - a.y) - (p.y - a.y) * (b.x - a.x);
      // The size of the cross product divided by the chord length is the distance of the sample
      // from the chord line, so this bound is in metres.
      EXPECT_LT(std::hypot(cx, cy, cz) / chord, 1e-9);
      // Only the first half of a segment is compared, since beyond the middle the gaps shrink
      // again. The other condition keeps both samples inside the same segment.
      if (k + 1 < path->segment_start[i + 1] && k - first < count / 2) {
        // samples spread out towards the middle of the segment
        const LocalPoint& q = path->samples[k + 1];
        const double gap = std::hypot(q.x - p.x, q.y - p.y, q.z - p.z);
        EXPECT_GT(gap, previous_gap);
        previous_gap = gap;
      }
    }
  }
  // A tension above 1 counts as 1, one that is not a number too.
  params.vid_tension = 1;
  const auto one = build_video_path(params, *read_video_points(params), {}, notes);
  for (double tension : {5.0, kNaN}) {
    params.vid_tension = tension;
    const auto other = build_video_path(params, *read_video_points(params), {}, notes);
    // Has to hold before the loop below, which uses one index for both sample lists.
    ASSERT_EQ(other->samples.size(), one->samples.size());
    for (std::size_t k = 0; k < one->samples.size(); ++k) {
      EXPECT_EQ(other->samples[k].x, one->samples[k].x);
      EXPECT_EQ(other->samples[k].z, one->samples[k].z);
    }
  }
}

TEST(VideoPath, TrackReversal) {
  // The setting is a list separated by commas. Blanks around an entry are ignored, but the entry
  // itself must be exactly "track", so "tracks" and "Track" change nothing.
  for (const auto& [rev, reversed] : {std::pair{"groups, track", true}, std::pair{" track ", true},
                                      std::pair{"tracks", false}, std::pair{"Track", false},
                                      std::pair{"", false}}) {
    Params params = shot_params({key(0, 0, 10), key(0, 50, 20), key(0, 100, 40)});
    params.path_rev = rev;
    std::vector<std::string> notes;
    const auto path = build_video_path(params, *read_video_points(params), {}, notes);
    ASSERT_TRUE(path.has_value());
    // Both the key points and the positions derived from them must be turned round. If only one
    // were, the looks and holds of the points would belong to the wrong places.
    EXPECT_EQ(path->points.front().alt, reversed ? 40 : 10) << rev;
    EXPECT_EQ(path->key_positions.front().z, reversed ? 40 : 10) << rev;
  }
}

// A shot whose length alone makes it too long must fail before any samples are created, because
// the sample count grows with the distance.
TEST(VideoPath, FarTooLongShotIsRefusedBeforeSampling) {
  // 400 km at the default 4 m/s is a day's flight.
  Params params = shot_params({key(0, 0), key(0, 400000)});
  // The form with an output argument is used so that the path can be looked at after the failure.
  // Its empty sample list is the proof that the refusal came first.
  VideoPath path;
  std::vector<std::string> notes;
  const auto built = build_video_path(params, *read_video_points(params), {}, notes, path);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), kVideoTooLong);
  EXPECT_TRUE(path.samples.empty());
  // 80 km at 15 m/s stays under the bound (5333 s) and is sampled.
  params = shot_params({key(0, 0, 30, "\"speed\": 15"), key(0, 80000, 30, "\"speed\": 15")});
  const auto long_but_possible = build_video_path(params, *read_video_points(params), {}, notes, path);
  EXPECT_TRUE(long_but_possible.has_value());
}

// Compares the curve with an independent computation in a Python script. The cases cover an open
// curve, a closed loop with full tension, two key points less than a metre apart, and a single
// segment with zero tension.
TEST(VideoPath, AgreesWithScipyHermiteSpline) {
  struct Case {
    std::vector<std::string> points;
    bool closed;
    double tension;
  };
  const Case cases[] = {
      {{key(0, 0, 20), key(30, 40, 30), key(90, 40, 25), key(90, 100, 60)}, false, 0.8},
      {{key(0, 0, 20), key(60, 10, 40), key(30, 70, 30), key(-20, 40, 10)}, true, 1.0},
      {{key(0, 0, 20), key(0.5, 0.5, 21), key(40, 0, 25)}, false, 0.35},
      {{key(0, 0, 20), key(12, 0, 22)}, false, 0.0},
  };
  // The paths are kept so that one run of the script can answer all the cases together; answer
  // number c belongs to path number c.
  std::vector<VideoPath> paths;
  JsonItems shots;
  for (const Case& c : cases) {
    Params params = shot_params(c.points);
    params.vid_closed = c.closed;
    params.vid_tension = c.tension;
    std::vector<std::string> notes;
    auto path = build_video_path(params, *read_video_points(params), {}, notes);
    ASSERT_TRUE(path.has_value());
    JsonItems keys;
    // The script is told whether the shot is closed, so the repeated first point at the end of a
    // loop is left out of the keys it receives.
    const std::size_t distinct = path->key_positions.size() - (c.closed ? 1 : 0);
    for (std::size_t i = 0; i < distinct; ++i) {
      const LocalPoint& k = path->key_positions[i];
      keys.push_back(JsonValue::list({JsonValue::num(k.x), JsonValue::num(k.y), JsonValue::num(k.z)}));
    }
    shots.push_back(JsonValue::object({{"keys", JsonValue::list(std::move(keys))},
                                       {"closed", JsonValue::boolean(c.closed)},
                                       {"tension", JsonValue::num(c.tension)}}));
    // Moved only now, after the key positions have been copied into the JSON above.
    paths.push_back(std::move(*path));
  }
  const auto result = qvtest::run_oracle("video_spline.py", {}, to_json_compact(JsonValue::list(std::move(shots))));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto answer = parse_json(result.out);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->items.size(), paths.size());
  for (std::size_t c = 0; c < paths.size(); ++c) {
    const VideoPath& path = paths[c];
    const JsonItems& samples = answer->items[c].items;
    // The counts must agree before samples are compared by index, so this also checks the number
    // of samples in each segment.
    ASSERT_EQ(samples.size(), path.samples.size()) << c;
    for (std::size_t k = 0; k < path.samples.size(); ++k) {
      const JsonItems& xyz = samples[k].items;
      EXPECT_NEAR(path.samples[k].x, xyz[0].number, 1e-9) << c << " " << k;
      EXPECT_NEAR(path.samples[k].y, xyz[1].number, 1e-9) << c << " " << k;
      EXPECT_NEAR(path.samples[k].z, xyz[2].number, 1e-9) << c << " " << k;
    }
  }
}

// A lookup with a cursor remembers where the last one ended, and one without has to search afresh.
// Both must give the same answer for any order of queries. The first leg is only 1 mm long, which
// puts several samples extremely close together.
TEST(VideoPath, PointAtDistanceCursorMatchesBisection) {
  Params params = shot_params({key(0, 0, 20), key(0.001, 0, 20), key(30, 40, 30), key(90, 40, 25)});
  std::vector<std::string> notes;
  const auto path = build_video_path(params, *read_video_points(params), {}, notes);
  ASSERT_TRUE(path.has_value());
  const double length = path->length;

  const PathPoint start = point_at_distance(*path, 0);
  EXPECT_EQ(start.step, 0u);
  EXPECT_EQ(start.point.x, path->samples[0].x);
  const PathPoint end = point_at_distance(*path, length);
  // The step names the sample before the point. At the very end it has to stay at the second to
  // last sample, so that step + 1 is still a valid index.
  EXPECT_EQ(end.step, path->samples.size() - 2);
  EXPECT_NEAR(end.point.x, path->samples.back().x, 1e-9);

  // The fixed seed gives the same sequence of queries on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(0, length);
  std::vector<double> ds(3000);
  for (double& d : ds) d = dist(rng);
  std::sort(ds.begin(), ds.end());
  // Put into the middle of the sorted queries, these send the cursor back to the start, on to the
  // end and back to a distance that lies exactly on a sample, asked for twice. Sorted queries
  // alone would only ever move it forward.
  ds.insert(ds.begin() + 1000, {0.0, length, path->cum_dist[40], path->cum_dist[40]});  // jumps back and forth
  // One cursor serves the whole loop, because the position carried over from earlier queries is
  // what is being tested.
  PathCursor cursor;
  for (const double d : ds) {
    const PathPoint a = point_at_distance(*path, d);
    const PathPoint b = point_at_distance(*path, d, cursor);
    ASSERT_EQ(a.step, b.step) << d;
    // Exact equality is required: the cursor may change how the step is found but not the
    // interpolation that follows.
    ASSERT_EQ(a.point.x, b.point.x);
    ASSERT_EQ(a.point.y, b.point.y);
    ASSERT_EQ(a.point.z, b.point.z);
    ASSERT_LE(path->cum_dist[a.step], d);
    ASSERT_LE(a.step, path->samples.size() - 2);
  }
}

// ---------------------------------------------------------------------------
// Speeds and timeline

TEST(VideoSpeeds, PointSpeeds) {
  struct Case {
    double vid_speed, max_speed, point_speed, factor, expected;
  };
  // Read each row as shot speed, top speed, own speed of the point, factor and result. An own
  // speed of 0 means the shot speed, which is at least 0.5, while the final result is at least
  // 0.3. So 0.2 becomes 0.5, a top speed of 0.2 still gives 0.3, and 4 * 0.01 = 0.04 is raised to
  // 0.3.
  const Case cases[] = {
      {4, 15, 0, 1, 4},        {0.2, 15, 0, 1, 0.5},  {4, 15, -3, 1, 0.3}, {4, 0.2, 0, 1, 0.3},
      {4, 0.2, 9, 1, 0.3},     {20, 15, 0, 1, 15},    {4, 15, 30, 1, 15},  {kNaN, 15, 0, 1, 15},
      {4, 15, 6, 0.5, 3},      {4, 15, 0, 0.08, 0.32}, {4, 15, 0, 0.01, 0.3},
  };
  for (const Case& c : cases) {
    Params params;
    params.vid_speed = c.vid_speed;
    params.max_speed = c.max_speed;
    VideoPoint point;
    point.speed = c.point_speed;
    EXPECT_DOUBLE_EQ(video_point_speed(params, point, default_video_speed(params), c.factor), c.expected)
        << c.vid_speed << " " << c.max_speed << " " << c.point_speed << " " << c.factor;
  }
}

// Factors are looked up by position in the finished key point list. In a loop of three points the
// appended copy has number 3 and can have a factor different from point 0, although both are the
// same place.
TEST(VideoSpeeds, FactorsApplyPerKeyPointIncludingTheClosingCopy) {
  Params params = shot_params({key(0, 0), key(60, 0), key(30, 50)});
  params.vid_closed = true;
  Shot shot;
  // With the default speed of 4 m/s, point 0 gets 4 * 0.5 = 2 and the closing copy gets 4 * 0.25 =
  // 1. The two points that are not listed keep 4.
  const SpeedFactorMap factors = {{0, 0.5}, {3, 0.25}};
  ASSERT_TRUE(run_shot_into(params, shot, &factors).has_value());
  EXPECT_EQ(shot.timeline.point_speed, (std::vector<double>{2, 4, 4, 1}));
}

// On a straight level line neither curves nor climb limit the speed, so the profile has a closed
// form: a ramp up from standstill, the cruise speed, and a ramp down to standstill.
TEST(VideoSpeeds, StraightLevelPathRisesAndFallsAtTheAccelerationLimit) {
  for (const double ease : {0.05, 0.0, kNaN}) {
    Params params = shot_params({key(0, 0), key(0, 200)});
    params.vid_ease = ease;
    params.vid_speed = 6;
    Shot shot;
    ASSERT_TRUE(run_shot_into(params, shot).has_value());
    // An ease that is not a number weakens the acceleration like an ease of 1, yet the expected
    // curve below has no smoothing for it, since it does not compare as greater than the
    // threshold.
    const double clamped_ease = std::isnan(ease) ? 1.0 : ease;
    // A higher ease flattens the ramps: 0.8 m/s2 at an ease of 0, 0.776 at 0.05 and 0.32 at 1.
    const double a = 0.8 * (1 - 0.6 * clamped_ease);
    const std::vector<double>& d = shot.path.cum_dist;
    const double length = shot.path.length;
    for (std::size_t k = 0; k < d.size(); ++k) {
      // The speed reached after a distance d from rest is sqrt(2 * a * d). The same formula
      // measured back from the end gives the braking ramp, and the lowest of the three values
      // wins.
      const double expected = std::min({6.0, std::sqrt(2 * a * d[k]), std::sqrt(2 * a * (length - d[k]))});
      ASSERT_NEAR(shot.timeline.sample_speed[k], expected, 1e-9) << k << " ease " << ease;
    }
  }
  // With the default ease (0.6) the ramps use a = 0.8 * (1 - 0.36) = 0.512,
  // are smoothed over 6 * 0.6 m each way and never exceed the cruise speed.
  Params params = shot_params({key(0, 0), key(0, 200)});
  const Shot smooth = run_shot(params);
  const std::vector<double>& d = smooth.path.cum_dist;
  const double length = smooth.path.length;
  std::vector<double> ramps(d.size());
  for (std::size_t k = 0; k < d.size(); ++k)
    ramps[k] = std::min({4.0, std::sqrt(2 * 0.512 * d[k]), std::sqrt(2 * 0.512 * (length - d[k]))});
  const double spacing = length / static_cast<double>(d.size() - 1);
  // smooth_series counts its radius in samples, so the 3.6 m have to be divided by the distance
  // between samples.
  const std::vector<double> eased = smooth_series(ramps, 6 * 0.6 / spacing);
  // The first and last samples are left out, because smoothing would lift them above zero while
  // the planner must keep them at rest, which the two checks after the loop confirm.
  for (std::size_t k = 1; k + 1 < d.size(); ++k)
    ASSERT_NEAR(smooth.timeline.sample_speed[k], std::min(4.0, eased[k]), 1e-9) << k;
  EXPECT_EQ(smooth.timeline.sample_speed.front(), 0);
  EXPECT_EQ(smooth.timeline.sample_speed.back(), 0);
}

// Compares the ease settings just on and just above the threshold. At 0.05 the speeds must follow
// the plain ramps to 1e-9; at 0.06 at least one sample has to fall visibly below them.
TEST(VideoSpeeds, EaseSwitchesOnAboveFiveHundredths) {
  Params params = shot_params({key(0, 0), key(0, 120)});
  params.vid_ease = 0.05;
  const Shot off = run_shot(params);
  params.vid_ease = 0.06;
  const Shot on = run_shot(params);
  // Same acceleration up to the ease factor; only the eased run is smoothed,
  // which rounds off the corner where the ramp meets the cruise speed.
  const double a_on = 0.8 * (1 - 0.6 * 0.06);
  bool below_ramp = false;
  for (std::size_t k = 0; k < on.path.cum_dist.size(); ++k) {
    const double d = on.path.cum_dist[k];
    const double ramp = std::min({4.0, std::sqrt(2 * a_on * d), std::sqrt(2 * a_on * (on.path.length - d))});
    if (ramp - on.timeline.sample_speed[k] > 1e-3) below_ramp = true;
  }
  EXPECT_TRUE(below_ramp);
  const double a_off = 0.8 * (1 - 0.6 * 0.05);
  for (std::size_t k = 0; k < off.path.cum_dist.size(); ++k) {
    const double d = off.path.cum_dist[k];
    EXPECT_NEAR(off.timeline.sample_speed[k],
                std::min({4.0, std::sqrt(2 * a_off * d), std::sqrt(2 * a_off * (off.path.length - d))}), 1e-9);
  }
}

TEST(VideoSpeeds, ClimbLimit) {
  // 1 m up for every 2 m of path: slope 0.5, so 2.5 m/s of climb allows 5 m/s.
  const double rise = 50;
  // With 50 m of climb and 86.6 m of ground distance the path is 100 m long, so each metre of path
  // climbs half a metre. The key speeds of 12 m/s are well above what the climb limit allows.
  const double run = rise * std::sqrt(3.0);
  Params params = shot_params({key(0, 0, 10, "\"speed\": 12"), key(0, run, 10 + rise, "\"speed\": 12")});
  params.vid_ease = 0;
  params.vid_accel = 4;
  const Shot shot = run_shot(params);
  // Half way along, the shot is far from both ramps, so only the climb limit can hold the speed
  // down.
  const std::size_t middle = shot.path.samples.size() / 2;
  EXPECT_NEAR(shot.timeline.sample_speed[middle], 5.0, 1e-6);
  const double fastest = *std::max_element(shot.timeline.sample_speed.begin(), shot.timeline.sample_speed.end());
  EXPECT_NEAR(fastest, 5.0, 1e-6);
  // Half the climb rate has to give half the speed: 1.25 / 0.5 = 2.5 m/s.
  params.vid_max_climb = 1.25;
  const Shot slower = run_shot(params);
  EXPECT_NEAR(slower.timeline.sample_speed[middle], 2.5, 1e-6);
}

TEST(VideoSpeeds, CurvesAreSlowerThanStraights) {
  // A tight hairpin: sqrt(A / curvature) bites well below the cruise speed.
  Params params = shot_params({key(0, 0), key(0, 100), key(8, 104), key(16, 100), key(16, 0)});
  params.vid_speed = 12;
  params.vid_ease = 0;
  const Shot shot = run_shot(params);
  // The start of the third segment is the sample on the third key point, the top of the hairpin.
  const std::size_t turn = shot.path.segment_start[2];
  EXPECT_LT(shot.timeline.sample_speed[turn], 4.5);
  // This index is half way along the first straight, where the shot has to be much faster than in
  // the turn. It shows that the slowing is local and not applied to the whole path.
  EXPECT_GT(shot.timeline.sample_speed[shot.path.segment_start[1] / 2], 8.0);
}

TEST(VideoTimeline, HoldOnTheMiddlePoint) {
  Params params = shot_params({key(0, 0), key(0, 50, 30, "\"hold\": 2"), key(0, 100)});
  const Shot shot = run_shot(params);
  // Holds are stored by sample index and not by key point number, so the start of segment 1 has to
  // be looked up first.
  const std::size_t at = shot.path.segment_start[1];
  EXPECT_EQ(shot.timeline.hold_at.size(), 1u);
  EXPECT_EQ(shot.timeline.hold_at.at(at), 2);
  // A hover needs a full stop, so the speed profile has to come down to zero here and rise again.
  EXPECT_EQ(shot.timeline.sample_speed[at], 0);
  // Arrival and departure rows at the same distance, 2 s apart.
  const auto& tt = shot.timeline.table_time;
  const auto& td = shot.timeline.table_dist;
  // The table has one row for each sample and an extra row for the hover. Two rows with the same
  // distance but different times are what makes a lookup by time stand still.
  ASSERT_EQ(tt.size(), shot.path.samples.size() + 1);
  EXPECT_EQ(td[at], td[at + 1]);
  EXPECT_NEAR(tt[at + 1] - tt[at], 2.0, 1e-12);
  EXPECT_EQ(shot.timeline.duration, tt.back());
  // The sample times leave out the hovers, so the duration is the last sample time plus the 2 s.
  // Code that needs a moment on the clock has to add the holds before it.
  EXPECT_NEAR(shot.timeline.duration, shot.timeline.sample_time.back() + 2, 1e-9);
  // The timeline stands still for the 2 s.
  const auto& ds = shot.timeline.distances;
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t j = 1; j < ds.size(); ++j) {
    // Counts consecutive equal distances and starts again as soon as the drone moves.
    run = ds[j] == ds[j - 1] ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // At a 0.1 s step a window of 2 s covers 20 time points, or 21 when both its ends fall on the
  // grid, which makes 19 or 20 equal pairs.
  EXPECT_GE(longest, 19u);
  EXPECT_LE(longest, 20u);
  // Holds on the closing copy and holds that are not numbers hold nowhere.
  Params loop = shot_params({key(0, 0, 30, "\"hold\": 3"), key(60, 0, 30, "\"hold\": \"nan\""), key(30, 50)});
  loop.vid_closed = true;
  const Shot looped = run_shot(loop);
  // The closing copy has the same 3 s hold as the first point. One entry shows that the hover is
  // not flown twice and that the hold which is not a number was ignored.
  ASSERT_EQ(looped.timeline.hold_at.size(), 1u);
  EXPECT_EQ(looped.timeline.hold_at.begin()->first, 0u);
}

// A two-sample path of `length` metres flown at the 0.5 m/s floor: 4 s per metre... 
// exactly: time = 2 * length / 0.5.
void hand_timeline(double length, VideoPath& path, VideoTimeline& timeline) {
  // Both records are built anew, so nothing is left in them from an earlier use.
  path = VideoPath{};
  path.points.resize(2);
  path.key_positions = {{0, 0, 10}, {length, 0, 10}};
  path.samples = path.key_positions;
  path.segment_start = {0, 1};
  path.cum_dist = {0, length};
  path.length = length;
  timeline = VideoTimeline{};
  // Only the fields that the timing stage needs are filled in by hand. Both sample speeds are
  // zero, so the 0.5 m/s floor alone decides the time: 10 m take 2 * 10 / 0.5 = 40 s.
  timeline.point_speed = {0.3, 0.3};
  timeline.sample_segment = {0, 0};
  timeline.sample_speed = {0, 0};
}

// The step is 0.1 s up to and including 900 s and 0.25 s beyond. The last time is the exact
// duration, added as an extra entry when it does not fall on the grid, so the final gap can be
// shorter than a step.
TEST(VideoTimeline, TimeStepAndLastTime) {
  struct Case {
    double length;
    double step;
    std::size_t count;
  };
  const Case cases[] = {
      {225.0, 0.1, 9001},           // exactly 900 s
      {225.0025, 0.25, 3602},       // 900.01 s: 0, 0.25, ..., 900, then 900.01
      {10.0, 0.1, 401},             // 40 s
      {10.01, 0.1, 402},            // 40.04 s: ..., 40.0, then 40.04
      {5400.0, 0.25, 86401},        // exactly six hours
  };
  for (const Case& c : cases) {
    VideoPath path;
    VideoTimeline timeline;
    hand_timeline(c.length, path, timeline);
    ASSERT_TRUE(build_video_timeline(path, timeline).has_value()) << c.length;
    EXPECT_EQ(timeline.time_step, c.step) << c.length;
    EXPECT_EQ(timeline.duration, 4 * c.length);
    ASSERT_EQ(timeline.times.size(), c.count) << c.length;
    EXPECT_EQ(timeline.times.front(), 0);
    EXPECT_EQ(timeline.times.back(), timeline.duration);
    // Adding the step a hundred times would collect rounding errors, and the exact comparison
    // would then fail.
    EXPECT_EQ(timeline.times[100], 100 * c.step);  // a product, not a running sum
    EXPECT_NEAR(timeline.positions.back().x, c.length, 1e-9);
  }
  VideoPath path;
  VideoTimeline timeline;
  // 4 * 5400.01 is 21600.04 s, just over the six hours that the last row of the table still
  // accepts.
  hand_timeline(5400.01, path, timeline);
  EXPECT_EQ(build_video_timeline(path, timeline).error(), kVideoTooLong);
}

// The flight itself takes well under a minute, so the early check on the distance lets it pass.
// Only the timed shot includes the hover of 25200 s. An infinite hold is accepted by the reader
// and has to be caught at the same place.
TEST(VideoTimeline, SevenHourShotIsRefusedAfterTiming) {
  Params params = shot_params({key(0, 0), key(0, 100, 30, "\"hold\": 25200")});
  EXPECT_EQ(shot_error(params), kVideoTooLong);
  params = shot_params({key(0, 0), key(0, 100, 30, "\"hold\": \"inf\"")});
  EXPECT_EQ(shot_error(params), kVideoTooLong);
}

TEST(VideoSmoothing, Basics) {
  const std::vector<double> two = {1, 5};
  EXPECT_EQ(smooth_series(two, 10), two);
  const std::vector<double> some = {0, 4, 1, 8, 3};
  EXPECT_EQ(smooth_series(some, 0.5), some);
  EXPECT_EQ(smooth_series(some, kNaN), some);  // width 1
  const std::vector<double> constant(50, 0.1);
  // Compared exactly: averaging equal values must not drift by even the last bit, although 0.1 has
  // no exact binary form. The next line asks the same of a radius vastly larger than the 50
  // values.
  EXPECT_EQ(smooth_series(constant, 7.3), constant);
  EXPECT_EQ(smooth_series(constant, 1e12), constant);
  // The ends are pulled only from the inside.
  const std::vector<double> ramp = {0, 0, 0, 0, 0, 10};
  const std::vector<double> out = smooth_series(ramp, 1);
  EXPECT_EQ(out.front(), 0);
  // Beyond the end the last value is repeated. With a window of three the first pass gives (0 + 10
  // + 10) / 3, about 6.67, so the end moves towards the inner values but not all the way.
  EXPECT_GT(out.back(), 0);
  EXPECT_LT(out.back(), 10);
}

// Support of three box passes of width W over a single spike: 3 (W - 1) + 1.
std::size_t spike_support(double radius) {
  // The spike sits in the middle of 400 values, so even the widest window tested, with a support
  // of 157 values, does not touch the ends. The threshold drops rounding residue, and the smallest
  // real value for a width of 53 is about 7e-6.
  std::vector<double> spike(400, 0.0);
  spike[200] = 1.0;
  const std::vector<double> out = smooth_series(spike, radius);
  return static_cast<std::size_t>(std::count_if(out.begin(), out.end(), [](double v) { return std::fabs(v) > 1e-12; }));
}

TEST(VideoSmoothing, WindowWidth) {
  struct Case {
    double radius;
    std::size_t width;
  };
  // The width is 2r + 1 cut to a whole number and raised to the next odd one. A radius of 2.3
  // gives 5.6 and so 5, while 2.5 gives 6 and so 7. The last row is 10.6, which gives 22.2, then
  // 22 and finally 23.
  const Case cases[] = {
      {0.6, 3}, {2.0, 5}, {2.3, 5}, {2.6, 7}, {2.5, 7},
      // The yaw radius at a 0.1 s step is 26.499999999999996 in doubles, not
      // 26.5: 2r + 1 stays under 54, so the window is 53 wide, not 55.
      {(4 * 0.6 + 0.25) / 0.1, 53},
      {(4 * 0.6 + 0.25) / 0.25, 23},
  };
  // Each pass widens the spike by width - 1 values, so a width of 5 must leave 3 * 4 + 1 = 13
  // values that are not zero.
  for (const Case& c : cases) EXPECT_EQ(spike_support(c.radius), 3 * (c.width - 1) + 1) << c.radius;
}

// Works out the three averaging passes the slow and obvious way and compares the results. The
// largest radius gives a window of 81 on 120 values, so most windows reach past an end.
TEST(VideoSmoothing, MatchesDirectWindowMeans) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> value(-50, 50);
  for (const double radius : {0.7, 3.0, 9.4, 40.0}) {
    std::vector<double> x(120);
    for (double& v : x) v = value(rng);
    std::size_t width = static_cast<std::size_t>(2 * radius + 1);
    if (width % 2 == 0) ++width;
    const std::ptrdiff_t half = static_cast<std::ptrdiff_t>(width - 1) / 2;
    std::vector<double> expected = x;
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<double> next(expected.size());
      for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(expected.size()); ++k) {
        // Sums the whole window again for every position. Indexes outside the series are clamped,
        // which repeats the first or last value.
        double sum = 0;
        for (std::ptrdiff_t t = k - half; t <= k + half; ++t)
          sum += expected[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(t, 0, static_cast<std::ptrdiff_t>(expected.size()) - 1))];
        next[static_cast<std::size_t>(k)] = sum / static_cast<double>(width);
      }
      // The next pass has to work on the finished result of this one. Averaging in place would mix
      // old and new values within a pass.
      expected = next;
    }
    const std::vector<double> got = smooth_series(x, radius);
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(got[k], expected[k], 1e-9) << radius << " " << k;
  }
}

// ---------------------------------------------------------------------------
// Look

TEST(VideoLook, AngleModeTurnsTheShortWayThroughNorth) {
  Params params = shot_params({key(0, 0, 30, "\"yaw_mode\": \"angle\", \"yaw\": 350"),
                               key(0, 80, 30, "\"yaw_mode\": \"angle\", \"yaw\": 10")});
  const Shot shot = run_shot(params);
  const VideoLook& look = shot.look;
  // The smoothed heading is unwrapped, so turning from 350 to 10 degrees is stored as 350 to 370
  // and averages sensibly. Only the final yaw is brought back into the range from 0 up to but not
  // including 360.
  EXPECT_NEAR(look.yaw_smooth.front(), 350, 0.5);
  EXPECT_NEAR(look.yaw_smooth.back(), 370, 0.5);
  for (std::size_t j = 0; j < look.yaw.size(); ++j) {
    EXPECT_GE(look.yaw[j], 0);
    EXPECT_LT(look.yaw[j], 360);
    // Rules out the long way round, where the camera would swing through 180 degrees.
    EXPECT_TRUE(look.yaw[j] >= 349.5 || look.yaw[j] <= 10.5) << look.yaw[j];
  }
  EXPECT_NEAR(look.yaw.back(), 10, 0.5);

  // A heading given outside the circle is taken as the same direction inside it, so 370 has to
  // come out as 10 all along.
  Params same = shot_params({key(0, 0, 30, "\"yaw_mode\": \"angle\", \"yaw\": 370"),
                             key(0, 80, 30, "\"yaw_mode\": \"angle\", \"yaw\": 370")});
  const Shot straight = run_shot(same);
  for (const double yaw : straight.look.yaw) EXPECT_NEAR(yaw, 10, 1e-9);
}

// Drives the heading and pitch functions directly on a path with a single key point and no
// samples, which is enough because looking at a POI depends only on the two positions.
TEST(VideoLook, PoiIndexSelection) {
  VideoPath path;
  path.points.resize(1);
  path.points[0].yaw_mode = "poi";
  // x points east and y north, so seen from the origin these POIs lie at the headings 0, 90 and
  // 180. That way the heading tells which one was chosen.
  path.poi_positions = {{0, 100, 0}, {100, 0, 0}, {0, -100, 0}};
  struct Case {
    std::int64_t poi;
    double heading;
  };
  // Negative numbers count from the end, so -1 is the last POI and -3 the first of the three.
  // Anything beyond either end is held at that end. The two extreme integers make sure that adding
  // the count to the number cannot overflow.
  const Case cases[] = {
      {0, 0},  {1, 90}, {2, 180}, {-1, 180}, {7, 180}, {-5, 0},
      {-3, 0}, {-2, 90}, {std::numeric_limits<std::int64_t>::min(), 0},
      {std::numeric_limits<std::int64_t>::max(), 180},
  };
  VideoLookState state;
  for (const Case& c : cases) {
    path.points[0].poi = c.poi;
    EXPECT_NEAR(video_heading(path, state, 0, 0, 0, 0), c.heading, 1e-9) << c.poi;
  }
  // The pitch looks down at the POI; straight above it the distance counts as 0.5 m.
  path.points[0].pitch_mode = "poi";
  path.points[0].poi = 0;
  path.poi_positions = {{0, 0, 0}};
  // The drone is 50 m straight above the POI. With the distance held at 0.5 m the result is
  // -atan(50 / 0.5), about -89.43 degrees, just short of vertical.
  EXPECT_NEAR(video_pitch(path, state, 0, {0, 0, 50}, 0), -std::atan2(50, 0.5) * kRadToDeg, 1e-12);
  EXPECT_NEAR(video_pitch(path, state, 0, {0, 0, 50}, 0), -89.427, 1e-3);
  EXPECT_NEAR(video_pitch(path, state, 0, {40, 0, 40}, 0), -45, 1e-12);
  // Other pitch modes.
  path.points[0].pitch = -22;
  // Only an exact "level" gives 0. Every other text in this list falls through to the pitch of the
  // point itself, which is what happens to "LEVEL", kept as written by the reader.
  for (const auto& [mode, pitch] : {std::pair{"angle", -22.0}, std::pair{"level", 0.0},
                                    std::pair{"LEVEL", -22.0}, std::pair{"", -22.0}}) {
    path.points[0].pitch_mode = mode;
    EXPECT_EQ(video_pitch(path, state, 0, {40, 0, 40}, 0), pitch) << mode;
  }
  // Key point numbers past the end read the last point.
  path.points[0].pitch_mode = "level";
  EXPECT_EQ(video_pitch(path, state, 5, {40, 0, 40}, 0), 0);
}

// Both points want a POI for heading and for pitch, which makes four reasons to warn but must give
// one note. The heading then follows the path and the pitch uses the value of the point.
TEST(VideoLook, MissingPoiFallsBackWithOneNote) {
  Params params = shot_params({key(0, 0, 30, "\"yaw_mode\": \"poi\", \"pitch_mode\": \"poi\", \"pitch\": -20"),
                               key(0, 80, 30, "\"yaw_mode\": \"poi\", \"pitch_mode\": \"poi\", \"pitch\": -20")});
  const Shot shot = run_shot(params);
  const std::string note =
      "A waypoint looks at a POI but no POI is placed - place one (\u2316 POI) or switch the look mode.";
  EXPECT_EQ(std::count(shot.notes.begin(), shot.notes.end(), note), 1);
  for (std::size_t j = 0; j < shot.look.yaw.size(); ++j) {
    // The track runs north, and a rounding error slightly below zero wraps to just under 360, so
    // both sides of north are accepted.
    EXPECT_TRUE(shot.look.yaw[j] < 1e-6 || shot.look.yaw[j] > 360 - 1e-6) << shot.look.yaw[j];  // north
    EXPECT_NEAR(shot.look.pitch_raw[j], -20, 1e-12);
  }
}

TEST(VideoLook, FreeCameraFollowsThePathButKeepsPitchModes) {
  Params params = shot_params({key(0, 0, 30, "\"yaw_mode\": \"angle\", \"yaw\": 90, \"pitch_mode\": \"level\""),
                               key(0, 80, 30, "\"yaw_mode\": \"poi\", \"pitch_mode\": \"level\"")});
  // The free camera replaces the heading mode of each point with the path direction, while the
  // pitch modes still apply, although the note says that the look modes are ignored.
  params.vid_cam = "free";
  const Shot shot = run_shot(params);
  EXPECT_TRUE(contains(shot.notes,
                       "Free camera: the drone flies the track, heading and gimbal stay on the sticks / gimbal "
                       "wheel (set in the waypoint file) - look modes of the points are ignored."));
  // The second point asks for a POI and none is placed, but its heading mode is not used, so the
  // warning about a missing POI must stay away.
  EXPECT_EQ(count_starting(shot.notes, "A waypoint looks at a POI"), 0u);
  for (std::size_t j = 0; j < shot.look.yaw.size(); ++j) {
    EXPECT_NEAR(shot.look.yaw_raw[j], 0, 1e-6);
    EXPECT_EQ(shot.look.pitch_raw[j], 0);
  }
}

TEST(VideoLook, TurnSignAndSideLooks) {
  // A clockwise ring (north, east, south) turns right; its mirror turns left.
  for (const double mirror : {1.0, -1.0}) {
    // The sign flips east and west, which turns the clockwise ring into its mirror image with the
    // same shape and length.
    Params params = shot_params({key(0, 0), key(mirror * 40, 60), key(mirror * 80, 0)});
    params.vid_closed = true;
    std::vector<std::string> notes;
    const auto path = build_video_path(params, *read_video_points(params), {}, notes);
    ASSERT_TRUE(path.has_value());
    const int sign = video_turn_sign(*path);
    EXPECT_EQ(sign, mirror > 0 ? 1 : -1);
    VideoPath p = *path;
    VideoLookState state;
    // Set by hand because video_heading only reads the turning direction from the state; the test
    // gets it from video_turn_sign beforehand.
    state.turn_sign = sign;
    const double s = 20;
    const PathPoint a = point_at_distance(p, s - 1.5);
    const PathPoint b = point_at_distance(p, s + 1.5);
    // The expected direction of travel is taken from the points 1.5 m before and after. The
    // arguments are east first and north second, which gives a compass heading measured clockwise
    // from north.
    const double along = std::atan2(b.point.x - a.point.x, b.point.y - a.point.y) * kRadToDeg;
    p.points[0].yaw_mode = "in";
    // Looking in means turning to the side the loop bends to: 90 degrees to the right of travel on
    // a clockwise ring and 90 to the left on its mirror.
    EXPECT_NEAR(video_heading(p, state, 0, 0, 0, s), along + 90 * sign, 1e-9);
    p.points[0].yaw_mode = "out";
    EXPECT_NEAR(video_heading(p, state, 0, 0, 0, s), along - 90 * sign, 1e-9);
  }
  VideoPath tiny;
  // A path without points encloses nothing, and the answer then defaults to a right turn.
  EXPECT_EQ(video_turn_sign(tiny), 1);
}

// At the end of the path nothing lies ahead to aim at, so the heading has to come from the stretch
// just flown and remain east instead of jumping.
TEST(VideoLook, PathHeadingNearTheEndLooksBack) {
  Params params = shot_params({key(0, 0), key(60, 0)});
  std::vector<std::string> notes;
  const auto path = build_video_path(params, *read_video_points(params), {}, notes);
  VideoLookState state;
  EXPECT_NEAR(video_heading(*path, state, 0, 0, 0, 10), 90, 1e-6);
  // A fresh state keeps the result of the first query from supplying the answer for this one.
  VideoLookState end_state;
  EXPECT_NEAR(video_heading(*path, end_state, 1, 0, 0, path->length), 90, 1e-6);
}

TEST(VideoLook, RateLimit) {
  // Off: unchanged, peak 0.
  const std::vector<double> step = {0, 0, 10, 10, 10};
  // Zero, a negative number and a value that is not a number all switch the limit off. The peak is
  // then reported as 0 too, so it cannot be used to learn the natural rate.
  for (const double off : {0.0, -3.0, kNaN}) {
    const RateLimited r = limit_angle_rate(step, 0.1, off);
    EXPECT_EQ(r.values, step);
    EXPECT_EQ(r.peak, 0);
  }
  EXPECT_EQ(limit_angle_rate(std::vector<double>{5}, 0.1, 10).values, std::vector<double>{5});
  // 10 degrees in one 0.1 s step is 100 deg/s; at 25 deg/s the step takes
  // four steps, centred by the two passes.
  const RateLimited r = limit_angle_rate(std::vector<double>{0, 0, 0, 10, 10, 10, 10}, 0.1, 25);
  EXPECT_DOUBLE_EQ(r.peak, 100);
  // 25 degrees per second over 0.1 s allow 2.5 degrees for each step; the small margin is for
  // rounding only.
  for (std::size_t k = 1; k < r.values.size(); ++k) EXPECT_LE(std::fabs(r.values[k] - r.values[k - 1]), 2.5 + 1e-12);
  EXPECT_EQ(r.values.back(), 10);
  // The end returns to its target when one step reaches it, else stays behind.
  const RateLimited lagging = limit_angle_rate(std::vector<double>{0, 0, 0, 0, 10}, 0.1, 25);
  // The jump comes at the last sample, where a single step of 2.5 degrees is possible and no later
  // sample is left to catch up in.
  EXPECT_EQ(lagging.values.back(), 2.5);
  EXPECT_EQ(lagging.values.front(), 0);
  // Every step here is 2 degrees and stays under the 2.5 allowed, so the series must come back
  // without any change.
  const RateLimited reaching = limit_angle_rate(std::vector<double>{0, 2, 4, 6, 8}, 0.1, 25);
  EXPECT_EQ(reaching.values, (std::vector<double>{0, 2, 4, 6, 8}));
}

// A sharp turn of the heading in a short shot.
Params fast_turn_params() {
  // The heading turns by 170 degrees and the gimbal tilts by 80 within 30 m, which is fast enough
  // for both rate limits to matter.
  return shot_params({key(0, 0, 30, "\"yaw_mode\": \"angle\", \"yaw\": 0, \"pitch_mode\": \"angle\", \"pitch\": 0"),
                      key(0, 30, 30, "\"yaw_mode\": \"angle\", \"yaw\": 170, \"pitch_mode\": \"angle\", \"pitch\": -80")});
}

// Runs the same shot three times: first without limits to measure the rates it needs, then with
// limits 4 percent below those rates, where no note may appear, and finally 6 percent below, where
// both notes must.
TEST(VideoLook, RateWarningsAppearAboveFivePercentOverTheLimit) {
  Params params = fast_turn_params();
  params.vid_max_yaw_rate = 0;
  params.vid_max_pitch_rate = 0;
  const Shot free_run = run_shot(params);
  EXPECT_EQ(free_run.look.yaw_peak, 0);
  EXPECT_EQ(free_run.look.pitch_peak, 0);
  EXPECT_EQ(free_run.look.yaw_limited, free_run.look.yaw_smooth);
  EXPECT_EQ(count_starting(free_run.notes, "Camera yaw"), 0u);
  // The peak is the rate the smoothed heading needs.
  double needed = 0;
  // Repeats the rate calculation by hand from neighbouring smoothed values. Dividing by 0.1 is
  // right because a 30 m shot stays far below the 900 s at which the time step changes.
  for (std::size_t j = 1; j < free_run.look.yaw_smooth.size(); ++j)
    needed = std::max(needed, std::fabs(free_run.look.yaw_smooth[j] - free_run.look.yaw_smooth[j - 1]) / 0.1);
  double tilt = 0;
  for (std::size_t j = 1; j < free_run.look.pitch_smooth.size(); ++j)
    tilt = std::max(tilt, std::fabs(free_run.look.pitch_smooth[j] - free_run.look.pitch_smooth[j - 1]) / 0.1);
  // Makes sure that the shot really turns and tilts, otherwise the limits derived below would be
  // close to zero, where they could act as switched off.
  ASSERT_GT(needed, 5);
  ASSERT_GT(tilt, 5);

  params.vid_max_yaw_rate = needed / 1.04;
  params.vid_max_pitch_rate = tilt / 1.04;
  const Shot quiet = run_shot(params);
  // The peak is the rate the smoothed heading asks for before limiting, so it may be higher than
  // the limit.
  EXPECT_NEAR(quiet.look.yaw_peak, needed, 1e-9);
  EXPECT_EQ(count_starting(quiet.notes, "Camera yaw"), 0u);
  EXPECT_EQ(count_starting(quiet.notes, "Gimbal tilt"), 0u);
  // The 5 percent margin applies to the warning only. The heading is limited as soon as it exceeds
  // the setting, even when no note is written.
  EXPECT_NE(quiet.look.yaw_limited, quiet.look.yaw_smooth);  // still limited

  params.vid_max_yaw_rate = needed / 1.06;
  params.vid_max_pitch_rate = tilt / 1.06;
  const Shot loud = run_shot(params);
  const std::string yaw_note = add_fix_marker(
      "Camera yaw would reach " + format_fixed(needed, 0) + "\u00b0/s - limited to " +
          format_fixed(needed / 1.06, 0) +
          "\u00b0/s, so the shot lags behind the target at fast turns. Slow the flight, add waypoints or "
          "raise the limit.",
      "yaw");
  const std::string tilt_note = add_fix_marker("Gimbal tilt would need " + format_fixed(tilt, 0) +
                                                   "\u00b0/s - limited to " + format_fixed(tilt / 1.06, 0) + "\u00b0/s.",
                                               "tilt");
  const auto yaw_at = std::find(loud.notes.begin(), loud.notes.end(), yaw_note);
  const auto tilt_at = std::find(loud.notes.begin(), loud.notes.end(), tilt_note);
  ASSERT_NE(yaw_at, loud.notes.end());
  ASSERT_NE(tilt_at, loud.notes.end());
  // Both iterators point into the same list, so comparing them checks that the yaw note comes
  // before the tilt note.
  EXPECT_LT(yaw_at, tilt_at);
  for (std::size_t j = 1; j < loud.look.yaw_limited.size(); ++j)
    EXPECT_LE(std::fabs(loud.look.yaw_limited[j] - loud.look.yaw_limited[j - 1]), needed / 1.06 * 0.1 + 1e-9);
  EXPECT_EQ(loud.look.yaw_rate.back(), 0);
  EXPECT_EQ(loud.look.pitch_rate.back(), 0);
}

TEST(VideoLook, PitchHeldInsideTheGimbalRangeWithOneWarning) {
  // The POI lies 180 m above the track and at most about 50 m to the side, so the gimbal would
  // have to look up by more than 70 degrees all the way, far beyond its limit of 35.
  Params params = shot_params({key(0, 0, 20, "\"pitch_mode\": \"poi\""), key(0, 100, 20, "\"pitch_mode\": \"poi\"")},
                              {"{\"lat\": " + num(kLat + north(50)) + ", \"lon\": " + num(kLon + east(5)) +
                               ", \"alt\": 200}"});
  const Shot shot = run_shot(params);
  EXPECT_EQ(*std::max_element(shot.look.pitch.begin(), shot.look.pitch.end()), 35);
  // The range is applied after smoothing and rate limiting. The limited series therefore still
  // holds the steeper angles, and only the final pitch is clamped.
  EXPECT_GT(*std::max_element(shot.look.pitch_limited.begin(), shot.look.pitch_limited.end()), 36);
  EXPECT_EQ(std::count(shot.notes.begin(), shot.notes.end(),
                       "Gimbal pitch would leave its range (-90\u00b0 \u2026 +35\u00b0, Mavic 3 Pro) - clamped. "
                       "Raise the aircraft or move the POI."),
            1);
}

TEST(VideoLook, SmoothingRadiusFollowsTheTimeStep) {
  // Angle modes only: the raw heading needs no unwrapping, so the smoothed
  // series is the smoother applied with the look's radius.
  Params params = shot_params({key(0, 0, 30, "\"yaw_mode\": \"angle\", \"yaw\": 0"),
                               key(0, 40, 30, "\"yaw_mode\": \"angle\", \"yaw\": 90"),
                               key(0, 80, 30, "\"yaw_mode\": \"angle\", \"yaw\": 20")});
  const Shot shot = run_shot(params);
  // The radius is counted in time steps, so the numbers below hold for a step of 0.1 s only.
  ASSERT_EQ(shot.timeline.time_step, 0.1);
  // The radius is (4 * 0.6 + 0.25) / 0.1 for the default smoothing of 0.6. The literal is the
  // double this really gives; 26.5 would widen the window from 53 to 55 values and break the exact
  // comparison.
  EXPECT_EQ(shot.look.yaw_smooth, smooth_series(shot.look.yaw_raw, 26.499999999999996));
  EXPECT_EQ(shot.look.pitch_smooth, smooth_series(shot.look.pitch_raw, 26.499999999999996));
  params.vid_yaw_smooth = 0;
  const Shot sharp = run_shot(params);
  // With the smoothing set to 0 a small share remains: 0.25 / 0.1 = 2.5 steps.
  EXPECT_EQ(sharp.look.yaw_smooth, smooth_series(sharp.look.yaw_raw, 2.5));
}

// ---------------------------------------------------------------------------
// Keyframes

struct KeyFixture {
  VideoPath path;
  VideoTimeline timeline;
  VideoLook look;
};

// A timeline of the given duration with hovers at the given (start,
// seconds); the drone moves along x at `speed` m/s of timeline time.
KeyFixture key_fixture(double duration, const std::vector<std::pair<double, double>>& windows = {},
                       double speed = 1.0) {
  KeyFixture f;
  // Keyframes are converted back to latitude and longitude, so the path needs a valid origin
  // although it has no samples here.
  f.path.lat0 = kLat;
  f.path.lon0 = kLon;
  f.path.cos_lat0 = std::cos(kLat * kDegToRad);
  VideoTimeline& t = f.timeline;
  t.duration = duration;
  t.time_step = duration <= 900 ? 0.1 : 0.25;
  // Builds the same kind of time grid as the real timeline. For 8.25 s this gives the steps up to
  // 8.2, and the exact duration is added afterwards.
  const auto last = static_cast<std::size_t>(std::floor(duration / t.time_step));
  for (std::size_t j = 0; j <= last; ++j) t.times.push_back(std::min(static_cast<double>(j) * t.time_step, duration));
  if (duration > t.times.back()) t.times.push_back(duration);
  for (const double time : t.times) t.positions.push_back({speed * time, 0, 30});
  t.sample_time.assign(windows.size() + 1, 0.0);
  double before = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // Sample times must leave out earlier hovers. For windows at 4 s lasting 3 s and at 9 s, the
    // second entry is 9 - 3 = 6, and the code under test adds the 3 s back to find the start.
    t.sample_time[i + 1] = windows[i].first - before;
    t.hold_at[i + 1] = windows[i].second;
    before += windows[i].second;
  }
  f.look.yaw.assign(t.times.size(), 90.0);
  f.look.pitch.assign(t.times.size(), -15.0);
  return f;
}

// Runs only the keyframe stage on a fixture. Apart from the interval and the top speed all
// settings keep their defaults.
std::expected<VideoKeyframes, std::string> keyframes_of(const KeyFixture& f, double key_dt,
                                                        std::vector<std::string>& notes,
                                                        double max_speed = 15) {
  Params params;
  params.vid_key_dt = key_dt;
  params.max_speed = max_speed;
  return build_video_keyframes(params, f.path, f.timeline, f.look, notes);
}

// Key times lie on a regular grid and always include the start. Hovers add their own start times,
// and grid times too close to a hover or to the end give way to it.
TEST(VideoKeyframes, KeyTimes) {
  struct Case {
    double duration;
    double key_dt;
    std::vector<std::pair<double, double>> windows;
    std::vector<double> times;
    std::vector<double> holds;  // per key time
  };
  // Less than 0.35 s is too close: at 8.25 s the grid time 8 is dropped in favour of the end. A
  // hover from 4 to 7 s removes 6, and one that starts at 4.2 s removes 4. Intervals below 0.5 s,
  // such as 0.2, count as 0.5.
  const Case cases[] = {
      {10, 2, {}, {0, 2, 4, 6, 8, 10}, {}},
      {10.2, 2, {}, {0, 2, 4, 6, 8, 10.2}, {}},
      {8.25, 2, {}, {0, 2, 4, 6, 8.25}, {}},
      {8.33, 2, {}, {0, 2, 4, 6, 8.33}, {}},
      {2, 0.2, {}, {0, 0.5, 1, 1.5, 2}, {}},
      {2, kNaN, {}, {0, 0.5, 1, 1.5, 2}, {}},
      {14, 2, {{4.0, 3}}, {0, 2, 4, 8, 10, 12, 14}, {0, 0, 3, 0, 0, 0, 0}},
      {10, 2, {{4.2, 1}}, {0, 2, 4.2, 6, 8, 10}, {0, 0, 1, 0, 0, 0}},
      // a hover at the last key point lasts to the end, which is dropped
      {8.33, 2, {{8.0, 0.33}}, {0, 2, 4, 6, 8}, {0, 0, 0, 0, 0.33}},
      // a hover on the first key point starts with the shot
      {6, 2, {{0.0, 1.5}}, {0, 2, 4, 6}, {1.5, 0, 0, 0}},
      {0.36, 2, {}, {0, 0.36}, {}},
  };
  for (const Case& c : cases) {
    const KeyFixture f = key_fixture(c.duration, c.windows);
    std::vector<std::string> notes;
    const auto keyframes = keyframes_of(f, c.key_dt, notes);
    ASSERT_TRUE(keyframes.has_value()) << c.duration;
    EXPECT_EQ(keyframes->key_times, c.times) << c.duration << " dt " << c.key_dt;
    ASSERT_EQ(keyframes->waypoints.size(), c.times.size());
    // Rows without expected holds skip this loop and check only the times.
    for (std::size_t i = 0; i < c.holds.size(); ++i) EXPECT_EQ(keyframes->waypoints[i].hold, c.holds[i]) << i;
    EXPECT_TRUE(notes.empty()) << c.duration;
  }
}

// The hover lasts from 4 to 7 s. Grid times inside it or up to 0.35 s after it would fly the drone
// off too early, so 7.2 is dropped and 7.8 is the next one kept. On the other side 3.6 stays, as
// it is 0.4 s ahead.
TEST(VideoKeyframes, NothingWithinAHover) {
  const KeyFixture f = key_fixture(20, {{4.0, 3}});
  std::vector<std::string> notes;
  const auto keyframes = keyframes_of(f, 0.6, notes);
  ASSERT_TRUE(keyframes.has_value());
  for (const double t : keyframes->key_times) EXPECT_FALSE(t > 4.0 && t <= 7.35) << t;
  EXPECT_NE(std::find(keyframes->key_times.begin(), keyframes->key_times.end(), 7.8), keyframes->key_times.end());
  EXPECT_NE(std::find(keyframes->key_times.begin(), keyframes->key_times.end(), 4.0), keyframes->key_times.end());
  EXPECT_NE(std::find(keyframes->key_times.begin(), keyframes->key_times.end(), 3.6), keyframes->key_times.end());
}

// The first keyframe at 0 can never be removed, so a hover at 0.2 s has no room of its own. It
// disappears completely instead of moving to a neighbour, and the note tells the user about it.
TEST(VideoKeyframes, HoverTooCloseToTheStartIsDroppedWithANote) {
  const KeyFixture f = key_fixture(10, {{0.2, 1.0}});
  std::vector<std::string> notes;
  const auto keyframes = keyframes_of(f, 2, notes);
  ASSERT_TRUE(keyframes.has_value());
  EXPECT_EQ(keyframes->key_times, (std::vector<double>{0, 2, 4, 6, 8, 10}));
  for (const Waypoint& wp : keyframes->waypoints) EXPECT_EQ(wp.hold, 0);
  EXPECT_EQ(notes, std::vector<std::string>{"The 1.0 s hover at 0.20 s was dropped - it starts within 0.35 s of "
                                            "the keyframe before it. Move that waypoint further along the path."});
}

// A shot needs two keyframes with enough time between them. 0.3504 s is still refused while 0.36 s
// gives two keyframes in the table above, so the cut lies between these durations.
TEST(VideoKeyframes, TooShortShot) {
  for (const double duration : {0.35, 0.3504, 0.1}) {
    const KeyFixture f = key_fixture(duration);
    std::vector<std::string> notes;
    const auto keyframes = keyframes_of(f, 2, notes);
    ASSERT_FALSE(keyframes.has_value()) << duration;
    EXPECT_EQ(keyframes.error(), kVideoTooShort);
  }
}

TEST(VideoKeyframes, WaypointFields) {
  // 10 m in 4 s with a 1 s hover at the start: 10 / 3 m/s.
  const KeyFixture f = key_fixture(4, {{0.0, 1.0}}, 2.5);
  std::vector<std::string> notes;
  const auto keyframes = keyframes_of(f, 4, notes);
  ASSERT_TRUE(keyframes.has_value());
  ASSERT_EQ(keyframes->waypoints.size(), 2u);
  const Waypoint& first = keyframes->waypoints[0];
  const Waypoint& last = keyframes->waypoints[1];
  // The hover is taken out of the travel time of its leg: 10 m in 4 - 1 = 3 s.
  EXPECT_DOUBLE_EQ(*first.speed, 10.0 / 3);
  // No leg starts at the last waypoint, so it repeats the speed of the leg that leads to it.
  EXPECT_EQ(*last.speed, *first.speed);
  EXPECT_EQ(first.hold, 1);
  EXPECT_EQ(last.x, 10);
  EXPECT_EQ(last.time, 4);
  EXPECT_EQ(first.heading, 90);
  EXPECT_EQ(first.pitch, -15);
  const LatLon ll = to_lat_lon(f.path.origin(), 10, 0);
  EXPECT_EQ(last.lat, ll.lat);
  EXPECT_EQ(last.lon, ll.lon);
  for (const Waypoint& wp : keyframes->waypoints) {
    EXPECT_TRUE(wp.keyframe);
    EXPECT_EQ(wp.turn_damping, 0.0);
    EXPECT_EQ(wp.turn_mode, TurnMode::ToPointAndStopWithContinuityCurvature);
    EXPECT_FALSE(wp.photo);
    EXPECT_FALSE(wp.trigger_distance.has_value());
  }
  EXPECT_EQ(keyframes->stop_indices, (std::vector<std::size_t>{0, 1}));

  // Turn modes: stop at the ends and at hovers, pass elsewhere.
  const KeyFixture g = key_fixture(12, {{4.0, 1.0}}, 3);
  const auto more = keyframes_of(g, 2, notes);
  ASSERT_TRUE(more.has_value());
  ASSERT_EQ(more->key_times, (std::vector<double>{0, 2, 4, 6, 8, 10, 12}));
  // The hover at 4 s falls on keyframe 2, and the first and last keyframes count as stops without
  // a hover.
  const std::vector<std::size_t> stops = {0, 2, 6};
  EXPECT_EQ(more->stop_indices, stops);
  for (std::size_t i = 0; i < more->waypoints.size(); ++i) {
    const bool stop = std::find(stops.begin(), stops.end(), i) != stops.end();
    EXPECT_EQ(more->waypoints[i].turn_mode, stop ? TurnMode::ToPointAndStopWithContinuityCurvature
                                                 : TurnMode::ToPointAndPassWithContinuityCurvature)
        << i;
  }
  // 6 m between keyframes, 1 s of it hovering at keyframe 2.
  EXPECT_DOUBLE_EQ(*more->waypoints[1].speed, 3.0);
  // The leg from 4 to 6 s loses 1 s to the hover, which leaves 6 m in 1 s. The fixture keeps
  // moving during the hover, so the distance is not reduced.
  EXPECT_DOUBLE_EQ(*more->waypoints[2].speed, 6.0);
  EXPECT_DOUBLE_EQ(*more->waypoints[3].speed, 3.0);
}

// The order of two limits matters here. Once speeds are raised to 1 m/s no leg would look slow any
// more, so the count has to be taken before that.
TEST(VideoKeyframes, SlowSegmentsAreCountedBeforeTheOneMetreFloor) {
  // 0.2 m in 2 s: 0.1 m/s, raised to 0.5 for the count, then to 1 m/s.
  const KeyFixture f = key_fixture(8, {}, 0.1);
  std::vector<std::string> notes;
  const auto keyframes = keyframes_of(f, 2, notes);
  ASSERT_TRUE(keyframes.has_value());
  ASSERT_EQ(keyframes->waypoints.size(), 5u);
  EXPECT_EQ(keyframes->slow_segments, 2u);  // segments 1 and 2; 0 and 3 touch a stop
  for (const Waypoint& wp : keyframes->waypoints) EXPECT_EQ(*wp.speed, 1.0);
  // Fast legs are capped at max_speed.
  const KeyFixture fast = key_fixture(8, {}, 30);
  // 30 m/s are asked for and 12 allowed, so each waypoint gets exactly the cap, including the last
  // one that repeats its neighbour.
  const auto capped = keyframes_of(fast, 2, notes, 12);
  for (const Waypoint& wp : capped->waypoints) EXPECT_EQ(*wp.speed, 12.0);
}

TEST(VideoKeyframes, StopsAndSlowSegmentHelpers) {
  const auto make = [](std::vector<std::optional<double>> speeds, std::vector<double> holds) {
    std::vector<Waypoint> wps(speeds.size());
    for (std::size_t i = 0; i < wps.size(); ++i) {
      wps[i].speed = speeds[i];
      wps[i].hold = holds[i];
    }
    return wps;
  };
  // Waypoint i carries the speed of segment i, which leads to waypoint i + 1. The missing speed in
  // the middle is there to show how such a leg is counted.
  const auto wps = make({1, 0.5, std::nullopt, 0.99, 1, 1}, {0, 0, 0, 0, 0, 0});
  const auto stops = stop_waypoint_indices(wps, 0, wps.size());
  EXPECT_EQ(stops, (std::vector<std::size_t>{0, 5}));
  // Segments 1, 2 and 3 count as slow: 0.5 and 0.99 lie below 1 m/s and a missing speed counts as
  // slow too, while exactly 1 does not.
  EXPECT_EQ(count_slow_segments(wps, stops, 0, 5), 3u);
  EXPECT_EQ(count_slow_segments(wps, stops, 2, 4), 2u);
  // The ends are those of the whole list and not of the range asked for. Indexes 2 to 4 therefore
  // hold no stop, while the range in the next check includes the true last waypoint 5.
  EXPECT_EQ(stop_waypoint_indices(wps, 2, 5), std::vector<std::size_t>{});
  EXPECT_EQ(stop_waypoint_indices(wps, 3, 6), std::vector<std::size_t>{5});

  const auto held = make({0.5, 0.5, 0.5, 0.5, 0.5}, {0, 0, 1, 0, 0});
  const auto held_stops = stop_waypoint_indices(held, 0, held.size());
  EXPECT_EQ(held_stops, (std::vector<std::size_t>{0, 2, 4}));
  // With stops at 0, 2 and 4 each of the four segments touches one, so none is counted although
  // all of them fly at 0.5 m/s.
  EXPECT_EQ(count_slow_segments(held, held_stops, 0, 4), 0u);
}

// Both ends count, so 398 s at an interval of 2 s give 199 + 1 = 200 keyframes and no note. One
// more interval gives 201 and the note.
TEST(VideoKeyframes, CountNoteAboveTwoHundred) {
  std::vector<std::string> notes;
  const KeyFixture at_limit = key_fixture(199 * 2.0);
  ASSERT_EQ(keyframes_of(at_limit, 2, notes)->waypoints.size(), 200u);
  EXPECT_TRUE(notes.empty());
  const KeyFixture over = key_fixture(200 * 2.0);
  ASSERT_EQ(keyframes_of(over, 2, notes)->waypoints.size(), 201u);
  EXPECT_EQ(notes, std::vector<std::string>{
                       "201 keyframes - DJI Fly may be slow with so many waypoints; raise the keyframe interval."});
}

// ---------------------------------------------------------------------------
// Missions

std::vector<Waypoint> timed_waypoints(const std::vector<double>& times) {
  std::vector<Waypoint> wps(times.size());
  for (std::size_t i = 0; i < wps.size(); ++i) {
    // Steps of 3 m east and 4 m north make every leg exactly 5 m long, which keeps the expected
    // distances whole.
    wps[i].x = static_cast<double>(i) * 3;
    wps[i].y = static_cast<double>(i) * 4;
    wps[i].time = times[i];
    wps[i].speed = 2.0;
  }
  return wps;
}

// At one waypoint a second, the lists used for the cap tests end long before the battery budget of
// 1275 s, so only the waypoint cap splits them.
std::vector<double> every_second(std::size_t count) {
  std::vector<double> times(count);
  for (std::size_t i = 0; i < count; ++i) times[i] = static_cast<double>(i);
  return times;
}

std::vector<std::size_t> sizes(const std::vector<Mission>& missions) {
  std::vector<std::size_t> out;
  for (const Mission& m : missions) out.push_back(m.waypoints.size());
  return out;
}

// Neighbouring missions share a waypoint, so the sizes add up to the count plus one for each
// split: 150 waypoints become 99 + 52 = 151.
TEST(VideoMissions, WaypointCap) {
  struct Case {
    std::int64_t max_waypoints;
    std::size_t count;
    std::vector<std::size_t> sizes;
  };
  // The setting is held between 2 and 99. Therefore 200 behaves like 99, and 1 or -7 like 2, where
  // every mission flies a single leg.
  const Case cases[] = {
      {99, 150, {99, 52}}, {200, 150, {99, 52}}, {100, 150, {99, 52}}, {1, 5, {2, 2, 2, 2}},
      {-7, 3, {2, 2}},     {2, 2, {2}},          {5, 12, {5, 5, 4}},    {99, 99, {99}},
  };
  for (const Case& c : cases) {
    Params params;
    params.max_waypoints = c.max_waypoints;
    std::vector<std::string> notes;
    const auto missions = split_video_missions(params, timed_waypoints(every_second(c.count)), 100, notes);
    EXPECT_EQ(sizes(missions), c.sizes) << c.max_waypoints << " " << c.count;
  }
  Params params;
  params.max_waypoints = 99;
  std::vector<std::string> notes;
  const auto missions = split_video_missions(params, timed_waypoints(every_second(150)), 149, notes);
  // The second mission begins with waypoint 98, which is also the last one of the first mission,
  // so no leg is lost between the two flights.
  EXPECT_EQ(missions[1].waypoints.front().x, 98 * 3);
  EXPECT_EQ(missions[1].waypoints.front().time, missions[0].waypoints.back().time);
  EXPECT_EQ(notes, std::vector<std::string>{"The shot is 2.5 min long - split into 2 missions (new battery each); "
                                            "every mission starts where the previous one ended, so fly them in order."});
}

// A mission may last exactly the budget: 1275 s fit and 1275.1 s do not. When a waypoint would go
// over, the mission ends at the one before, and that waypoint also starts the next mission.
TEST(VideoMissions, BatteryBudget) {
  Params params;  // 22 minutes: 22 * 60 - 45 = 1275 s
  std::vector<std::string> notes;
  EXPECT_EQ(sizes(split_video_missions(params, timed_waypoints({0, 1000, 1275}), 1275, notes)),
            (std::vector<std::size_t>{3}));
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(sizes(split_video_missions(params, timed_waypoints({0, 1000, 1275.1}), 1275.1, notes)),
            (std::vector<std::size_t>{2, 2}));
  // The budget counts from the mission's own first waypoint.
  EXPECT_EQ(sizes(split_video_missions(params, timed_waypoints({0, 1000, 1300, 2000, 2275}), 2275, notes)),
            (std::vector<std::size_t>{2, 4}));
  // From 1000 to 2575 s is too long, so the mission stops at 2000 s and a third one flies the last
  // leg.
  EXPECT_EQ(sizes(split_video_missions(params, timed_waypoints({0, 1000, 1300, 2000, 2575}), 2575, notes)),
            (std::vector<std::size_t>{2, 3, 2}));
  // A mission never holds one waypoint: with no budget every mission flies one leg.
  params.battery_minutes = 0;
  // 0 * 60 - 45 is negative, so no leg fits. The minimum of two waypoints still lets every mission
  // move on by one leg, which also makes sure that the splitting ends.
  EXPECT_EQ(sizes(split_video_missions(params, timed_waypoints(every_second(4)), 3, notes)),
            (std::vector<std::size_t>{2, 2, 2}));
  params.battery_minutes = 22;
  // A single leg of 5000 s is far over the budget but cannot be divided, so it is kept as a
  // mission of its own.
  EXPECT_EQ(sizes(split_video_missions(params, timed_waypoints({0, 5000, 5001}), 5001, notes)),
            (std::vector<std::size_t>{2, 2}));
}

TEST(VideoMissions, TimesDistancesAndLineStarts) {
  Params params;
  params.max_waypoints = 3;
  std::vector<std::string> notes;
  const auto missions = split_video_missions(params, timed_waypoints({0, 2, 4.5, 7}), 7, notes);
  ASSERT_EQ(sizes(missions), (std::vector<std::size_t>{3, 2}));
  // Every mission gets 20 s on top of its flight time: 4.5 + 20 here, and 7 - 4.5 + 20 = 22.5 for
  // the second.
  EXPECT_EQ(missions[0].time_s, 24.5);
  EXPECT_EQ(missions[1].time_s, 22.5);
  EXPECT_EQ(missions[0].distance_m, 10);  // two legs of 5 m
  EXPECT_EQ(missions[1].distance_m, 5);
  for (const Mission& m : missions) {
    EXPECT_TRUE(m.poses.empty());
    EXPECT_FALSE(m.trace.has_value());
    // Each mission marks its own first waypoint, including the shared one, which was not marked as
    // the last waypoint of the mission before.
    for (std::size_t i = 0; i < m.waypoints.size(); ++i) EXPECT_EQ(m.waypoints[i].first_of_line, i == 0);
  }
  EXPECT_EQ(notes, std::vector<std::string>{"The shot is 0.1 min long - split into 2 missions (new battery each); "
                                            "every mission starts where the previous one ended, so fly them in order."});
}

// ---------------------------------------------------------------------------
// Whole shots: properties over seeded random shots

Params random_shot(std::mt19937_64& rng) {
  // Everything random comes from the generator passed in, so one seed produces a whole series of
  // different shots.
  std::uniform_real_distribution<double> unit(0, 1);
  const auto pick = [&](std::initializer_list<const char*> options) {
    return *(options.begin() + static_cast<std::ptrdiff_t>(rng() % options.size()));
  };
  const int count = 2 + static_cast<int>(rng() % 6);
  std::vector<std::string> points;
  double e = 0;
  double n = 0;
  for (int i = 0; i < count; ++i) {
    // Each point lies up to 60 m away from the one before it along each axis. This keeps the legs
    // short enough for the planner while the shot as a whole can wander.
    e += -60 + 120 * unit(rng);
    n += -60 + 120 * unit(rng);
    // The ranges reach past the allowed ones: headings from -400 to 400, pitches down to -100 and
    // POI numbers from -4 to 4 with at most two POIs placed. The clamping and fallback rules are
    // exercised this way.
    std::string extra = std::string("\"yaw_mode\": \"") + pick({"path", "in", "out", "poi", "angle", ""}) +
                        "\", \"pitch_mode\": \"" + pick({"angle", "path", "level", "poi"}) +
                        "\", \"yaw\": " + num(-400 + 800 * unit(rng)) + ", \"pitch\": " + num(-100 + 140 * unit(rng)) +
                        ", \"poi\": " + num(-4 + 8 * unit(rng));
    // A speed between -2 and 14 can be negative, which the planner raises to its minimum. Points
    // without this entry use the speed of the shot.
    if (unit(rng) < 0.4) extra += ", \"speed\": " + num(-2 + 16 * unit(rng));
    if (unit(rng) < 0.25) extra += ", \"hold\": " + num(4 * unit(rng));
    points.push_back(key(e, n, -10 + 140 * unit(rng), extra));
  }
  std::vector<std::string> pois;
  const int poi_count = static_cast<int>(rng() % 3);
  for (int i = 0; i < poi_count; ++i)
    pois.push_back("{\"lat\": " + num(kLat + north(-100 + 200 * unit(rng))) + ", \"lon\": " +
                   num(kLon + east(-100 + 200 * unit(rng))) + ", \"alt\": " + num(60 * unit(rng)) + "}");
  Params params = shot_params(points, pois);
  params.vid_closed = unit(rng) < 0.3;
  params.vid_tension = -0.2 + 1.4 * unit(rng);
  // Can be as low as 0.2, below the minimum speeds of the planner, so the minimum and the maximum
  // may contradict each other in a shot.
  params.max_speed = 0.2 + 16 * unit(rng);
  params.vid_speed = 0.5 + 10 * unit(rng);
  params.vid_ease = unit(rng);
  params.vid_accel = 0.1 + 2 * unit(rng);
  params.vid_key_dt = 0.3 + 4 * unit(rng);
  params.max_waypoints = 2 + static_cast<std::int64_t>(rng() % 40);
  params.battery_minutes = 0.5 + 3 * unit(rng);
  params.vid_max_yaw_rate = unit(rng) < 0.2 ? 0 : 5 + 40 * unit(rng);
  params.vid_cam = unit(rng) < 0.15 ? "free" : "planned";
  params.drone = pick({"m3p", "m4p", "mini4p"});
  return params;
}

// Checks rules that must hold for any settings, with no expected numbers: the path meets its key
// points, time moves forward, speeds and angles stay in range, and the missions cover all the
// waypoints.
TEST(VideoShots, RandomShotsKeepTheirInvariants) {
  std::mt19937_64 rng(20261214);
  int planned = 0;
  for (int round = 0; round < 40; ++round) {
    const Params params = random_shot(rng);
    Shot shot;
    const auto result = run_shot_into(params, shot);
    if (!result) {
      // Random points may happen to lie too close together or give too short a shot. Any other
      // error would mean that valid input was refused.
      EXPECT_TRUE(result.error() == kVideoTooClose || result.error() == kVideoTooShort) << result.error();
      continue;
    }
    ++planned;
    const VideoPath& path = shot.path;
    const VideoTimeline& tl = shot.timeline;
    // The path passes through every key point.
    for (std::size_t i = 0; i + 1 < path.segment_start.size(); ++i) {
      const LocalPoint& k = path.key_positions[i];
      const LocalPoint& s = path.samples[path.segment_start[i]];
      // Exact comparison, because a segment has to begin on its key point and not merely near it.
      // The last key point begins no segment and is checked separately below.
      EXPECT_EQ(s.x, k.x);
      EXPECT_EQ(s.y, k.y);
      EXPECT_EQ(s.z, k.z);
    }
    const LocalPoint& end = path.key_positions.back();
    EXPECT_EQ(path.samples.back().x, end.x);
    EXPECT_EQ(path.samples.back().z, end.z);
    for (std::size_t i = 0; i + 1 < path.segment_start.size(); ++i)
      EXPECT_GE(path.segment_start[i + 1] - path.segment_start[i], 6u);
    // Timeline times strictly increase and end at the duration.
    for (std::size_t j = 1; j < tl.times.size(); ++j) ASSERT_GT(tl.times[j], tl.times[j - 1]) << round;
    EXPECT_EQ(tl.times.back(), tl.duration);
    // No sample is faster than the fastest key point; the duration respects the early bound.
    const double fastest = *std::max_element(tl.point_speed.begin(), tl.point_speed.end());
    for (const double v : tl.sample_speed) EXPECT_LE(v, fastest);
    double chords = 0;
    for (std::size_t i = 0; i + 1 < path.key_positions.size(); ++i) {
      const LocalPoint& a = path.key_positions[i];
      const LocalPoint& b = path.key_positions[i + 1];
      chords += std::hypot(b.x - a.x, b.y - a.y, b.z - a.z);
    }
    // Flying the straight chords at the highest speed is the shortest time possible. The early
    // refusal of far too long shots relies on this bound, and the tiny factor allows for rounding.
    EXPECT_GE(tl.duration, chords / fastest * (1 - 1e-12));
    // Final looks.
    const DroneSpec& drone = find_drone(params.drone);
    for (std::size_t j = 0; j < shot.look.yaw.size(); ++j) {
      ASSERT_GE(shot.look.yaw[j], 0);
      ASSERT_LT(shot.look.yaw[j], 360);
      ASSERT_GE(shot.look.pitch[j], drone.pitch_min);
      ASSERT_LE(shot.look.pitch[j], drone.pitch_max);
    }
    // Keyframes.
    const double top = std::max(params.max_speed, 1.0);
    const auto& wps = shot.keyframes.waypoints;
    for (std::size_t i = 0; i < wps.size(); ++i) {
      EXPECT_GE(wps[i].heading, 0);
      EXPECT_LT(wps[i].heading, 360);
      ASSERT_TRUE(wps[i].speed.has_value());
      EXPECT_GE(*wps[i].speed, 1);
      EXPECT_LE(*wps[i].speed, top);
      if (i > 0) {
        EXPECT_GT(wps[i].time, wps[i - 1].time);
      }
    }
    // Missions share their boundary waypoint and each holds at least two.
    std::size_t total = 0;
    for (std::size_t m = 0; m < shot.missions.size(); ++m) {
      const auto& mw = shot.missions[m].waypoints;
      EXPECT_GE(mw.size(), 2u);
      // Repeats the limits of the waypoint cap test, so the check would also hold for settings
      // outside them.
      EXPECT_LE(static_cast<std::int64_t>(mw.size()), std::clamp<std::int64_t>(params.max_waypoints, 2, 99));
      total += mw.size();
      if (m > 0) {
        const Waypoint& a = shot.missions[m - 1].waypoints.back();
        EXPECT_EQ(mw.front().x, a.x);
        EXPECT_EQ(mw.front().time, a.time);
        EXPECT_EQ(mw.front().heading, a.heading);
      }
    }
    // Each split counts its shared waypoint twice. Taking away one for every mission after the
    // first must give back the number of keyframes, so none is lost or added.
    EXPECT_EQ(total, wps.size() + shot.missions.size() - 1);
  }
  // Refused shots skip all the checks above, so without this minimum the test could pass while
  // testing almost nothing.
  EXPECT_GE(planned, 30);
}

// Each stage has to clear or overwrite what an earlier shot left in its record. One Shot is used
// for all the rounds, and its results must equal those of a new one, even after a round that
// failed half way.
TEST(VideoShots, RerunsIntoUsedRecordsMatchFreshRuns) {
  std::mt19937_64 rng(99);
  Shot reused;
  for (int round = 0; round < 8; ++round) {
    const Params params = random_shot(rng);
    const auto first = run_shot_into(params, reused);
    Shot fresh;
    const auto second = run_shot_into(params, fresh);
    ASSERT_EQ(first.has_value(), second.has_value());
    // Both runs were refused, so there is nothing to compare. The reused record now holds a mix of
    // old and new data, which the next successful round has to replace completely.
    if (!first) continue;
    EXPECT_EQ(reused.notes, fresh.notes);
    EXPECT_EQ(reused.path.cum_dist, fresh.path.cum_dist);
    EXPECT_EQ(reused.timeline.sample_speed, fresh.timeline.sample_speed);
    EXPECT_EQ(reused.timeline.times, fresh.timeline.times);
    EXPECT_EQ(reused.timeline.distances, fresh.timeline.distances);
    EXPECT_EQ(reused.timeline.hold_at, fresh.timeline.hold_at);
    EXPECT_EQ(reused.look.yaw, fresh.look.yaw);
    EXPECT_EQ(reused.look.pitch, fresh.look.pitch);
    EXPECT_EQ(reused.keyframes.key_times, fresh.keyframes.key_times);
  }
}

}  // namespace
