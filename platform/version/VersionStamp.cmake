# The file version stamped into the three programs (the About box and every
# --version read it back from the executable file) and the reader library.

# The file version is the project version; missing parts count as 0.
set(q418_version_parts)
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND q418_version_parts 0)
  else()
    list(APPEND q418_version_parts ${PROJECT_VERSION_${part}})
  endif()
endforeach()

# q418_embed_version(<target> [<a> <b> <c> <d>]): compiles a generated object
# holding the version stamp (default: the project version) into <target>'s
# ".q418version" section.
function(q418_embed_version target)
  set(parts ${ARGN})
  if(NOT parts)
    set(parts ${q418_version_parts})
  endif()
  list(GET parts 0 Q418_STAMP_MAJOR)
  list(GET parts 1 Q418_STAMP_MINOR)
  list(GET parts 2 Q418_STAMP_PATCH)
  list(GET parts 3 Q418_STAMP_TWEAK)
  set(Q418_STAMP_HEADER ${PROJECT_SOURCE_DIR}/platform/version/VersionStamp.h)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_stamp.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/platform/version/VersionStamp.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Reads a stamp back; plain C++, so the command-line programs link it too.
add_library(q418_version STATIC ${PROJECT_SOURCE_DIR}/platform/version/FileVersion.cpp
                                ${PROJECT_SOURCE_DIR}/platform/version/FileVersionElf.cpp)
target_include_directories(q418_version PUBLIC ${PROJECT_SOURCE_DIR})
