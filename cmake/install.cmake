# Install rules: header, shared library with its soname links, a static archive
# that carries llama.cpp and ggml inside it, ONNX Runtime beside the library,
# vorel.pc, the CMake package (vorel::vorel, vorel::vorel_static) and the vorel
# program. The installed tree is relocatable: the library finds ONNX Runtime
# through $ORIGIN and the program finds the library through $ORIGIN/../lib.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VOREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorel)

install(FILES include/vorel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vorel EXPORT vorelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vorel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The soname the library records, so no other link is needed.
install(FILES "${VOREL_ORT_DIR}/lib/libonnxruntime.so" DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RENAME libonnxruntime.so.1)

file(RELATIVE_PATH VOREL_BIN_TO_LIB "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(vorel PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(vorel_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${VOREL_BIN_TO_LIB}")
# The HTTP server beside the command-line program, finding the library the same way.
install(TARGETS vorel_serve_program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set_target_properties(vorel_serve_program PROPERTIES INSTALL_RPATH "$ORIGIN/${VOREL_BIN_TO_LIB}")

# libvorel.a: the library's objects merged with the static llama.cpp and ggml
# archives, so a static consumer needs only system libraries and ONNX Runtime.
set(VOREL_ARCHIVE_SCRIPT "create libvorel.a\naddlib $<TARGET_FILE:vorel_static>\n")
foreach(archive src/libllama.a ggml/src/libggml.a ggml/src/libggml-cpu.a ggml/src/libggml-base.a)
  string(APPEND VOREL_ARCHIVE_SCRIPT "addlib ${VOREL_LLAMA_DIR}/build/${archive}\n")
endforeach()
string(APPEND VOREL_ARCHIVE_SCRIPT "save\nend\n")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/install/libvorel.mri CONTENT "${VOREL_ARCHIVE_SCRIPT}")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/install/libvorel.a
  COMMAND ${CMAKE_COMMAND} -E remove -f libvorel.a
  COMMAND ${CMAKE_AR} -M < libvorel.mri
  DEPENDS vorel_static ${PROJECT_BINARY_DIR}/install/libvorel.mri
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/install
  COMMENT "Merging libvorel.a with llama.cpp")
add_custom_target(vorel_archive ALL DEPENDS ${PROJECT_BINARY_DIR}/install/libvorel.a)
install(FILES ${PROJECT_BINARY_DIR}/install/libvorel.a DESTINATION ${CMAKE_INSTALL_LIBDIR})

# pkg-config: the prefix is found from the .pc file's own place.
file(RELATIVE_PATH VOREL_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VOREL_PC_TO_PREFIX "${VOREL_PC_TO_PREFIX}")
configure_file(cmake/vorel.pc.in ${PROJECT_BINARY_DIR}/install/vorel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/vorel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT vorelTargets NAMESPACE vorel:: DESTINATION ${VOREL_CMAKE_DIR})
configure_package_config_file(cmake/vorelConfig.cmake.in ${PROJECT_BINARY_DIR}/install/vorelConfig.cmake
  INSTALL_DESTINATION ${VOREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/vorelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/vorelConfig.cmake ${PROJECT_BINARY_DIR}/install/vorelConfigVersion.cmake
  DESTINATION ${VOREL_CMAKE_DIR})
