# Install rules: the headers under include/quorin (subfolders kept), the
# library, the tool and its manual page, the CMake package (QuorinConfig.cmake, its version file
# and the targets Quorin::quorin and Quorin::threads; Quorin::mpi too when
# the MPI layer is built, as the package's MPI component) and quorin.pc. The
# components are Development (all but the tool) and Tool. At the top level, cpack -G DEB
# packs the same files.
include(CMakePackageConfigHelpers)

set(quorin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quorin)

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

if(TARGET quorin_tool)
  install(TARGETS quorin_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tool)
  install(FILES ${QUORIN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tool)
endif()

if(PROJECT_IS_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME quorin)
  set(CPACK_PACKAGE_CONTACT "Quorin developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linear genetic programming for multi-class classification")
  set(CPACK_PACKAGE_DESCRIPTION "The C++17 library (headers, static library) and the quorin command-line tool.")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  # The tool's run-time libraries, found by dpkg-shlibdeps (package dpkg-dev).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/runs/")
  include(CPack)
endif()
