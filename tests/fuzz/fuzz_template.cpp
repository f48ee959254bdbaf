// The export request's base64 mission template. Selector bit 0 picks whether
// the rest is the request's text as sent or bytes sent base64-encoded, so the
// KMZ and block checks behind the decoder are reached too. A template that
// passes must pass its checks again and leave both written documents readable
// XML.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "json.h"
#include "out.h"
#include "planner.h"
#include "support/fixtures.h"
#include "xml.h"

namespace {

// A small orbit, planned once; the template pieces are written into its first mission.
const Plan& small_plan() {
  static const Plan plan = [] {
    const auto request = parse_json(
        R"({"poi": [47.3769, 8.5417], "takeoff": [47.3762, 8.5405],
            "params": {"mission_type": "orbit", "obj_height": 25, "obj_diameter": 30, "orbit_rings": 1}})");
    auto planned = plan_from_request(*request, false);
    QV_FUZZ_CHECK(planned.has_value() && !planned->missions.empty());
    return std::move(*planned);
  }();
  return plan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = qvfuzz::as_text(data, size);
  std::uint8_t selector = 0;
  if (!qvfuzz::take_selector(bytes, selector)) return 0;
  const std::string text = (selector & 1) ? qvtest::to_base64(bytes) : std::string(bytes);
  const auto decoded = decode_mission_template(text);
  if (!decoded) {
    QV_FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  const MissionTemplate again = validate_mission_template(clone_mission_template(*decoded));
  QV_FUZZ_CHECK(again.ns == decoded->ns && again.drone_info == decoded->drone_info &&
                again.payload_info == decoded->payload_info);
  if (!decoded->ns && !decoded->drone_info && !decoded->payload_info) return 0;

  const Plan& plan = small_plan();
  const auto documents = build_mission_documents(plan, plan.missions.front(), *decoded, 0);
  QV_FUZZ_CHECK(documents.has_value());
  QV_FUZZ_CHECK(read_xml(documents->template_kml).has_value());
  QV_FUZZ_CHECK(read_xml(documents->waylines_wpml).has_value());
  return 0;
}
