# End-to-end tests that start the service binary in a fresh working folder.
if(KIL_TESTS AND NOT KIL_FUZZ AND TARGET kilnyard)
  foreach(name auth logs upload)
    kil_test(${name}_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp LIBS kil_core)
    add_dependencies(${name}_e2e_test kilnyard)
    target_compile_definitions(${name}_e2e_test PRIVATE KIL_SERVICE_BINARY="$<TARGET_FILE:kilnyard>")
  endforeach()
endif()
