# Install rules: the headers under include/quorin (subfolders kept), the
# library, the tool and its manual page, the CMake package (QuorinConfig.cmake, its version file
# and the targets Quorin::quorin and Quorin::threads; Quorin::mpi too when
# the MPI layer is built, as the package's MPI component) and quorin.pc. The
# components are Development (all but the tool) and Tool; at the top level
# cpack -G DEB packs each as a Debian package (below).
include(CMakePackageConfigHelpers)

set(quorin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quorin)

# Installs gzip -9n's copy of file as destination/name.gz: compressed
# fully and without a time stamp, so that the package's bytes depend on
# the sources alone (lintian checks both). For the packages' changelogs and
# for manual pages.
function(quorin_install_gzipped file destination name component)
  set(gzipped ${PROJECT_BINARY_DIR}/gzipped/${component}/${name}.gz)
  add_custom_command(OUTPUT ${gzipped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gzipped/${component}
    COMMAND gzip -9n -c ${file} > ${gzipped}
    DEPENDS ${file} VERBATIM)
  string(MAKE_C_IDENTIFIER "quorin_gzip_${component}_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${gzipped})
  install(FILES ${gzipped} DESTINATION ${destination} COMPONENT ${component})
endfunction()

# Installs every header below source_dir into include/quorin/destination,
# keeping the folders below source_dir, but for those of the folders named
# after `EXCEPT`. Taken from the tree, not a list, so that a new header is
# installed without a change here.
function(quorin_install_headers source_dir destination component)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" EXCEPT)
  file(GLOB_RECURSE headers RELATIVE ${source_dir} CONFIGURE_DEPENDS ${source_dir}/*.h)
  foreach(header IN LISTS headers)
    string(REGEX REPLACE "/.*" "" top ${header})
    if(top IN_LIST arg_EXCEPT)
      continue()
    endif()
    get_filename_component(folder ${header} DIRECTORY)
    cmake_path(APPEND CMAKE_INSTALL_INCLUDEDIR quorin ${destination} ${folder} OUTPUT_VARIABLE folder_path)
    install(FILES ${source_dir}/${header} DESTINATION ${folder_path} COMPONENT ${component})
  endforeach()
endfunction()

# The MPI layer's headers only with its library, which a consumer finds
# with find_package(Quorin COMPONENTS MPI).
if(TARGET quorin_mpi)
  quorin_install_headers(${PROJECT_SOURCE_DIR}/library "" Development)
  install(TARGETS quorin_mpi EXPORT QuorinMPITargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  install(EXPORT QuorinMPITargets NAMESPACE Quorin:: DESTINATION ${quorin_cmake_dir} COMPONENT Development)
else()
  quorin_install_headers(${PROJECT_SOURCE_DIR}/library "" Development EXCEPT mpi)
endif()
install(TARGETS quorin quorin_threads EXPORT QuorinTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(EXPORT QuorinTargets NAMESPACE Quorin:: DESTINATION ${quorin_cmake_dir} COMPONENT Development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorinConfig.cmake
  INSTALL_DESTINATION ${quorin_cmake_dir})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorinConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorinConfig.cmake ${PROJECT_BINARY_DIR}/QuorinConfigVersion.cmake
  DESTINATION ${quorin_cmake_dir} COMPONENT Development)

# quorin.pc finds the prefix from its own folder, so that it stays right in
# the Debian package (installed under /usr) and in an unpacked copy of it.
set(pc_folder ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(pc_prefix ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH up /${pc_folder} /)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(pc_prefix "\${pcfiledir}/${up}")
endif()
foreach(kind INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(pc_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorin.pc.in ${PROJECT_BINARY_DIR}/quorin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorin.pc DESTINATION ${pc_folder} COMPONENT Development)

# The tool's manual page belongs beside it, in component Tool, installed
# under ${CMAKE_INSTALL_MANDIR}/man1 by quorin_install_gzipped.
if(TARGET quorin_tool)
  install(TARGETS quorin_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tool)
  quorin_install_gzipped(${QUORIN_MAN_PAGE} ${CMAKE_INSTALL_MANDIR}/man1 quorin.1 Tool)
  # The page is written in cli/: a generator that does not follow a file
  # from one folder's rule to another's needs the target as well.
  add_dependencies(quorin_gzip_Tool_quorin_1 quorin_man)
endif()

# Debian packages, made at the top level by cpack -G DEB: the tool
# (package quorin, component Tool) and what a developer builds against
# (package libquorin-dev, component Development). Each carries the Debian
# changelog and a machine-readable copyright file made from LICENSE in
# /usr/share/doc/<package>/, as Debian policy asks.
if(PROJECT_IS_TOP_LEVEL)
  set(quorin_contact "Quorin developers <quorin-dev@lists.quorin.org>")
  set(quorin_packages Tool quorin Development libquorin-dev)

  # The changelog's newest entry must be of this version, as lintian checks.
  set(debian_changelog ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
  file(STRINGS ${debian_changelog} newest LIMIT_COUNT 1)
  if(NOT newest MATCHES "^quorin \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog: the newest entry is '${newest}', not of version ${PROJECT_VERSION}")
  endif()

  # The copyright file's holder and licence text come from LICENSE.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]*)\n\n(.*)$")
    message(FATAL_ERROR "LICENSE has no 'Copyright (c) YEAR HOLDER' line followed by the licence")
  endif()
  set(QUORIN_COPYRIGHT ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" licence_text)
  string(REGEX REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
  string(REPLACE "\n" "\n " QUORIN_LICENSE_TEXT " ${licence_text}")
  set(QUORIN_CONTACT ${quorin_contact})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)

  while(quorin_packages)
    list(POP_FRONT quorin_packages component package)
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
    set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${doc} COMPONENT ${component})
    quorin_install_gzipped(${debian_changelog} ${doc} changelog ${component})
  endwhile()

  set(CPACK_PACKAGE_NAME quorin)
  set(CPACK_PACKAGE_VENDOR "The Quorin developers")
  set(CPACK_PACKAGE_CONTACT ${quorin_contact})
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Tool Development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${quorin_contact})
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "evolves classifiers by linear genetic programming
The quorin command-line tool evolves register-machine programs that
classify the cases of a data file (pattern lines or CSV), reports their
accuracy on a test file, resumes stopped runs, classifies new data with
the best program and exports it as a self-contained C++ header.")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "linear genetic programming library for classification (development files)
Quorin is a C++17 class-template library for linear genetic programming
applied to multi-class classification. This package holds its headers,
its static libraries (the core and the evaluation on threads), its CMake
package and its pkg-config file.")
  # The tool's run-time libraries, found by dpkg-shlibdeps (package dpkg-dev).
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
  set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build[^/]*/" "/runs/")
  include(CPack)
endif()
