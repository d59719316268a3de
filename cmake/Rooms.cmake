# Each library target shows the folder of its own room and nothing else of
# src/. tarvo_room_headers(TARGET) stages an include directory for TARGET in
# the build tree that holds a single link named after the room (the folder of
# the calling CMakeLists.txt) and pointing at it:
#
#   build/include/tarvo_nat/nat -> src/nat
#
# That directory becomes TARGET's PUBLIC include directory, so "nat/detect.h"
# resolves for the room itself and for whoever links tarvo_nat, and for
# nobody else: a room can include another room's header only if its target
# links that room's target, and the build enforces the direction of the
# dependencies. scripts/check-layers.py checks the same order file by file.
function(tarvo_room_headers target)
  get_filename_component(room "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(stage "${CMAKE_BINARY_DIR}/include/${target}")
  file(MAKE_DIRECTORY "${stage}")
  set(link "${stage}/${room}")
  if(IS_SYMLINK "${link}")
    file(READ_SYMLINK "${link}" points_at)
    if(NOT points_at STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      file(REMOVE "${link}")
    endif()
  endif()
  if(NOT IS_SYMLINK "${link}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${link}" SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC "${stage}")
endfunction()
