# Builds the desktop app's Node-API addons as plain `.node` modules against the
# headers of the installed Node.js and the node-addon-api package that
# `npm ci` put under node_modules/. Nothing is fetched here.
#
# All modules land in one folder, ${TOLVAN_ADDON_OUTPUT_DIR}, where the
# addons' node tests look for them.

set(TOLVAN_ADDON_OUTPUT_DIR ${CMAKE_BINARY_DIR}/addons)

find_program(TOLVAN_NODE_EXECUTABLE node)
set(_tolvan_node_prefix "")
if(TOLVAN_NODE_EXECUTABLE)
  # The headers sit beside the running node: <prefix>/include/node for the
  # official and NodeSource builds, /usr/include/node for Debian's libnode-dev.
  execute_process(
    COMMAND ${TOLVAN_NODE_EXECUTABLE} -p "require('path').resolve(process.execPath, '..', '..')"
    OUTPUT_VARIABLE _tolvan_node_prefix
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()

find_path(TOLVAN_NODE_INCLUDE_DIR node_api.h
  HINTS ${_tolvan_node_prefix}/include/node
  PATHS /usr/include/node /usr/local/include/node
  NO_CACHE)
find_path(TOLVAN_NODE_ADDON_API_DIR napi.h
  HINTS ${CMAKE_SOURCE_DIR}/node_modules/node-addon-api
  NO_DEFAULT_PATH
  NO_CACHE)

if(TOLVAN_NODE_INCLUDE_DIR AND TOLVAN_NODE_ADDON_API_DIR)
  set(TOLVAN_NODE_ADDONS_FOUND TRUE)
  message(STATUS "Node-API headers: ${TOLVAN_NODE_INCLUDE_DIR}; node-addon-api: ${TOLVAN_NODE_ADDON_API_DIR}")
else()
  set(TOLVAN_NODE_ADDONS_FOUND FALSE)
  message(WARNING
    "The Node-API addons are not built: "
    "Node-API headers ${TOLVAN_NODE_INCLUDE_DIR}, node-addon-api ${TOLVAN_NODE_ADDON_API_DIR}. "
    "Run scripts/install-deps.sh (it runs npm ci), then configure again.")
endif()

# tolvan_add_node_addon(NAME SOURCES file... EXPORTS symbol...)
# The module exports exactly the listed symbols; everything else stays local
# so the app's process sees no stray C++ symbols.
function(tolvan_add_node_addon name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;EXPORTS")
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map)
  list(JOIN ARG_EXPORTS "; " globals)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global: ${globals};\n  local: *;\n};\n")

  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${TOLVAN_ADDON_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_include_directories(${name} SYSTEM PRIVATE
    ${TOLVAN_NODE_INCLUDE_DIR} ${TOLVAN_NODE_ADDON_API_DIR})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE NAPI_VERSION=8 NODE_ADDON_API_CPP_EXCEPTIONS)
  target_compile_options(${name} PRIVATE ${TOLVAN_WARNINGS})
  if(TOLVAN_SANITIZE MATCHES "undefined")
    # GCC's null-pointer checks make a function's address no constant, and
    # node-addon-api tests its thread-safe functions' callbacks against null
    # at compile time.
    target_compile_options(${name} PRIVATE
      -fno-sanitize=null,nonnull-attribute,returns-nonnull-attribute)
  endif()
  # Node-API's functions come from the node process that loads the module.
  target_link_options(${name} PRIVATE -Wl,--version-script=${map})
endfunction()
