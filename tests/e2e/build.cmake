# End-to-end tests of the build task through the service binary: upload, live
# log, persisted log and result.
if(KIL_TESTS AND NOT KIL_FUZZ AND TARGET kilnyard)
  kil_test(build_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/build_test.cpp LIBS kil_core)
  add_dependencies(build_e2e_test kilnyard)
  target_compile_definitions(build_e2e_test PRIVATE KIL_SERVICE_BINARY="$<TARGET_FILE:kilnyard>")
endif()
