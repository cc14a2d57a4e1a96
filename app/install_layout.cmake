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
