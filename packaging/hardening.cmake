# Debian's hardening flags, from dpkg-buildflags when it is there (with every hardening feature on,
# as DEB_BUILD_MAINT_OPTIONS=hardening=+all asks), otherwise the same set written out. Only the
# hardening ones are taken: optimisation and debug information stay the build type's choice.
set(harden_cpp -D_FORTIFY_SOURCE=2)
set(harden_cxx -fstack-protector-strong -Wformat -Werror=format-security)
set(harden_ld -Wl,-z,relro -Wl,-z,now)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      continue()
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL CPPFLAGS)
      list(FILTER flags INCLUDE REGEX "^-D_FORTIFY_SOURCE")
      set(harden_cpp ${flags})
    elseif(kind STREQUAL CXXFLAGS)
      list(FILTER flags INCLUDE REGEX "^-(fstack-protector|fstack-clash-protection|fcf-protection|mbranch-protection|Wformat|Werror=format)")
      set(harden_cxx ${flags})
    else()
      list(FILTER flags INCLUDE REGEX "^-Wl,-z,")
      set(harden_ld ${flags})
    endif()
  endforeach()
endif()
message(STATUS "Hardening: ${harden_cpp} ${harden_cxx} -fPIE ${harden_ld} -pie")
# Fortification needs an optimised build; a Debug build would only warn about it.
add_compile_options(${harden_cxx} -fPIE)
foreach(flag ${harden_cpp})
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${flag}>")
endforeach()
# -pie as Debian's compiler does by default, said here for any other.
add_link_options(${harden_ld} -pie)
