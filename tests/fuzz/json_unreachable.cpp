// The fuzz targets reach no JSON code, but util's value conversions refer to the
// JSON writer, whose source clang 16 cannot build against libstdc++ 12's pair.
// Reaching this would be a harness fault, so it stops the run loudly.
#include <cstdlib>
#include <string>

#include "json.h"

std::string to_json_compact(const JsonValue&) { std::abort(); }
