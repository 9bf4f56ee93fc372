# Driver for bench/live_log.sh: append waits and memory of the live log registry
# under readers.
add_executable(live_log_driver ${CMAKE_CURRENT_LIST_DIR}/live_log_driver.cpp)
target_link_libraries(live_log_driver PRIVATE kil_logs)
