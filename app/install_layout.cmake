# Install-time part of the app's layout: the systemd unit that runs the
# engine installed beside the app, and the command's link on the PATH. Run by
# `cmake --install`, which sets CMAKE_INSTALL_PREFIX; the QUELLMARK_* values
# come from app/CMakeLists.txt.
foreach(dir QUELLMARK_LIBEXECDIR QUELLMARK_BINDIR)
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
