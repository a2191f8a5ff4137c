# Helpers shared by every folder's CMakeLists.

# A dropped result code is an error: handle it, or discard it visibly with the reason.
set(HA_WARNINGS -Wall -Wextra -Werror -Werror=unused-result -Wno-missing-field-initializers)
# clang also checks the lock rules the headers state (base/thread_annotations.h); its beta
# checks hold a lock's ACQUIRED_BEFORE/ACQUIRED_AFTER order where one function takes both.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND HA_WARNINGS -Wthread-safety -Wthread-safety-beta -Werror=thread-safety -Werror=thread-safety-beta)
endif()

# ha_library(name DIRS dir... [DEPS target...] [EXCLUDE regex...])
# A static library from every .cpp/.c below the given folders.
function(ha_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  foreach(rx ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  # Compiling a library's files in batches reads each shared header once a batch instead
  # of once a file: the builds take about half the time. File-local names must therefore
  # be unique within a library.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${HA_UNITY_BUILD})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${HA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()
