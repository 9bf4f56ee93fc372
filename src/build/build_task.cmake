# The build task: unpack, run build.sh, pack, persist the log.
add_library(kil_build_task STATIC ${CMAKE_CURRENT_LIST_DIR}/build_task.cpp)
target_link_libraries(kil_build_task PUBLIC kil_unpack kil_pack kil_upload kil_logs kil_process)

kil_test(build_task_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/build_task_test.cpp
  LIBS kil_build_task)
