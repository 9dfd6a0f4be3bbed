# Optimised builds take the hardening that Debian builds its packages with
# (stack protector, _FORTIFY_SOURCE, format checks, full RELRO, immediate
# binding, PIE): zelnor parses untrusted input from the network all day.
# dpkg-buildflags knows what this release turns on; its -g and -O2 are left
# out so that the build type keeps choosing those. Sanitizer and fuzz builds
# are left alone (their runtimes and _FORTIFY_SOURCE do not mix). Included
# from the top-level CMakeLists.txt before any target.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

set(ZELNOR_HARDENED OFF CACHE INTERNAL "Whether this tree is built with the distribution's hardening flags")
if(NOT ZELNOR_HARDENING OR ZELNOR_SANITIZE OR ZELNOR_FUZZ
   OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  return()
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: building without hardening flags")
  return()
endif()

# zelnor_buildflags(VAR NAME): dpkg-buildflags' value of NAME as a list.
function(zelnor_buildflags var name)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            "DEB_${name}_MAINT_STRIP=-g -O2" "${DPKG_BUILDFLAGS}" --get ${name}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE _value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_value "")
  endif()
  separate_arguments(_value UNIX_COMMAND "${_value}")
  set(${var} ${_value} PARENT_SCOPE)
endfunction()

zelnor_buildflags(_cppflags CPPFLAGS)
zelnor_buildflags(_cxxflags CXXFLAGS)
zelnor_buildflags(_ldflags LDFLAGS)

# Only what this compiler and linker accept ("where supported"): clang, for
# one, may lack some of gcc's flags. The whole set is tried first, since some
# flags only make sense together (-Werror=format-security wants -Wformat).
# zelnor_supported(VAR KIND FLAGS...): the FLAGS that KIND (COMPILE or LINK) accepts.
function(zelnor_supported var kind)
  string(MAKE_C_IDENTIFIER "ZELNOR_HAS_${kind}_${ARGN}" _id)
  list(JOIN ARGN " " _all)
  if(kind STREQUAL "COMPILE")
    check_cxx_compiler_flag("${_all}" ${_id})
  else()
    check_linker_flag(CXX "${_all}" ${_id})
  endif()
  if(${_id} OR ARGC LESS_EQUAL 3)
    if(${_id})
      set(${var} ${ARGN} PARENT_SCOPE)
    else()
      set(${var} "" PARENT_SCOPE)
    endif()
    return()
  endif()
  set(_kept "")
  foreach(_flag IN LISTS ARGN)
    zelnor_supported(_one ${kind} "${_flag}")
    list(APPEND _kept ${_one})
  endforeach()
  set(${var} ${_kept} PARENT_SCOPE)
endfunction()

zelnor_supported(_compile COMPILE ${_cppflags} ${_cxxflags})
zelnor_supported(_link LINK ${_ldflags})

add_compile_options(${_compile})
add_link_options(${_link})
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(ZELNOR_HARDENED ON CACHE INTERNAL "Whether this tree is built with the distribution's hardening flags")
list(JOIN _compile " " _compile_text)
list(JOIN _link " " _link_text)
message(STATUS "Hardening: ${_compile_text} ${_link_text}")
