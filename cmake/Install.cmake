# What `cmake --install <build> --prefix <dir>` lays out: the C interfaces in include/,
# libkestrova.so.<major>.<minor> with its SONAME link, strobin in bin/, and the two ways a
# host finds the kit: lib/pkgconfig/kestrova.pc and lib/cmake/kestrova (the imported
# target kestrova::kestrova). The files name their folders relative to themselves, so
# the tree works under whatever prefix it is installed to.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KS_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrova)
set(KS_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS kestrova_shared EXPORT kestrovaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set_target_properties(strobin PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS strobin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT kestrovaTargets NAMESPACE kestrova:: DESTINATION ${KS_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kestrovaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kestrovaConfig.cmake INSTALL_DESTINATION ${KS_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrovaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestrovaConfig.cmake ${PROJECT_BINARY_DIR}/kestrovaConfigVersion.cmake
  DESTINATION ${KS_CMAKE_PACKAGE_DIR})

# A shared library whose headers use none of its dependencies: the host's compile and
# link lines name the kit alone, and the dynamic linker finds the rest.
file(RELATIVE_PATH KS_PC_PREFIX_FROM_PCDIR /prefix/${KS_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" KS_PC_PREFIX_FROM_PCDIR "${KS_PC_PREFIX_FROM_PCDIR}")
string(STRIP "-L\${libdir} -lkestrova ${CMAKE_THREAD_LIBS_INIT}" KS_PC_LIBS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrova.pc.in ${PROJECT_BINARY_DIR}/kestrova.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrova.pc DESTINATION ${KS_PKGCONFIG_DIR})
