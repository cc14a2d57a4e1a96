# Runs the screenshot harness into a fresh folder and checks that each
# expected picture is there and is a PNG file with content: every scene in
# light and dark colours, the long-names scenes, and the icons.
#   cmake -DHARNESS=<program> -DOUT=<folder> -P check_screenshots.cmake
set(scenes
  menu-off menu-off-by-hand menu-needs-approval menu-starting menu-needs-full-disk-access menu-no-folders
  menu-waiting-for-login menu-watching menu-watching-by-hand menu-failed menu-loaded
  welcome-off welcome-off-by-hand welcome-watching
  alert-decision alert-undoing alert-undone alert-partly-undone alert-undo-refused alert-refused
  menu-long-names alert-long-names alert-long-names-undone tray-menu)
set(expected ${scenes})
foreach(scene ${scenes})
  list(APPEND expected dark-${scene})
endforeach()
foreach(icon menu paused app)
  foreach(side 22 44 64)
    list(APPEND expected icon-${icon}-${side})
  endforeach()
endforeach()
list(APPEND expected icons-light-panel icons-dark-panel)

if(NOT HARNESS OR NOT OUT)
  message(FATAL_ERROR "HARNESS and OUT must be given")
endif()
# The folder is the test's own, below the build folder.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${HARNESS}" "${OUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the harness failed with ${status}")
endif()

set(png_signature "89504e470d0a1a0a")
foreach(name ${expected})
  set(file "${OUT}/${name}.png")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "missing: ${file}")
  endif()
  file(SIZE "${file}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "empty: ${file}")
  endif()
  file(READ "${file}" head LIMIT 8 HEX)
  if(NOT head STREQUAL png_signature)
    message(FATAL_ERROR "not a PNG file: ${file}")
  endif()
endforeach()
list(LENGTH expected count)
message(STATUS "${count} pictures in ${OUT}")
