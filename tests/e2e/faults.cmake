# Fault tests: full disks, a changing results folder and credential file, vanishing
# and trickling clients, a killed service, descriptor exhaustion. They start the
# service binary; the ones that mount a tmpfs skip unless run as root.
if(KIL_TESTS AND NOT KIL_FUZZ AND TARGET kilnyard)
  kil_test(faults_e2e_test SOURCES ${CMAKE_SOURCE_DIR}/tests/faults/faults_test.cpp LIBS kil_core)
  target_include_directories(faults_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(faults_e2e_test kilnyard)
  target_compile_definitions(faults_e2e_test PRIVATE KIL_SERVICE_BINARY="$<TARGET_FILE:kilnyard>")
endif()
