# Deployment end-to-end tests: the README's curl commands, a headless browser, the
# installed binary, the systemd unit and the TLS proxy recipe, each driving the
# real service binary from a shell script.
if(KIL_TESTS AND NOT KIL_FUZZ AND TARGET kilnyard)
  set(deploy_tests ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME deploy_readme_commands
    COMMAND bash ${deploy_tests}/readme/run_readme.sh $<TARGET_FILE:kilnyard>)
  add_test(NAME deploy_browser_walk
    COMMAND bash ${deploy_tests}/browser/run.sh $<TARGET_FILE:kilnyard> ${CMAKE_CURRENT_BINARY_DIR}/browser)
  add_test(NAME deploy_cmake_install
    COMMAND bash ${deploy_tests}/deploy/install_test.sh ${CMAKE_BINARY_DIR})
  add_test(NAME deploy_systemd_unit
    COMMAND bash ${deploy_tests}/deploy/unit_test.sh $<TARGET_FILE:kilnyard>)
  add_test(NAME deploy_tls_proxy
    COMMAND bash ${deploy_tests}/deploy/tls_test.sh $<TARGET_FILE:kilnyard>)
  set_tests_properties(deploy_readme_commands deploy_browser_walk deploy_cmake_install
    deploy_systemd_unit deploy_tls_proxy PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
