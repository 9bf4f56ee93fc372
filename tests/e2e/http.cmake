# End-to-end tests of the HTTP layer and of the service's start-up.
if(KIL_TESTS AND NOT KIL_FUZZ)
  add_executable(http_test_server ${CMAKE_CURRENT_LIST_DIR}/http_test_server.cpp)
  target_link_libraries(http_test_server PRIVATE kil_http_server)

  kil_test(http_server_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp LIBS kil_http_server)
  add_dependencies(http_server_e2e_test http_test_server)
  target_compile_definitions(http_server_e2e_test PRIVATE
    KIL_HTTP_TEST_SERVER="$<TARGET_FILE:http_test_server>")

  # The service binary links once every subsystem's library exists.
  if(TARGET kilnyard)
    kil_test(startup_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp LIBS kil_core)
    add_dependencies(startup_e2e_test kilnyard)
    target_compile_definitions(startup_e2e_test PRIVATE KIL_SERVICE_BINARY="$<TARGET_FILE:kilnyard>")
  endif()
endif()
