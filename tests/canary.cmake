# Canaries of the sanitizer builds: a fault each sanitizer must catch, run first by the test command
# (label canary). A folder configured without its sanitizer has no canary, and the test command's
# `ctest -L canary --no-tests=error` fails there; one whose flags no longer reach the code fails the
# canary itself.
if(NOT VARNOK_SANITIZE STREQUAL "")
  add_executable(sanitizer_canary canary/sanitizer_canary.cpp)
  target_link_libraries(sanitizer_canary PRIVATE Threads::Threads)
  set_target_properties(sanitizer_canary PROPERTIES AUTOMOC OFF)
  if(VARNOK_SANITIZE STREQUAL "address")
    set(canaries "heap-overflow=ERROR: AddressSanitizer: heap-buffer-overflow"
                 "signed-overflow=runtime error: signed integer overflow")
  else()
    set(canaries "data-race=WARNING: ThreadSanitizer: data race")
  endif()
  foreach(canary IN LISTS canaries)
    string(FIND "${canary}" "=" at)
    string(SUBSTRING "${canary}" 0 ${at} fault)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${canary}" ${at} -1 report)
    add_test(NAME sanitizer_canary_${fault}
      COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/canary/expect_report.sh "${report}"
              $<TARGET_FILE:sanitizer_canary> ${fault})
    set_tests_properties(sanitizer_canary_${fault} PROPERTIES LABELS canary TIMEOUT 60)
  endforeach()
endif()
