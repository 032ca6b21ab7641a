# The web interface's suites as CTest tests. Included from the top-level CMakeLists.txt inside
# its BUILD_TESTING block. The bundle is built once by the web_build fixture into a folder of
# its own, so parallel ctest runs never share an output folder with the asset-table build.
find_program(QARN_NODE node)
if(NOT QARN_NODE)
  message(WARNING "node not found: the web interface tests are not registered")
  return()
endif()

set(QARN_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QARN_WEB_TEST_DIR ${CMAKE_BINARY_DIR}/web-test)
set(QARN_WEB_TEST_ENV
  "QARN_WEB_BUILD=${QARN_WEB_TEST_DIR}"
  "QARN_WEB_ARTIFACTS=${QARN_WEB_TEST_DIR}/artifacts"
  "NO_COLOR=1"
  "CI=1")

add_test(NAME web_build
  COMMAND ${CMAKE_COMMAND} -E env ${QARN_WEB_TEST_ENV}
    bash -c "bash ./setup.sh && exec \"$0\" scripts/build.mjs --dist \"$1/dist\" --cpp \"$1/generated/assets.cpp\" --manifest \"$1/generated/assets-manifest.json\""
    ${QARN_NODE} ${QARN_WEB_TEST_DIR}
  WORKING_DIRECTORY ${QARN_WEB_DIR})
set_tests_properties(web_build PROPERTIES FIXTURES_SETUP qarn_web_build TIMEOUT 600 LABELS web)

# The unit suite checks the fake core's settings against the command harness's dump.
add_test(NAME web_unit
  COMMAND ${CMAKE_COMMAND} -E env ${QARN_WEB_TEST_ENV} "QARN_HARNESS=$<TARGET_FILE:qarn-harness>"
    ${QARN_NODE} node_modules/vitest/vitest.mjs run --reporter=verbose
  WORKING_DIRECTORY ${QARN_WEB_DIR})
set_tests_properties(web_unit PROPERTIES FIXTURES_REQUIRED qarn_web_build TIMEOUT 600 LABELS web)

add_test(NAME web_browser
  COMMAND ${CMAKE_COMMAND} -E env ${QARN_WEB_TEST_ENV}
    ${QARN_NODE} node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts --reporter=verbose
  WORKING_DIRECTORY ${QARN_WEB_DIR})
set_tests_properties(web_browser PROPERTIES FIXTURES_REQUIRED qarn_web_build TIMEOUT 1500 LABELS web)

add_test(NAME web_bundle_sizes
  COMMAND ${QARN_NODE} scripts/bundle-sizes.mjs --dist ${QARN_WEB_TEST_DIR}/dist --check
  WORKING_DIRECTORY ${QARN_WEB_DIR})
set_tests_properties(web_bundle_sizes PROPERTIES FIXTURES_REQUIRED qarn_web_build TIMEOUT 120 LABELS web)
