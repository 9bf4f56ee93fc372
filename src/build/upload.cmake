# Project names and the upload page and handler.
add_library(kil_upload STATIC
  ${CMAKE_CURRENT_LIST_DIR}/project_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload.cpp)
target_link_libraries(kil_upload PUBLIC kil_form kil_http_message kil_logs)

kil_test(upload_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/project_name_test.cpp ${CMAKE_CURRENT_LIST_DIR}/upload_test.cpp
  LIBS kil_upload)
