# Install-time part of the app's layout: the systemd unit that runs the
# engine installed beside the app, the command's link on the PATH, and the
# desktop entry that runs that command. Run by `cmake --install`, which sets
# CMAKE_INSTALL_PREFIX; the QUELLMARK_* values come from app/CMakeLists.txt.
foreach(dir QUELLMARK_LIBEXECDIR QUELLMARK_BINDIR QUELLMARK_DATADIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_FULL "${${dir}}")
  else()
    set(${dir}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(app_dir "${QUELLMARK_LIBEXECDIR_FULL}/quellmark")

# The unit names the engine where it will run from, without DESTDIR.
file(READ "${QUELLMARK_UNIT_TEMPLATE}" unit)
string(REPLACE "@ENGINE@" "${app_dir}/quellmark-engine" unit "${unit}")
message(STATUS "Installing: $ENV{DESTDIR}${app_dir}/quellmark.service")
file(WRITE "$ENV{DESTDIR}${app_dir}/quellmark.service" "${unit}")

file(RELATIVE_PATH target "${QUELLMARK_BINDIR_FULL}" "${app_dir}/quellmark")
message(STATUS "Installing: $ENV{DESTDIR}${QUELLMARK_BINDIR_FULL}/quellmark -> ${target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${QUELLMARK_BINDIR_FULL}")
file(CREATE_LINK "${target}" "$ENV{DESTDIR}${QUELLMARK_BINDIR_FULL}/quellmark" SYMBOLIC)

# The entry runs the command on the PATH, quoted when its path has a blank.
set(exec "${QUELLMARK_BINDIR_FULL}/quellmark")
if(exec MATCHES " ")
  set(exec "\"${exec}\"")
endif()
file(READ "${QUELLMARK_ENTRY_TEMPLATE}" entry)
string(REPLACE "@EXEC@" "${exec}" entry "${entry}")
message(STATUS "Installing: $ENV{DESTDIR}${QUELLMARK_DATADIR_FULL}/applications/quellmark.desktop")
file(WRITE "$ENV{DESTDIR}${QUELLMARK_DATADIR_FULL}/applications/quellmark.desktop" "${entry}")

# The app runs setgid to a group of its own: the service lets a paused
# program continue, or restarts its session, only for root and for
# connections made with that group (the kernel records a connection's group
# when it is made, so no other program can pass for the app). The group is
# made here when it is missing; installing into DESTDIR, a package makes it
# in its own scripts. The engine looks the group up by the same name
# (platform/linux/programs.cpp).
set(app_group "quellmark-app")
set(app "$ENV{DESTDIR}${app_dir}/quellmark")
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND getent group ${app_group} RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(NOT missing EQUAL 0)
    find_program(groupadd groupadd HINTS /usr/sbin /sbin REQUIRED)
    message(STATUS "Creating the group ${app_group}")
    execute_process(COMMAND ${groupadd} --system ${app_group} RESULT_VARIABLE failed)
    if(NOT failed EQUAL 0)
      message(FATAL_ERROR "could not create the group ${app_group}")
    endif()
  endif()
  # The group first: changing it clears the setgid bit.
  execute_process(COMMAND chgrp ${app_group} ${app} RESULT_VARIABLE failed)
  if(NOT failed EQUAL 0)
    message(FATAL_ERROR "could not give ${app} to the group ${app_group}")
  endif()
  file(CHMOD ${app} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE SETGID)
  message(STATUS "Installed ${app} setgid to ${app_group}")
else()
  message(STATUS "Not made: the group ${app_group}; ${app} must belong to it with mode 2755")
endif()
