# tarvik serve: the test recording's writer and the tests that drive the server
# over HTTP (Python's standard library) and in headless Chromium (Selenium); the
# picture families, the other families' messages and the connection bounds (pictures).
add_executable(serve_signal ${CMAKE_SOURCE_DIR}/tests/serve/serve_signal.cpp)
target_link_libraries(serve_signal PRIVATE tarvik_test_support)
find_program(TARVIK_PYTHON3 python3)
if(TARVIK_PYTHON3)
  set(serve_env TARVIK=$<TARGET_FILE:tarvik_tool> SERVE_SIGNAL=$<TARGET_FILE:serve_signal>
      SERVE_ARTEFACTS=${CMAKE_BINARY_DIR}/serve-artefacts)
  foreach(test api browser pictures)
    add_test(NAME serve.${test} COMMAND ${CMAKE_COMMAND} -E env ${serve_env}
             ${TARVIK_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/serve/serve_${test}_test.py)
    set_tests_properties(serve.${test} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS serve)
  endforeach()
  # 50 clients: 10 s in make test, a minute under the label "long".
  add_test(NAME serve.load COMMAND ${CMAKE_COMMAND} -E env ${serve_env}
           ${TARVIK_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/serve/serve_load_test.py 10)
  add_test(NAME serve.load_minute COMMAND ${CMAKE_COMMAND} -E env ${serve_env}
           ${TARVIK_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/serve/serve_load_test.py 60)
  set_tests_properties(serve.load PROPERTIES TIMEOUT 300 LABELS serve)
  set_tests_properties(serve.load_minute PROPERTIES TIMEOUT 600 LABELS "serve;long")
endif()
# The server's threads under ThreadSanitizer (make test's TSan step: label "tsan").
if(TARVIK_TSAN AND TARVIK_PYTHON3)
  foreach(test api load)
    add_test(NAME tsan.serve_${test} COMMAND ${CMAKE_COMMAND} -E env ${serve_env}
             "TSAN_OPTIONS=halt_on_error=1 suppressions=${CMAKE_SOURCE_DIR}/tests/serve/tsan.supp"
             ${TARVIK_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/serve/serve_${test}_test.py)
    set_tests_properties(tsan.serve_${test} PROPERTIES LABELS tsan TIMEOUT 600
      FAIL_REGULAR_EXPRESSION "WARNING: ThreadSanitizer")
  endforeach()
  add_dependencies(tsan_tests serve_signal tarvik_tool)
endif()
# The request checks on their own: their unit tests (tests/unit/serve) and their fuzz
# target link them without the rest of the tool, and decode queries through cpp-httplib.
add_library(tarvik_serve_requests STATIC ${CMAKE_SOURCE_DIR}/tools/tarvik/serve_request.cpp
            ${CMAKE_SOURCE_DIR}/tools/tarvik/number.cpp)
target_include_directories(tarvik_serve_requests PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tarvik_serve_requests PUBLIC PkgConfig::HTTPLIB)
if(TARGET tests_unit_serve)
  target_link_libraries(tests_unit_serve PRIVATE tarvik_serve_requests)
endif()
