# Sets HA_VERSION from resources/Info.plist (CFBundleShortVersionString) and stops the
# configure step when another file that states the version says something else.
function(_ha_plist_version file key out)
  file(READ ${file} _text)
  if(NOT _text MATCHES "<key>${key}</key>[ \t\r\n]*<string>([^<]+)</string>")
    message(FATAL_ERROR "${file}: no ${key}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

_ha_plist_version(${CMAKE_CURRENT_LIST_DIR}/../resources/Info.plist CFBundleShortVersionString HA_VERSION)
set(HA_VERSION ${HA_VERSION})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/../resources/Info.plist ${CMAKE_CURRENT_LIST_DIR}/../resources/settings/Info.plist
  ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)

foreach(_key CFBundleShortVersionString CFBundleVersion)
  _ha_plist_version(${CMAKE_CURRENT_LIST_DIR}/../resources/settings/Info.plist ${_key} _v)
  if(NOT _v STREQUAL HA_VERSION)
    message(FATAL_ERROR "resources/settings/Info.plist: ${_key} ${_v}, resources/Info.plist says ${HA_VERSION}")
  endif()
endforeach()

# The package's version is its changelog's first entry, an upstream version with an
# optional Debian revision.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog _first LIMIT_COUNT 1)
if(NOT _first MATCHES "^[a-z0-9.+-]+ \\(([^)-]+)(-[^)]*)?\\)")
  message(FATAL_ERROR "debian/changelog: cannot read the version of its first entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL HA_VERSION)
  message(FATAL_ERROR "debian/changelog: version ${CMAKE_MATCH_1}, resources/Info.plist says ${HA_VERSION}")
endif()
