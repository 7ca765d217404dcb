# Where the installation puts things, the run paths that let installed programs find the
# project's shared libraries, and the Debian package (CPack).
#
# Layout under the prefix (the package uses /usr):
#   bin/vad                                   the tool (recorder, audio server, install, demo)
#   libexec/pelkines/PelkinESVadHelper        the helper daemon
#   <libdir>/pelkines/libpelkin_*.so          the platform layers, private to the project
#   lib/systemd/system/*, lib/sysusers.d/, lib/tmpfiles.d/   units, accounts, run-time folder
# and, outside the prefix, the driver bundle in the plug-in folder under the system root.
#
# The platform layers are private libraries rather than public sonamed ones: nothing outside
# the project links them, their interface changes with every release, and the driver and its
# host must load the very same build. Programs find them through a run path relative to
# themselves, so an installation under any prefix (or DESTDIR) runs where it lands.
#
# Included before the targets are made: the run-path settings are read when a target is created.
include(GNUInstallDirs)

set(PELKIN_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/pelkines)
set(PELKIN_INSTALL_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/pelkines)
set(PELKIN_INSTALL_UNITDIR lib/systemd/system)

# The system root under which the helper installs drivers (its built-in default) and the
# package puts the first driver. A private prefix keeps it below itself, so that an install
# there needs no root; the helper and the audio server then take it with --system-root and
# --plugins.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(_pelkin_root_default /var/lib/pelkines/root)
else()
  set(_pelkin_root_default ${CMAKE_INSTALL_PREFIX}/var/lib/pelkines/root)
endif()
set(PELKIN_INSTALL_SYSTEM_ROOT ${_pelkin_root_default} CACHE PATH
  "System root whose Library/Audio/Plug-Ins/HAL receives the driver bundle on install")
set(PELKIN_INSTALL_PLUGINDIR ${PELKIN_INSTALL_SYSTEM_ROOT}/Library/Audio/Plug-Ins/HAL)

# Run paths: every installed program and library looks in the private library folder, by a
# path relative to its own location. The driver bundle is copied about (the helper installs it
# wherever the system root is), so it names the folder absolutely; inside its host the
# libraries are loaded already in any case.
set(CMAKE_SKIP_INSTALL_RPATH OFF)
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)
file(RELATIVE_PATH _pelkin_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${PELKIN_INSTALL_PRIVATE_LIBDIR})
file(RELATIVE_PATH _pelkin_helper_to_lib /${PELKIN_INSTALL_HELPERDIR} /${PELKIN_INSTALL_PRIVATE_LIBDIR})
set(PELKIN_RPATH_PROGRAM "$ORIGIN/${_pelkin_bin_to_lib}")
set(PELKIN_RPATH_HELPER "$ORIGIN/${_pelkin_helper_to_lib}")
set(PELKIN_RPATH_LIBRARY "$ORIGIN")
set(PELKIN_RPATH_DRIVER "${CMAKE_INSTALL_PREFIX}/${PELKIN_INSTALL_PRIVATE_LIBDIR}")
# Default for whatever is installed without a path of its own: the private folder beside bin/.
set(CMAKE_INSTALL_RPATH ${PELKIN_RPATH_PROGRAM})

# The units in packaging/ name the package's own paths (/usr); an installation elsewhere gets
# copies that name its paths instead.
set(PELKIN_INSTALLED_VAD ${CMAKE_INSTALL_FULL_BINDIR}/vad)
set(PELKIN_INSTALLED_HELPERDIR ${CMAKE_INSTALL_PREFIX}/${PELKIN_INSTALL_HELPERDIR})
set(PELKIN_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
foreach(_unit com.pelkines.PelkinESVadHelper.service com.pelkines.PelkinESVadHelper.socket
              pelkines-audio-server.service pelkines.tmpfiles)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/${_unit} _text)
  string(REPLACE "/usr/libexec/pelkines" "${PELKIN_INSTALLED_HELPERDIR}" _text "${_text}")
  string(REPLACE "/usr/bin/vad" "${PELKIN_INSTALLED_VAD}" _text "${_text}")
  string(REPLACE "/var/lib/pelkines/root" "${PELKIN_INSTALL_SYSTEM_ROOT}" _text "${_text}")
  file(CONFIGURE OUTPUT ${PELKIN_PACKAGING_OUT}/${_unit} CONTENT "${_text}" @ONLY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/com.pelkines.PelkinESVadHelper.service
  ${PROJECT_SOURCE_DIR}/packaging/com.pelkines.PelkinESVadHelper.socket
  ${PROJECT_SOURCE_DIR}/packaging/pelkines-audio-server.service ${PROJECT_SOURCE_DIR}/packaging/pelkines.tmpfiles)
foreach(_script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${_script}.in ${PELKIN_PACKAGING_OUT}/debian/${_script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

install(FILES
  ${PELKIN_PACKAGING_OUT}/com.pelkines.PelkinESVadHelper.socket
  ${PELKIN_PACKAGING_OUT}/com.pelkines.PelkinESVadHelper.service
  ${PELKIN_PACKAGING_OUT}/pelkines-audio-server.service
  DESTINATION ${PELKIN_INSTALL_UNITDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/pelkines.sysusers DESTINATION lib/sysusers.d RENAME pelkines.conf)
install(FILES ${PELKIN_PACKAGING_OUT}/pelkines.tmpfiles DESTINATION lib/tmpfiles.d RENAME pelkines.conf)

# ---- The Debian package ------------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelkines-vad)
set(CPACK_PACKAGE_VENDOR "PelkinES")
set(CPACK_PACKAGE_CONTACT "PelkinES <packages@pelkines.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Virtual audio device and capture helper of the PelkinES recorder")
set(CPACK_PACKAGE_DESCRIPTION
  "A virtual audio output device whose audio and volume reach a recorder, the helper daemon that\n\
brokers the recorder's connection to the device and installs its driver, and the vad tool: audio\n\
server host (with a PulseAudio/PipeWire source), reference recorder, driver install and demo.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are in the package; dpkg-shlibdeps finds them through the run paths.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# killall restarts the audio server; setfacl opens the service socket to the role holders;
# systemd-sysusers and systemd-tmpfiles make the accounts and the run-time folder.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "psmisc, acl, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PELKIN_PACKAGING_OUT}/debian/postinst ${PELKIN_PACKAGING_OUT}/debian/prerm ${PELKIN_PACKAGING_OUT}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES OFF)
include(CPack)
