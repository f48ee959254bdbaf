# The size ranges are one file that the page's bundle and the planner both
# read: the planner gets it as a text constant, written again whenever the
# file changes.
set(QV_SIZE_RANGES ${CMAKE_SOURCE_DIR}/web/size_ranges.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_SIZE_RANGES})
file(READ ${QV_SIZE_RANGES} QV_SIZE_RANGES_JSON)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/size_ranges_json.h
     CONTENT "// Written by CMake from web/size_ranges.json; do not edit.\n#pragma once\n#include <string_view>\n\ninline constexpr std::string_view kSizeRangesJson = R\"qvjson(@QV_SIZE_RANGES_JSON@)qvjson\";\n"
     @ONLY)
