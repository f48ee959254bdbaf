# The web files: the pinned npm packages are installed with `npm ci`, their
# files copied into static/vendor/ with MANIFEST.sha256, and everything under
# static/ is compiled into qvcore as bytes.
find_program(QV_NPM npm REQUIRED)
find_program(QV_PYTHON3 python3 REQUIRED)

set(QV_NODE_STAMP ${CMAKE_SOURCE_DIR}/node_modules/.package-lock.json)
set(QV_VENDOR_MANIFEST ${CMAKE_SOURCE_DIR}/static/vendor/MANIFEST.sha256)
set(QV_WEB_FILES_CPP ${CMAKE_BINARY_DIR}/generated/web_files.cpp)
set(QV_WEB_FILES_TOOL ${CMAKE_SOURCE_DIR}/tools/web_files.py)

# Install scripts of the packages are not run: only their files are used.
add_custom_command(
  OUTPUT ${QV_NODE_STAMP}
  COMMAND ${QV_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Installing the pinned web packages (npm ci)")

add_custom_command(
  OUTPUT ${QV_VENDOR_MANIFEST}
  COMMAND ${QV_PYTHON3} ${QV_WEB_FILES_TOOL} vendor ${CMAKE_SOURCE_DIR}/node_modules
          ${CMAKE_SOURCE_DIR}/static/vendor
  DEPENDS ${QV_NODE_STAMP} ${QV_WEB_FILES_TOOL}
  COMMENT "Copying the web packages into static/vendor")

file(GLOB_RECURSE QV_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/static/*)
list(FILTER QV_PAGE_FILES EXCLUDE REGEX "/static/vendor/")

add_custom_command(
  OUTPUT ${QV_WEB_FILES_CPP} ${CMAKE_BINARY_DIR}/generated/web_files.h
  COMMAND ${QV_PYTHON3} ${QV_WEB_FILES_TOOL} embed ${CMAKE_SOURCE_DIR}/static ${QV_WEB_FILES_CPP}
  DEPENDS ${QV_VENDOR_MANIFEST} ${QV_PAGE_FILES} ${QV_WEB_FILES_TOOL}
  COMMENT "Embedding the web files")

target_sources(qvcore PRIVATE ${QV_WEB_FILES_CPP})
