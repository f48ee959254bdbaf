# The web files. The pinned npm packages are installed with `npm ci` into the
# build folder, their files copied into web/vendor/ there with MANIFEST.sha256,
# app.js is bundled by esbuild from the modules under web/, and the page's
# own files under static/ plus those generated ones are compiled into qvcore
# as bytes. Nothing is written into the checkout, so a read-only one builds.
find_program(QV_NPM npm REQUIRED)
find_program(QV_PYTHON3 python3 REQUIRED)
find_program(QV_NODE node REQUIRED)

set(QV_NPM_DIR ${CMAKE_BINARY_DIR}/npm)
set(QV_NODE_MODULES ${QV_NPM_DIR}/node_modules)
set(QV_NODE_STAMP ${QV_NODE_MODULES}/.package-lock.json)
set(QV_WEB_OUT ${CMAKE_BINARY_DIR}/web)
set(QV_VENDOR_MANIFEST ${QV_WEB_OUT}/vendor/MANIFEST.sha256)
set(QV_APP_JS ${QV_WEB_OUT}/app.js)
set(QV_WEB_FILES_CPP ${CMAKE_BINARY_DIR}/generated/web_files.cpp)
set(QV_WEB_FILES_TOOL ${CMAKE_SOURCE_DIR}/tools/web_files.py)

file(MAKE_DIRECTORY ${QV_NPM_DIR})

# Install scripts of the packages are not run: only their files are used, and
# the test browser is Debian's, never a download.
add_custom_command(
  OUTPUT ${QV_NODE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/package.json
          ${CMAKE_SOURCE_DIR}/package-lock.json ${QV_NPM_DIR}
  COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
          ${QV_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${QV_NODE_STAMP}
  WORKING_DIRECTORY ${QV_NPM_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Installing the pinned web packages (npm ci)")

add_custom_command(
  OUTPUT ${QV_VENDOR_MANIFEST}
  COMMAND ${QV_PYTHON3} ${QV_WEB_FILES_TOOL} vendor ${QV_NODE_MODULES} ${QV_WEB_OUT}/vendor
  DEPENDS ${QV_NODE_STAMP} ${QV_WEB_FILES_TOOL}
  COMMENT "Copying the web packages into the build's web/vendor")

# The page's modules are bundled from web/main.js into the one classic script
# app.js; an import that names no file or no export fails the build. The
# source map stays beside the bundle outside web/, so it is never served.
file(GLOB QV_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*.js ${CMAKE_SOURCE_DIR}/web/*.json)
set(QV_APP_BUNDLE_DIR ${CMAKE_BINARY_DIR}/web-bundle)
add_custom_command(
  OUTPUT ${QV_APP_JS} ${QV_APP_BUNDLE_DIR}/app.js.map
  COMMAND ${QV_NODE} ${QV_NODE_MODULES}/esbuild/bin/esbuild ${CMAKE_SOURCE_DIR}/web/main.js
          --bundle --format=iife --sourcemap=external --log-level=warning
          --outfile=${QV_APP_BUNDLE_DIR}/app.js
  COMMAND ${CMAKE_COMMAND} -E copy ${QV_APP_BUNDLE_DIR}/app.js ${QV_APP_JS}
  DEPENDS ${QV_APP_SOURCES} ${QV_NODE_STAMP}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Bundling the page script app.js")

file(GLOB_RECURSE QV_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/static/*)
list(FILTER QV_PAGE_FILES EXCLUDE REGEX "/static/vendor/")

add_custom_command(
  OUTPUT ${QV_WEB_FILES_CPP} ${CMAKE_BINARY_DIR}/generated/web_files.h
  COMMAND ${QV_PYTHON3} ${QV_WEB_FILES_TOOL} embed ${QV_WEB_FILES_CPP}
          ${CMAKE_SOURCE_DIR}/static ${QV_WEB_OUT}
  DEPENDS ${QV_VENDOR_MANIFEST} ${QV_APP_JS} ${QV_PAGE_FILES} ${QV_WEB_FILES_TOOL}
  COMMENT "Embedding the web files")

# One target owns the install, so parallel builds never run it twice; the
# browser tests, the lint and the page benchmark use the same packages.
add_custom_target(web_packages DEPENDS ${QV_NODE_STAMP})
add_dependencies(qvcore web_packages)

target_sources(qvcore PRIVATE ${QV_WEB_FILES_CPP})

