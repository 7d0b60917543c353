# Build options shared by every target of the project's own code.
set(PIMLET_ALL_MODULES "" CACHE INTERNAL "")

function(pimlet_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(PIMLET_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${PIMLET_SANITIZE} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${PIMLET_SANITIZE})
  endif()
endfunction()

# Standard headers nearly every source of the project includes. Precompiled once per library that has
# many sources, they save a good part of each compile; a header of a single library (nlohmann/json,
# GoogleTest) made each of the library's other sources slower to load than it saved in the few that use
# it, so those stay out.
set(PIMLET_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstring> <filesystem>
  <functional> <limits> <memory> <mutex> <optional> <span> <stdexcept> <string> <string_view> <utility>
  <vector>)
option(PIMLET_PCH "precompile the common standard headers" ON)

# pimlet_precompile_headers(<target>): the common standard headers, precompiled for <target>.
function(pimlet_precompile_headers target)
  if(NOT PIMLET_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${PIMLET_PCH_HEADERS})
  # ccache caches a compile that includes a precompiled header only when it sees it preprocessed.
  target_compile_options(${target} PRIVATE -fpch-preprocess)
endfunction()

# pimlet_module(<name> [LIBS <third-party targets>...]): the static library pimlet_<name> of one
# subsystem folder, from every .cpp file below it (app/main.cpp is the program's entry, not the library's).
function(pimlet_module name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/app/main\\.cpp$")
  set(target pimlet_${name})
  if(NOT sources)
    # No code yet: a placeholder keeps the link group uniform.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  pimlet_target_options(${target})
  list(LENGTH sources count)
  if(count GREATER_EQUAL 8)
    pimlet_precompile_headers(${target})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${ARG_LIBS})
  set(PIMLET_ALL_MODULES ${PIMLET_ALL_MODULES} ${target} CACHE INTERNAL "")
endfunction()

# Subsystems call each other both ways (the brain holds the conversation's reply pipeline), so every
# program links all subsystem libraries as one group that the linker rescans.
function(pimlet_link_modules target)
  string(JOIN "," group ${PIMLET_ALL_MODULES})
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${group}>")
endfunction()
