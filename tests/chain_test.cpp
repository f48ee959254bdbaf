/*
 * Checks chain planning from the smallest step upward: the transfer between two waypoints, the
 * packing of pieces into flights, the building of flights from sub-plans, and then the planner
 * that names, plans and leaves out items. The lower layers get hand-made points around a launch
 * site at 47.0, 8.0, so the expected lengths and times can be worked out on paper. The planner is
 * first driven with a replaced planning step that records its parameters, then through JSON
 * requests and the command-line program. Each group of tests relies on the results the groups
 * before it pin down, so a failure is best read from the top down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json.h"
#include "plan.h"
#include "plan_assembly.h"
#include "planner.h"
#include "sim.h"
#include "support/support.h"
#include "util.h"

namespace {

// Uses EXPECT because the ASSERT macros need a function returning void. Bad text is therefore
// reported with its content and the test goes on with an empty value.
JsonValue parse(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : JsonValue{};
}

// Sets the local position and pitch and leaves latitude and longitude at their defaults. Tests
// that need geographic coordinates fill them in afterwards, as sub_plan does.
Waypoint at(double x, double y, double z, double pitch = -90.0) {
  Waypoint w;
  w.x = x;
  w.y = y;
  w.z = z;
  w.pitch = pitch;
  return w;
}

// The budget of 1e9 s and the limit of 1000 waypoints are so large that neither affects a test
// unless it sets its own. The origin equals kSite, so local (0, 0) is the launch site.
ChainLimits limits(double safe_height) {
  ChainLimits l;
  l.origin = make_local_origin(47.0, 8.0);
  l.transit_speed = 10.0;
  l.accel = 2.0;
  l.safe_height = safe_height;
  l.budget_s = 1e9;
  l.max_waypoints = 1000;
  return l;
}

// ---------------------------------------------------------------------------
// Transfers: 10 m/s at 2 m/s^2, so a straight leg of d >= 50 m takes d/10 + 5 s.

TEST(ChainTransfer, ClimbsToTheSafeHeightAndDescendsOverTheNextStart) {
  // The transfer flies at the highest of the two end heights and the safe height, and an end that
  // is already there gets no waypoint. The expected time is length / 10, plus 5 s for speeding up
  // and braking, plus 2 s for each leg. Climb and descent from 20 m to 50 m gives 30 + 100 + 30 =
  // 160 m over three legs, so 16 + 5 + 6 = 27 s.
  struct Case {
    const char* what;
    double hp, hq, hs;
    std::vector<double> heights;  // of the transfer waypoints
    double length, time;
  };
  // The second case has ends 0.2 m apart in height, too little for a waypoint of its own, so the
  // transfer is one slanted leg whose length is the hypotenuse. In the last case the next start at
  // 80 m is above the safe height of 50 m, so the climb goes to 80 m and no descent follows.
  const Case cases[] = {
      {"descent only", 60, 40, 30, {60}, 120, 120 / 10.0 + 5 + 4},
      {"within 0.5 m", 60, 59.8, 30, {}, std::hypot(100.0, 0.2), std::hypot(100.0, 0.2) / 10 + 5 + 2},
      {"climb and descent", 20, 20, 50, {50, 50}, 160, 160 / 10.0 + 5 + 6},
      {"climb only", 20, 80, 50, {80}, 160, 160 / 10.0 + 5 + 4},
  };
  for (const Case& c : cases) {
    const ChainLimits l = limits(c.hs);
    // The two ends have different pitches, -90 by default and -45 here, so the pitch check below
    // shows that the transfer takes over the gimbal angle of the next start. The next start lies
    // due east, hence the heading of 90.
    const ChainTransfer t = chain_transfer(at(0, 0, c.hp), at(100, 0, c.hq, -45.0), l);
    ASSERT_EQ(t.waypoints.size(), c.heights.size()) << c.what;
    EXPECT_NEAR(t.length_m, c.length, 1e-9) << c.what;
    EXPECT_NEAR(t.time_s, c.time, 1e-9) << c.what;
    for (std::size_t k = 0; k < t.waypoints.size(); ++k) {
      const Waypoint& w = t.waypoints[k];
      EXPECT_EQ(w.z, c.heights[k]) << c.what;
      EXPECT_DOUBLE_EQ(w.heading, 90.0);
      EXPECT_EQ(w.pitch, -45.0);
      EXPECT_EQ(w.speed, 10.0);
      EXPECT_EQ(w.turn_mode, TurnMode::ToPointAndStopWithDiscontinuityCurvature);
      EXPECT_TRUE(w.no_actions);
      EXPECT_FALSE(w.photo);
      EXPECT_FALSE(w.chain_context);
      // The geographic position must match the local one exactly, since both are computed from the
      // same origin with the same function.
      const LatLon ll = to_lat_lon(l.origin, w.x, w.y);
      EXPECT_EQ(w.lat, ll.lat);
      EXPECT_EQ(w.lon, ll.lon);
    }
  }
  // The climb is over the last point, the descent over the next start.
  const ChainTransfer both = chain_transfer(at(5, 6, 20), at(-100, -1, 20), limits(50));
  EXPECT_EQ(both.waypoints[0].x, 5);
  EXPECT_EQ(both.waypoints[1].x, -100);
  // Headings count clockwise from north. The step is -105 m east and -7 m north, so the direction
  // is 180 + 86.19 = 266.19 degrees, just south of west. Swapped atan2 arguments or a lost sign
  // would show here but not in the due east cases above.
  EXPECT_NEAR(both.waypoints[0].heading, 180.0 + std::atan2(105.0, 7.0) * kRadToDeg, 1e-9);
}

TEST(ChainTransfer, SpeedAndAccelerationThatAreNotPositiveAreClamped) {
  // The packing reads the transit speed as every other leg does (0 = 10 m/s).
  Params base;
  base.transit_speed = 0;
  EXPECT_EQ(effective_transit_speed(base), 10.0);
  ChainLimits l = limits(0);
  l.accel = -3;  // read as 0.5 m/s^2: 200 m at 10 m/s takes 200/10 + 10/0.5 s
  const ChainTransfer t = chain_transfer(at(0, 0, 0), at(200, 0, 0), l);
  EXPECT_DOUBLE_EQ(t.time_s, 20.0 + 20.0 + 2.0);
}

// ---------------------------------------------------------------------------
// Packing

ChainPiece piece(std::size_t waypoints, double time_s, double z = 0.0) {
  ChainPiece p;
  p.name = "P";
  for (std::size_t k = 0; k < waypoints; ++k) p.waypoints.push_back(at(0, 0, z));
  p.time_s = time_s;
  return p;
}

// The first case adds up to 15 + 40 + 2 + 43 = 100 s, exactly the budget, and must stay one
// flight, while 1e-9 s more must split it. In the same way 4 + 6 waypoints reach the limit of 10
// and join, and 4 + 7 do not.
TEST(ChainPacking, EqualityAtTheBudgetAndTheWaypointLimitJoins) {
  // All points at the launch site and no safe height: the transfer is 2 s and
  // the flight adds 15 s of overhead.
  ChainLimits l = limits(0);
  l.budget_s = 100;
  l.max_waypoints = 10;
  struct Case {
    double second_time;
    std::size_t second_waypoints;
    std::size_t flights;
  };
  const Case cases[] = {{43.0, 5, 1}, {43.0 + 1e-9, 5, 2}, {10.0, 6, 1}, {10.0, 7, 2}};
  for (const Case& c : cases) {
    const std::vector<ChainPiece> pieces{piece(4, 40.0), piece(c.second_waypoints, c.second_time)};
    EXPECT_EQ(pack_chain_pieces(pieces, l).size(), c.flights) << c.second_time << " " << c.second_waypoints;
  }
}

// Every piece in exactly one flight, in order; no flight over the budget or the
// waypoint limit unless it holds a single piece; a flight closes only when the
// next piece would not fit.
TEST(ChainPacking, RandomInputsKeepTheInvariants) {
  // The fixed seed repeats the same rounds on every run with the same standard library, so a
  // failing round can be reproduced.
  std::mt19937 rng(20261214);
  std::uniform_real_distribution<double> coordinate(-800.0, 800.0);
  std::uniform_real_distribution<double> height(5.0, 120.0);
  std::uniform_real_distribution<double> seconds(0.0, 700.0);
  std::uniform_int_distribution<int> count(1, 40);
  for (int round = 0; round < 300; ++round) {
    // The ranges overlap on purpose of coverage: a piece can have up to 40 waypoints against a
    // limit as low as 20, and up to 700 s against a budget as low as 200 s. Oversize pieces
    // therefore occur along with pieces that join easily.
    ChainLimits l = limits(std::uniform_real_distribution<double>(0.0, 80.0)(rng));
    l.budget_s = std::uniform_real_distribution<double>(200.0, 1500.0)(rng);
    l.max_waypoints = std::uniform_int_distribution<int>(20, 120)(rng);
    l.transit_speed = std::uniform_real_distribution<double>(2.0, 15.0)(rng);
    // Gives 1 to 21 pieces, because count yields 1 to 40 and the integer division rounds down
    // before 1 is added. The list is never empty, and neither is a piece, which front() and back()
    // below depend on.
    std::vector<ChainPiece> pieces(static_cast<std::size_t>(count(rng)) / 2 + 1);
    for (ChainPiece& p : pieces) {
      const int n = count(rng);
      for (int k = 0; k < n; ++k) p.waypoints.push_back(at(coordinate(rng), coordinate(rng), height(rng)));
      p.time_s = seconds(rng);
      p.distance_m = seconds(rng);
    }
    const auto flights = pack_chain_pieces(pieces, l);
    // Recomputes the full flight time apart from the packing code: 15 s of overhead, the given
    // time, and the straight lines in space from the launch site to the first waypoint and from
    // the last one back. The site is the local origin at height 0, so hypot of the coordinates is
    // the distance.
    const auto estimate = [&](std::size_t first, std::size_t last, double time_s) {
      const Waypoint& a = pieces[first].waypoints.front();
      const Waypoint& b = pieces[last].waypoints.back();
      return 15.0 + time_s + (std::hypot(a.x, a.y, a.z) + std::hypot(b.x, b.y, b.z)) / l.transit_speed;
    };
    std::size_t next = 0;
    for (std::size_t f = 0; f < flights.size(); ++f) {
      const ChainFlight& flight = flights[f];
      // Must stop the test on failure, since the loop below reads transfer k - 1 for each piece
      // after the first.
      ASSERT_EQ(flight.transfers.size() + 1, flight.pieces.size());
      double time = 0.0;
      std::int64_t waypoints = 0;
      for (std::size_t k = 0; k < flight.pieces.size(); ++k) {
        // The running counter proves order and completeness together: a skipped, repeated or
        // swapped piece breaks the equality, and the check after the loop catches pieces missing
        // at the end.
        ASSERT_EQ(flight.pieces[k], next++);
        time += pieces[flight.pieces[k]].time_s;
        waypoints += static_cast<std::int64_t>(pieces[flight.pieces[k]].waypoints.size());
        if (k > 0) {
          time += flight.transfers[k - 1].time_s;
          waypoints += static_cast<std::int64_t>(flight.transfers[k - 1].waypoints.size());
        }
      }
      // The stored flight time covers the pieces and the transfers between them, without the
      // overhead and home legs that the estimate adds. The tolerance allows for sums taken in
      // another order.
      EXPECT_NEAR(flight.time_s, time, 1e-6);
      EXPECT_EQ(flight.waypoint_count, waypoints);
      const std::size_t first = flight.pieces.front();
      const std::size_t last = flight.pieces.back();
      // A flight with a single piece is exempt, because a piece is not divided and one that is too
      // long still has to be flown.
      if (flight.pieces.size() > 1) {
        EXPECT_LE(estimate(first, last, time), l.budget_s + 1e-9);
        EXPECT_LE(waypoints, l.max_waypoints);
      }
      // Tries to add the first piece of the next flight to this one. The home leg then starts from
      // the end of that piece, and the transfer brings its own time and waypoints, so both have to
      // be counted before saying that the piece did not fit.
      if (f + 1 < flights.size()) {
        const std::size_t after = last + 1;
        const ChainTransfer t = chain_transfer(pieces[last].waypoints.back(), pieces[after].waypoints.front(), l);
        const bool time_fits = estimate(first, after, time + t.time_s + pieces[after].time_s) <= l.budget_s;
        const bool count_fits = waypoints + static_cast<std::int64_t>(t.waypoints.size() + pieces[after].waypoints.size()) <=
                                l.max_waypoints;
        EXPECT_FALSE(time_fits && count_fits) << "flight " << f << " closed early";
      }
    }
    EXPECT_EQ(next, pieces.size());
  }
}

// ---------------------------------------------------------------------------
// Flights from sub-plans

const LatLon kSite{47.0, 8.0};

// A sub-plan whose origin is the launch site; each mission is given as its
// waypoints (x, y, z) and its time in seconds.
struct MissionShape {
  std::vector<LocalPoint> points;
  double time_s;
};

// Builds a plan as if a sub-mission had already been planned: one photo waypoint and one pose per
// point, and the mission count in the statistics. With another origin the points stay relative to
// that origin, and the takeoff becomes the launch site as seen from there, which is no longer (0,
// 0).
Plan sub_plan(const std::string& name, const std::string& type, const std::vector<MissionShape>& missions,
              const LocalOrigin& origin = make_local_origin(kSite.lat, kSite.lon)) {
  Plan plan = new_plan(type, Params{}, origin, GridFootprint{});
  plan.name = name;
  plan.takeoff = to_local(origin, kSite.lat, kSite.lon);
  for (const MissionShape& shape : missions) {
    Mission m;
    for (const LocalPoint& p : shape.points) {
      Waypoint w = at(p.x, p.y, p.z);
      const LatLon ll = to_lat_lon(origin, p.x, p.y);
      w.lat = ll.lat;
      w.lon = ll.lon;
      w.photo = true;
      m.waypoints.push_back(w);
      m.poses.push_back({p.x, p.y, p.z, 0.0, -90.0});
    }
    m.time_s = shape.time_s;
    m.distance_m = 1000.0;
    plan.missions.push_back(std::move(m));
  }
  json_set_key(plan.stats, "missions", JsonValue::num(static_cast<double>(missions.size())));
  return plan;
}

// The middle piece is too long for one battery, so it can join neither neighbour and three flights
// result. Its mission time of 720 s already contains 15 s of overhead and 2 * 40 m / 10 m/s = 8 s
// of home legs. The piece therefore counts 697 s, and its flight comes back to 720 s = 12.0 min.
TEST(ChainFlights, OversizePieceFliesAloneWithItsWarning) {
  Params base;
  base.battery_minutes = 10;  // 600 s
  base.takeoff_security_height = 30;
  base.transit_speed = 10;
  // Points straight above the launch site: each mission's home legs are 2 * 40 m.
  const std::vector<LocalPoint> above{{0, 0, 40}, {0, 0, 40}};
  // The warning names the budget the flights were packed under: in wind 10 min / 1.25 = 8.0 min.
  struct Case {
    double wind_factor;  // 0: none in the statistics
    const char* warning;
  };
  const Case cases[] = {
      {0.0, "Flight 2: est. 12.0 min exceeds the 10 min battery budget - one mission piece is too long for a "
            "battery on its own."},
      {1.25, "Flight 2: est. 12.0 min exceeds the 8.0 min a battery allows in this wind, 10 min in calm air - one "
             "mission piece is too long for a battery on its own."},
  };
  // Declared outside the loop because the checks after it read the flights of the last case, the
  // one with wind.
  ChainFlights flights;
  for (const Case& c : cases) {
    std::vector<Plan> plans;
    plans.push_back(sub_plan("A", "orbit", {{above, 100.0}}));
    plans.push_back(sub_plan("B", "orbit", {{above, 720.0}}));
    plans.push_back(sub_plan("C", "facade", {{above, 100.0}}));
    // Just one of the three sub-plans carries a wind factor, yet it shortens the budget for the
    // whole chain to 600 / 1.25 = 480 s.
    if (c.wind_factor > 0.0) json_set_key(plans[1].stats, "wind_factor", JsonValue::num(c.wind_factor));
    flights = build_chain_flights(plans, kSite, base);
    ASSERT_EQ(flights.missions.size(), 3u);
    // The flight estimate gives the mission its overhead and home legs back:
    // 720 s, which the battery check on the chain's flights names.
    Plan chain = new_plan("chain", clone_params(base), make_local_origin(kSite.lat, kSite.lon), GridFootprint{});
    chain.stats = clone_json_value(flights.stats);
    chain.takeoff = GroundPoint{0.0, 0.0};
    // The missions are cloned so that flights still owns its own for the checks after the loop.
    for (const Mission& m : flights.missions) chain.missions.push_back(clone_mission(m));
    warn_missions_over_battery(chain);
    EXPECT_EQ(chain.warnings, std::vector<std::string>{c.warning});
  }
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(flights.missions[k].former_number, static_cast<std::int64_t>(k + 1));
  EXPECT_EQ(flights.note,
            "Chain: 3 missions flown back to back in 3 flight(s) (separately: 3). Transfers climb first and descend "
            "over the next start, never below 30 m - check the straight transfer legs for obstacles.");
}

// The grid has two missions and the video one, so three pieces are joined by two transfers in a
// single flight. Each piece must keep the settings of its sub-plan, such as capture mode, camera
// and speed, although the pieces now share one waypoint list.
TEST(ChainFlights, PiecesJoinWithTransfersAndKeepTheirOwnSettings) {
  Params base;
  base.takeoff_security_height = 50;
  Plan grid = sub_plan("Field", "grid", {{{{0, 0, 20}, {100, 0, 20}}, 60.0}, {{{100, 50, 20}, {0, 50, 20}}, 60.0}});
  grid.params.capture_mode = "stop";
  grid.footprint.camera = &find_camera("hasselblad");
  grid.missions[0].waypoints[0].capture_end = 1;
  json_set_key(grid.stats, "wind_factor", JsonValue::num(1.3));
  json_set_key(grid.stats, "gsd_cm", JsonValue::num(1.5));
  json_set_key(grid.stats, "speed_ms", JsonValue::num(0.0));
  // A video sub-plan whose origin lies elsewhere: its poses move into the chain plane.
  const LocalOrigin elsewhere = make_local_origin(47.001, 8.001);
  Plan video = sub_plan("Shot", "video", {{{{10, 10, 30}, {20, 20, 30}}, 140.0}}, elsewhere);
  json_set_key(video.stats, "wind_factor", JsonValue::num(1.1));
  json_set_key(video.stats, "surface_gsd_cm", JsonValue::num(0.8));
  std::vector<Plan> plans;
  plans.push_back(std::move(grid));
  plans.push_back(std::move(video));

  const ChainFlights flights = build_chain_flights(plans, kSite, base);
  ASSERT_EQ(flights.missions.size(), 1u);
  const Mission& m = flights.missions[0];
  // 2 + climb and descent + 2 + climb and descent (both ends below 50 m) + 2.
  ASSERT_EQ(m.waypoints.size(), 10u);
  // Waypoints 2, 3 and 6, 7 are the climb and descent of the two transfers. They trigger no
  // actions, while the waypoints of the pieces around them carry a context that points back to
  // their sub-plan.
  for (const std::size_t k : {2, 3, 6, 7}) EXPECT_TRUE(m.waypoints[k].no_actions) << k;
  for (const std::size_t k : {0, 1, 4, 5, 8, 9}) EXPECT_TRUE(m.waypoints[k].chain_context) << k;
  EXPECT_EQ(m.waypoints[6].z, 50);
  EXPECT_EQ(*m.waypoints[0].capture_end, 1);
  const ChainContext& first = *m.waypoints[0].chain_context;
  EXPECT_TRUE(first.first && first.stop_and_shoot && !first.video);
  EXPECT_TRUE(m.waypoints[1].chain_context->last);
  EXPECT_EQ(first.item->params.capture_mode, "stop");
  EXPECT_EQ(m.waypoints[0].speed, 5.0);  // a sub-plan speed of 0 reads as 5
  const ChainContext& shot = *m.waypoints[8].chain_context;
  EXPECT_TRUE(shot.first && shot.video && shot.stop_and_shoot);
  // Shared, not copied, among the waypoints of one sub-plan.
  EXPECT_EQ(m.waypoints[4].chain_context->item.get(), first.item.get());
  // The video pose moved from its own plane into the chain's.
  const GroundPoint moved = to_local(make_local_origin(kSite.lat, kSite.lon), to_lat_lon(elsewhere, 10, 10).lat,
                                     to_lat_lon(elsewhere, 10, 10).lon);
  // Poses and cameras are counted per photo, not per waypoint, as transfers add none. The four
  // grid photos take 0 to 3, so index 4 is the first video pose, although the matching waypoint
  // has index 8. The video sub-plan has no camera in its footprint, hence the null entry below.
  EXPECT_NEAR(m.poses[4].x, moved.x, 1e-9);
  EXPECT_NEAR(m.poses[4].y, moved.y, 1e-9);
  ASSERT_TRUE(m.photo_cameras);
  EXPECT_EQ((*m.photo_cameras)[0], &find_camera("hasselblad"));
  EXPECT_EQ((*m.photo_cameras)[4], nullptr);
  EXPECT_EQ(*m.names, (std::vector<std::string>{"Field", "Shot"}));

  const JsonValue& s = flights.stats;
  // The order of the keys is compared too, so a statistic that is added or moved has to be updated
  // here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type_chain", "chain_n", "photos", "missions", "waypoints",
                                            "total_time_min", "distance_km", "speed_ms", "wind_factor", "gsd_cm",
                                            "gsd_range", "storage_gb_jpeg", "storage_gb_dng", "chain"}));
  // The chain takes the worst wind factor, 1.3 out of 1.3 and 1.1, and the finest resolution, 0.8
  // out of 1.5 and 0.8. The video value comes from surface_gsd_cm, as that sub-plan has no gsd_cm.
  EXPECT_EQ(s.find("wind_factor")->number, 1.3);
  EXPECT_EQ(s.find("waypoints")->number, 10);
  EXPECT_EQ(s.find("gsd_cm")->number, 0.8);
  // The literal is split after the dash because a hex escape takes in every hex digit that
  // follows, so the 1 of 1.50 would otherwise become part of the last byte.
  EXPECT_EQ(s.find("gsd_range")->text, "0.80\xE2\x80\x93" "1.50 cm");
  EXPECT_EQ(s.find("speed_ms")->number, 5);
  EXPECT_EQ(to_json_compact(*s.find("chain")),
            R"([{"name":"Field","type":"grid","photos":0,"gsd":1.5,"height":0,"wind_factor":1.3},)"
            R"({"name":"Shot","type":"video","photos":0,"gsd":0.8,"height":0,"wind_factor":1.1}])");
  EXPECT_TRUE(flights.note.starts_with("Chain: 2 missions flown back to back in 1 flight(s) (separately: 3). "))
      << flights.note;
}

// A video mission gives up 20 s before it is packed, not the 15 s of the other types, and the
// result stops at 0. So 140 s becomes 120 s and 15 s becomes 0 s. The home legs have no length
// here, and the flight then adds its own 15 s of overhead.
TEST(ChainFlights, VideoPiecesDropTwentySecondsAndEmptyGsdListsShowADash) {
  Params base;
  base.battery_minutes = 100;
  const std::vector<LocalPoint> two{{0, 0, 0}, {0, 0, 0}};
  for (const auto& [mission_s, piece_s] : {std::pair{140.0, 120.0}, std::pair{15.0, 0.0}}) {
    std::vector<Plan> plans;
    plans.push_back(sub_plan("V", "video", {{two, mission_s}}));
    const ChainFlights flights = build_chain_flights(plans, kSite, base);
    EXPECT_DOUBLE_EQ(flights.missions[0].time_s, 15.0 + piece_s);
    EXPECT_EQ(flights.stats.find("gsd_cm")->number, 0);
    EXPECT_EQ(flights.stats.find("gsd_range")->text, "\xE2\x80\x93");
  }
}

// ---------------------------------------------------------------------------
// Chain planner, with a stand-in mission planner: an item plans as one mission
// of three photo points at its point, or fails when it has no geometry.

struct Record {
  std::vector<Params> calls;
};

// Replaces the planning step and keeps the other default steps. The lambda holds the shared
// pointer by value, so the record lives at least as long as the steps that write to it.
PlanningSteps chain_steps(std::shared_ptr<Record> record) {
  PlanningSteps steps = default_planning_steps();
  steps.plan = [record](const Params& params, const MissionGeometry& geometry,
                        const TakeoffPoint& takeoff) -> std::expected<Plan, std::string> {
    // Recorded before the geometry is checked, so items that fail to plan also appear in the list
    // of calls.
    record->calls.push_back(clone_params(params));
    if (!geometry.poi) return std::unexpected(std::string("Place the point."));
    const LocalOrigin origin = make_local_origin(geometry.poi->lat, geometry.poi->lon);
    Plan plan = new_plan(params.mission_type, clone_params(params), origin, GridFootprint{});
    plan.takeoff = to_local(origin, takeoff.lat, takeoff.lon);
    plan.poi = parse(R"({"r": 30})");
    // The second and third points are malformed on purpose, to show how the chain reads them when
    // it moves the facade into its own plane.
    if (params.mission_type == "facade") plan.facade = parse(R"({"pts": [[0, 10], "x", [true]], "top": 5})");
    if (params.mission_type == "pano") return plan;  // no flyable mission
    std::vector<LocalPoint> points{{0, 0, params.altitude}, {0, 30, params.altitude}, {0, 60, params.altitude}};
    std::vector<double> yaws(3, 0.0);
    plan = assemble_plan(std::move(plan), build_photo_lines(points, yaws, -90.0, params, 5.0, true), 5.0, true);
    // One warning that the chain must drop from its items and one that it must pass on with the
    // item's name in front.
    plan.warnings.push_back("Height limit: stand-in");
    plan.warnings.push_back("note of " + params.mission_type);
    return plan;
  };
  return steps;
}

// Covers the naming rules: an empty name or 0 falls back to the position in the list, true becomes
// "True" and 3 becomes "3". An entry that is no object is still planned with the base settings and
// then fails for want of a point, so it counts as the fifth mission.
TEST(ChainPlanner, ItemsAreNamedEnteredAndLeftOut) {
  auto record = std::make_shared<Record>();
  const JsonValue items = parse(R"([
    {"name": "", "params": {"mission_type": "orbit", "entry": "1,2", "transit_speed": 3, "altitude": 40}, "poi": [47.001, 8.0]},
    {"name": 0},
    {"name": true, "params": {"mission_type": "pano"}, "poi": [47.002, 8.0]},
    {"name": 3, "params": {"mission_type": "facade", "autofix": "wind"}, "poi": [47.003, 8.0]},
    "not an item"
  ])");
  Params base;
  base.transit_speed = 7;
  base.max_agl = 300;
  TakeoffPoint site{true, 47.0, 8.0};
  const auto chain = plan_chain(chain_steps(record), base, items.items, site, false);
  ASSERT_TRUE(chain) << chain.error();
  ASSERT_EQ(chain->plans.size(), 2u);
  EXPECT_EQ(chain->mission_type, "chain");
  EXPECT_EQ(chain->plans[0].name, "Mission 1");
  EXPECT_EQ(chain->plans[1].name, "3");
  EXPECT_FALSE(chain->takeoff_assumed);

  // Shared keys come from the base, the rest stays the item's; the entry is
  // the chain's: empty first, then the end of the last planned item.
  ASSERT_EQ(record->calls.size(), 5u);
  EXPECT_EQ(record->calls[0].transit_speed, 7);
  EXPECT_EQ(record->calls[0].max_agl, 300);
  EXPECT_EQ(record->calls[0].altitude, 40);
  EXPECT_EQ(record->calls[0].entry, "");
  const Waypoint& end = chain->plans[0].missions.back().waypoints.back();
  const std::string after_first = format_float_plain(end.lat) + "," + format_float_plain(end.lon);
  // Calls 1 to 3 all start from the end of the first item, because the second fails and the
  // panorama yields no mission, so neither moves the entry on. The facade in call 3 does, which
  // call 4 shows.
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(record->calls[k].entry, after_first) << k;
  const Waypoint& end3 = chain->plans[1].missions.back().waypoints.back();
  EXPECT_EQ(record->calls[4].entry, format_float_plain(end3.lat) + "," + format_float_plain(end3.lon));

  std::vector<std::string> expected{
      chain->warnings[0],
      "Mission 1: note of orbit",
      "Mission 2: Place the point. - left out of the chain.",
      "True: no flyable mission - left out of the chain.",
      "3: note of facade",
      "Mission 5: Place the point. - left out of the chain.",
  };
  // The item warnings in order, without those plan assembly adds on its own.
  std::vector<std::string> got{chain->warnings[0]};
  for (const std::string& w : chain->warnings)
    if (w.find(": note of") != std::string::npos || w.ends_with("left out of the chain.")) got.push_back(w);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(chain->warnings[0].starts_with("Chain: 2 missions flown back to back in "));
  for (const std::string& w : chain->warnings) EXPECT_EQ(w.find(": Height limit:"), std::string::npos) << w;

  ASSERT_EQ(chain->idle_fixes.size(), 1u);
  EXPECT_EQ(chain->idle_fixes[0].name, "3");
  EXPECT_EQ(chain->idle_fixes[0].code, "wind");
  ASSERT_EQ(chain->groups_by.size(), 2u);
  EXPECT_EQ(chain->groups_by[1].first, "3");
  for (const Plan& p : chain->plans) {
    EXPECT_EQ(p.takeoff_ll->lat, 47.0);
    EXPECT_EQ(p.takeoff_ll->lon, 8.0);
  }
  // The orbit's POI object gains the position of its centre in the chain plane.
  ASSERT_TRUE(chain->poi);
  // The orbit centre lies 0.001 degrees north of the launch site, which is 111.32 m on the local
  // plane. The radius stays as it was.
  EXPECT_EQ(to_json_compact(*chain->poi), R"({"r":30,"x":0,"y":111.32})");
  // The facade points move into the chain plane; what is no number counts as 0.
  ASSERT_TRUE(chain->facade);
  // The facade origin lies 0.003 degrees north, so 333.96 m is added to each y. The point [0, 10]
  // becomes 343.96, the text "x" reads as (0, 0), and [true] reads as x = 1 with the missing y as
  // 0.
  EXPECT_EQ(to_json_compact(*chain->facade), R"({"pts":[[0,343.96],[0,333.96],[1,333.96]],"top":5})");
  EXPECT_TRUE(chain->outline.empty());
  // The flights carry simulated times and traces.
  for (const Mission& m : chain->missions) EXPECT_TRUE(m.trace);
}

// The item without a point has no centre and does not count, so the site is the mean of the other
// two: 47.001, 8.002. The planner writes it back into the caller's takeoff point and marks it as
// present.
TEST(ChainPlanner, AssumedLaunchSiteIsTheMeanOfTheCentres) {
  auto record = std::make_shared<Record>();
  const JsonValue items = parse(R"([
    {"params": {"mission_type": "orbit"}, "poi": [47.0, 8.0]},
    {"params": {"mission_type": "orbit"}},
    {"params": {"mission_type": "orbit"}, "poi": [47.002, 8.004]}
  ])");
  TakeoffPoint site;
  const auto chain = plan_chain(chain_steps(record), Params{}, items.items, site, false);
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_TRUE(site.present);
  EXPECT_DOUBLE_EQ(site.lat, 47.001);
  EXPECT_DOUBLE_EQ(site.lon, 8.002);
  EXPECT_TRUE(chain->takeoff_assumed);
  EXPECT_EQ(chain->takeoff_ll->lat, site.lat);
  for (const std::string& w : chain->warnings) EXPECT_FALSE(w.starts_with("No launch site set")) << w;
}

// Separates two kinds of failure. An item that lacks geometry is merely left out, but a value of
// the wrong type, such as altitude "high" or polygon 5, ends the whole chain with its own message,
// with or without a launch site.
TEST(ChainPlanner, Errors) {
  struct Case {
    const char* items;
    bool site;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"params": {"mission_type": "orbit"}}, "x"])", false, "No enabled mission has a geometry yet."},
      {R"([{"poi": [47, 8]}, {"params": {"altitude": "high"}}])", false, "Flight height (above HOME point) (altitude) is \u201chigh\u201d, not a number - set a number."},
      {R"([{"poi": [47, 8]}, {"polygon": 5}])", false, "polygon must be a list of [lat, lon] pairs"},
      {R"([{"poi": [47, 8]}, {"params": {"altitude": "high"}}])", true, "Flight height (above HOME point) (altitude) is \u201chigh\u201d, not a number - set a number."},
      // Every item left out: only the final error, none of the items' own messages.
      {R"([{"params": {"mission_type": "orbit"}}, {"name": "P", "params": {"mission_type": "pano"}, "poi": [47, 8]}])",
       true, "None of the enabled missions could be planned."},
  };
  for (const Case& c : cases) {
    auto record = std::make_shared<Record>();
    TakeoffPoint site{c.site, 47.0, 8.0};
    const auto chain = plan_chain(chain_steps(record), Params{}, parse(c.items).items, site, false);
    ASSERT_FALSE(chain) << c.items;
    EXPECT_EQ(chain.error(), c.error) << c.items;
  }
}

// ---------------------------------------------------------------------------
// A chain request planned and exported from the command line, read back with
// Python's json and zipfile.

TEST(ChainCommandLine, PlansAndExports) {
  // Plans the request, saves the answer, exports the same request and lets the script compare the
  // archive with the saved answer. The order matters, since the script reads both files.
  const std::string dir = qvtest::temp_dir();
  const std::string request = qvtest::source_path("tests/data/requests/chain.json");
  const auto planned = qvtest::run_command({qvtest::program_path(), "plan", request});
  ASSERT_EQ(planned.exit_code, 0) << planned.err;
  qvtest::write_file(dir + "/answer.json", planned.out);
  const JsonValue answer = parse(planned.out);
  ASSERT_EQ(answer.find("error"), nullptr) << planned.out;
  EXPECT_EQ(answer.find("type")->text, "chain");
  const JsonValue& warnings = *answer.find("warnings");
  EXPECT_TRUE(warnings.items[0].text.starts_with("Chain: 3 missions flown back to back in "));
  bool left_out = false;
  // Searches the whole list, because other warnings may come before the message about the item
  // left out.
  for (const JsonValue& w : warnings.items) left_out |= w.text == "Broken: Draw the facade line on the map. - left out of the chain.";
  EXPECT_TRUE(left_out);
  const JsonValue& missions = *answer.find("missions");
  ASSERT_GE(missions.items.size(), 3u);
  for (const JsonValue& m : missions.items) EXPECT_TRUE(m.find("names")->is_list());
  EXPECT_EQ(answer.find("stats")->find("chain_n")->number, 3);

  const std::string zip = dir + "/chain.zip";
  const auto exported = qvtest::run_command({qvtest::program_path(), "export", request, zip});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const auto oracle = qvtest::run_oracle("export_zip_check.py", {zip, dir + "/answer.json"});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  const JsonValue report = parse(oracle.out);
  EXPECT_TRUE(report.find("bad")->is_null());
  EXPECT_TRUE(report.find("sim_ok")->flag);
  const JsonValue& kmz = *report.find("kmz");
  // The archive must hold one flight file for each planned mission, which also keeps the indexing
  // in the loop below within range. Each file then needs as many placemarks as the flight has
  // waypoints.
  ASSERT_EQ(kmz.items.size(), missions.items.size());
  for (std::size_t k = 0; k < kmz.items.size(); ++k) {
    for (const JsonValue& ok : kmz.items[k].find("well_formed")->items) EXPECT_TRUE(ok.flag);
    EXPECT_EQ(kmz.items[k].find("placemarks")->number, report.find("waypoints")->items[k].number);
  }
}


// ---------------------------------------------------------------------------
// Without a launch site the chain is flown from the middle of the missions it
// plans: an item left out, however far away, changes nothing.

constexpr const char* kArea =
    R"({"name": "Area", "params": {"mission_type": "grid", "altitude": 60},
        "polygon": [[47.4, 8.55], [47.4, 8.5542], [47.4009, 8.5542], [47.4009, 8.55]]})";

// Pastes the items unchanged into a request and sends it through the same entry point as a real
// one, with the real planner. Without a takeoff the key is left out entirely, so the launch site
// has to be assumed.
std::expected<Plan, std::string> plan_chain_request(const std::vector<const char*>& items,
                                                    const char* takeoff = nullptr) {
  std::string text = R"({"params": {"battery_minutes": 30}, )";
  if (takeoff != nullptr) text += std::string(R"("takeoff": )") + takeoff + ", ";
  text += R"("chain": [)";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? "," : "") + std::string(items[i]);
  text += "]}";
  return plan_from_request(parse(text), false);
}

// Each of these items has a valid centre but fails in planning: a polygon that crosses itself, a
// panorama at height 0 and a wall whose top is below the ground. If the first one counted, the
// mean latitude would move from 47.4 to about 48.7.
TEST(ChainPlanner, LeftOutItemsDoNotMoveTheAssumedLaunchSite) {
  // Each is left out of the chain, with its centre hundreds of kilometres away.
  const char* crossed_far =
      R"({"params": {"mission_type": "grid"}, "polygon": [[50, 8], [50.01, 8.01], [50, 8.01], [50.01, 8]]})";
  const char* low_pano_far = R"({"params": {"mission_type": "pano", "pano_height": 0}, "poi": [40, 2]})";
  const char* sunk_wall_far =
      R"({"params": {"mission_type": "facade", "facade_top": -5}, "facade": [[44, 12], [44, 12.001]]})";

  const auto alone = plan_chain_request({kArea});
  ASSERT_TRUE(alone) << alone.error();
  const double distance_km = alone->stats.find("distance_km")->number;
  // The 10 ha area mapped at 60 m from its own middle: a few kilometres.
  EXPECT_GT(distance_km, 1.0);
  EXPECT_LT(distance_km, 10.0);

  // The items left out stand before, after and on both sides of the area, so the result may not
  // depend on their place in the list.
  const std::vector<std::vector<const char*>> variants = {
      {kArea, crossed_far},
      {low_pano_far, kArea},
      {crossed_far, kArea, sunk_wall_far},
  };
  for (const auto& items : variants) {
    const auto chain = plan_chain_request(items);
    ASSERT_TRUE(chain) << chain.error();
    EXPECT_EQ(chain->plans.size(), 1u);
    // Compared without a tolerance: the launch site must be computed from the same single centre,
    // so even the last digit has to agree.
    EXPECT_EQ(chain->stats.find("distance_km")->number, distance_km) << items.size();
    EXPECT_EQ(chain->takeoff_ll->lat, alone->takeoff_ll->lat);
    EXPECT_EQ(chain->takeoff_ll->lon, alone->takeoff_ll->lon);
    EXPECT_TRUE(chain->takeoff_assumed);
  }
}

// The limit on distance applies when the site is assumed, since a mean between far missions would
// suit neither. The difference of 1.8 degrees is 1.8 * 111.32 = 200.4 km, which the message rounds
// to 200.
TEST(ChainPlanner, MissionsFarApartAreRefused) {
  // An orbit 1.8 degrees due north of the area's middle: 200.4 km on the local plane.
  const char* orbit_north = R"({"params": {"mission_type": "orbit"}, "poi": [49.20045, 8.5521]})";
  const std::string refusal =
      "The missions of this chain are 200 km apart - a chain is flown from one launch site; plan them "
      "separately.";
  const auto assumed = plan_chain_request({kArea, orbit_north});
  ASSERT_FALSE(assumed);
  EXPECT_EQ(assumed.error(), refusal);
  // From a launch site beside the area no battery reaches the orbit: it is
  // left out with that reason and the area flies alone.
  const auto placed = plan_chain_request({kArea, orbit_north}, "[47.3998, 8.5496]");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->plans.size(), 1u);
  const std::string left_out = "Mission 2: The launch site is ";
  // Compares the start and the end of the message and leaves out the computed figures between
  // them, which depend on the flight model.
  EXPECT_TRUE(std::any_of(placed->warnings.begin(), placed->warnings.end(), [&](const std::string& w) {
    return w.starts_with(left_out) &&
           w.ends_with(" min, and with it no mission fits into the 30 min battery budget; move \u2302 nearer the area. - "
                       "left out of the chain.");
  }));
  // Within the width of one outline they fly together.
  const char* orbit_near = R"({"params": {"mission_type": "orbit"}, "poi": [47.41, 8.5521]})";
  // The orbit now lies about 1.06 km north of the area's middle, 0.00955 degrees, so both missions
  // are planned from one assumed site.
  const auto near = plan_chain_request({kArea, orbit_near});
  ASSERT_TRUE(near) << near.error();
  EXPECT_EQ(near->plans.size(), 2u);
}

}  // namespace
