# The Debian package for a car PC: `cpack -G DEB --config CPackConfig.cmake` in a Release build
# folder makes varnok_<version>_<arch>.deb. Included at the end of the top CMakeLists.txt, so
# every executable target exists by now.
include(GNUInstallDirs)

set(VARNOK_PACKAGE_MAINTAINER "varnok developers <maintainers@varnok.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(pkg ${CMAKE_CURRENT_LIST_DIR})
set(pkg_build ${CMAKE_BINARY_DIR}/packaging)
set(VARNOK_VERSION ${PROJECT_VERSION})
set(VARNOK_MAINTAINER ${VARNOK_PACKAGE_MAINTAINER})
set(share ${CMAKE_INSTALL_DATADIR}/varnok)

# Programs.
install(TARGETS varnok RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(pages varnok)
if(TARGET varnokctl)
  install(TARGETS varnokctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND pages varnokctl)
  # Loaded on demand by bash-completion the first time varnokctl is completed.
  install(FILES ${pkg}/completion/varnokctl DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# The drive-root template: settings with port to fill in, the gamma tools of the demo and the cue
# sounds, made at install time by the script that makes the demo's.
install(FILES ${pkg}/drive-root/VARNOK.ini DESTINATION ${share}/drive-root)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/demo/NIGHTTONE.exe ${PROJECT_SOURCE_DIR}/demo/DAYTONE.exe
  DESTINATION ${share}/drive-root)
install(CODE "
  set(cues \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${share}/drive-root\")
  execute_process(COMMAND \"${PROJECT_SOURCE_DIR}/scripts/make-demo-cues.sh\" \"\${cues}\"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"make-demo-cues.sh failed (\${rc}): is sox installed?\")
  endif()
  file(CHMOD \"\${cues}/Welcome.wav\" \"\${cues}/scroll.wav\" \"\${cues}/Key 1.wav\"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

# Backlight day/night tools: one script, its name chooses day or night.
foreach(mode night day)
  install(PROGRAMS ${pkg}/tools/backlight DESTINATION ${share}/tools RENAME backlight-${mode})
endforeach()

# The kiosk session (installed, not enabled) and the serial adapters' udev rule.
install(FILES ${pkg}/systemd/varnok-session@.service ${pkg}/systemd/varnok-sessions.target
        DESTINATION lib/systemd/system)
install(FILES ${pkg}/systemd/session-.scope.d/varnok.conf DESTINATION lib/systemd/system/session-.scope.d)
install(FILES ${pkg}/systemd/varnok.service DESTINATION lib/systemd/user)
install(PROGRAMS ${pkg}/session/session ${pkg}/session/xsession DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/varnok)
install(FILES ${pkg}/udev/60-varnok-serial.rules DESTINATION lib/udev/rules.d)

# Real-time priority for the monitor thread: a limits.d grant for group varnok, which the package
# declares for systemd-sysusers and makes at configure time (the maintainer script postinst).
# pam_limits reads /etc only; the file is a conffile, so a local change to it is kept.
install(FILES ${pkg}/limits/varnok.conf DESTINATION /etc/security/limits.d)
install(FILES ${pkg}/sysusers/varnok.conf DESTINATION lib/sysusers.d)

# Manual pages, copyright and changelog, compressed the way Debian wants them (gzip -9n: no
# name, no time stamp, so the package is reproducible).
set(compressed "")
foreach(page ${pages})
  configure_file(${pkg}/man/${page}.1 ${pkg_build}/${page}.1 @ONLY)
  list(APPEND compressed ${page}.1)
endforeach()
configure_file(${pkg}/changelog ${pkg_build}/changelog @ONLY)
list(APPEND compressed changelog)
install(CODE "
  foreach(file ${compressed})
    execute_process(COMMAND gzip -9nkf \"${pkg_build}/\${file}\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"gzip of \${file} failed\")
    endif()
  endforeach()
")
foreach(page ${pages})
  install(FILES ${pkg_build}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${pkg_build}/changelog.gz ${pkg}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VARNOK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "in-car trip computer dashboard")
set(CPACK_PACKAGE_DESCRIPTION
"A dashboard for a small PC in a car: from the speed sensor's pulses on a
serial port's CTS line and the fuel injector's signal on its DSR line it
shows distance, speed, engine speed, fuel used, fuel flow, consumption and
cost, keeps a trip table and switches the display between day and night.
The package brings a drive-root template, a kiosk session that starts the
dashboard at power-on under a watchdog, and a udev rule for FTDI serial
adapters.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The sound device loads the audio server's client library at run time, where dpkg-shlibdeps
# cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dseg, fonts-liberation2, libpulse0")
# What the kiosk session runs: xinit and the X server with the one input driver that handles
# keyboard, mouse and touch screens (the server alone has none), xset, an audio server for the
# cues, the backlight rights and the pointer hider.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "xinit, xserver-xorg-core, xserver-xorg-input-libinput, x11-xserver-utils, pulseaudio | pipewire-pulse, brightness-udev, unclutter")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/debian/postinst ${pkg}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT deb_arch)
  set(deb_arch amd64)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_FILE_NAME varnok_${PROJECT_VERSION}_${deb_arch}.deb)
include(CPack)
