# Sanitizer builds, each in a build folder of its own (`make sanitize`,
# `make tsan`): TOLVAN_SANITIZE lists the sanitizers as -fsanitize takes them,
# "address,undefined" or "thread". Every target of the tree is built with
# them: the engine, its tests and tools, the benchmarks and the addons.
set(TOLVAN_SANITIZE "" CACHE STRING "Sanitizers for the whole tree: address,undefined or thread")

# Kept for builds configured with it before TOLVAN_SANITIZE existed.
option(TOLVAN_SANITIZE_UB "Build with the undefined-behaviour sanitizer" OFF)
if(TOLVAN_SANITIZE_UB AND NOT TOLVAN_SANITIZE)
  set(TOLVAN_SANITIZE undefined)
endif()

set(TOLVAN_SANITIZE_THREAD OFF)
if(TOLVAN_SANITIZE)
  string(REPLACE "," ";" _tolvan_sanitizers "${TOLVAN_SANITIZE}")
  if("thread" IN_LIST _tolvan_sanitizers)
    set(TOLVAN_SANITIZE_THREAD ON)
  endif()
  message(STATUS "Sanitizers: ${TOLVAN_SANITIZE}")
  # Frame pointers give whole stacks in every report; an undefined-behaviour
  # report ends the process so no test passes over one. -O1 and line tables
  # (what reports name) build much faster than -O2 with full debug data and
  # run about as fast under a sanitizer.
  add_compile_options(-fsanitize=${TOLVAN_SANITIZE} -fno-omit-frame-pointer -O1 -g1)
  # The sanitizers' instrumentation makes GCC's may-be-uninitialized analysis
  # report false positives (in libstdc++'s <regex>, for one); the plain
  # build keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
  if("undefined" IN_LIST _tolvan_sanitizers)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${TOLVAN_SANITIZE})
endif()

# tolvan_unsanitized(target): builds `target` without the tree's sanitizers.
# For GStreamer plug-ins of the tests: GStreamer's plug-in scanner, a
# program of its own that is not sanitized, loads them to list their
# elements, and a module that needs a sanitizer's runtime can't load there.
function(tolvan_unsanitized target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()
