# Build log registry, log viewer, result file server and deletion.
add_library(kil_logs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/output_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/result_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delete.cpp)
target_link_libraries(kil_logs PUBLIC kil_fileserve kil_form kil_http_message kil_core)

kil_test(output_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_writer_test.cpp
  LIBS kil_logs)
kil_test(result_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/result_server_test.cpp
  LIBS kil_logs)
kil_test(delete_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delete_test.cpp
  LIBS kil_logs)

kil_fuzzer(fuzz_file_reply SOURCES ${CMAKE_SOURCE_DIR}/fuzz/file_reply.cpp LIBS kil_logs)
