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
