# A room: one folder of a layer (src/<layer>/<room>), built as its own static library that links
# the rooms it may use and nothing else.
#
#   zm_room(<layer> <room> [ROOMS <layer/room>...] [LIBRARIES <target>...] [DEFINITIONS <d>...])
#
# makes the target zm_<layer>_<room> from every .cpp of the folder. Its headers are included as
# "<layer>/<room>/<file>.h", and only through an include root of the room's own in the build
# folder (a link to the source folder), which the target hands to whoever links it. A file that
# includes a header of a room that its own room does not link therefore fails to compile: the
# links are the layering, and the build checks it.
function(zm_room layer room)
  cmake_parse_arguments(ROOM "" "" "ROOMS;LIBRARIES;DEFINITIONS" ${ARGN})
  set(target zm_${layer}_${room})
  set(folder ${PROJECT_SOURCE_DIR}/src/${layer}/${room})
  set(root ${CMAKE_BINARY_DIR}/rooms/${layer}_${room})
  file(MAKE_DIRECTORY ${root}/${layer})
  if(NOT IS_SYMLINK ${root}/${layer}/${room})
    file(CREATE_LINK ${folder} ${root}/${layer}/${room} SYMBOLIC)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_library(${target} STATIC ${sources})
  zm_batch_sources(${target})
  target_include_directories(${target} PUBLIC ${root})
  list(TRANSFORM ROOM_ROOMS REPLACE "/" "_")
  list(TRANSFORM ROOM_ROOMS PREPEND "zm_")
  target_link_libraries(${target} PUBLIC ${ROOM_ROOMS} ${ROOM_LIBRARIES})
  if(ROOM_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${ROOM_DEFINITIONS})
  endif()
endfunction()
