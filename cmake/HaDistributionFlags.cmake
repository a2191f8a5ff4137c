# With HA_DISTRIBUTION_FLAGS, the project's own libraries and programs (src/) compile and
# link with what dpkg-buildflags gives a package build (debian/rules: hardening=+all):
# _FORTIFY_SOURCE, the stack protector, format checks, relro and bind-now. So a warning
# that only those flags raise (an ignored result glibc marks) stops `make test` first, not
# the package build. The optimisation and debug flags stay the preset's; the test files,
# which compile unoptimised, do not take them (_FORTIFY_SOURCE needs optimisation).
option(HA_DISTRIBUTION_FLAGS "Compile src/ with the flags of a Debian package build" OFF)
set(HA_DISTRIBUTION_COMPILE_FLAGS)
set(HA_DISTRIBUTION_LINK_FLAGS)
if(HA_DISTRIBUTION_FLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${_kind}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    # The preset's own choices, and the checkout's path (which would defeat the shared cache).
    list(FILTER _flags EXCLUDE REGEX "^-(g|O).*|^-f(file|debug|macro)-prefix-map=")
    if(_kind STREQUAL LDFLAGS)
      list(APPEND HA_DISTRIBUTION_LINK_FLAGS ${_flags})
    else()
      list(APPEND HA_DISTRIBUTION_COMPILE_FLAGS ${_flags})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES HA_DISTRIBUTION_COMPILE_FLAGS)
  message(STATUS "Distribution flags for src/: ${HA_DISTRIBUTION_COMPILE_FLAGS} ${HA_DISTRIBUTION_LINK_FLAGS}")
endif()
