# Builds every layering probe (see CMakeLists.txt here) and fails unless each allowed probe
# compiles and each forbidden one fails with its header not found.
list(LENGTH TARGETS count)
math(EXPR last "${count} - 1")
set(wrong 0)
foreach(i RANGE ${last})
  list(GET TARGETS ${i} target)
  list(GET HEADERS ${i} header)
  list(GET EXPECT ${i} expect)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
                          ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect STREQUAL "allowed" AND NOT result EQUAL 0)
    message(SEND_ERROR "${target}: ${header} should compile but did not:\n${output}")
    math(EXPR wrong "${wrong} + 1")
  elseif(expect STREQUAL "forbidden")
    if(result EQUAL 0)
      message(SEND_ERROR "${target}: ${header} compiled although the layering forbids it")
      math(EXPR wrong "${wrong} + 1")
    # GCC says "h: No such file or directory", clang "'h' file not found".
    elseif(NOT output MATCHES "${header}: No such file or directory" AND
           NOT output MATCHES "'${header}' file not found")
      message(SEND_ERROR "${target}: failed for another reason than a missing header:\n${output}")
      math(EXPR wrong "${wrong} + 1")
    endif()
  endif()
endforeach()
if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} of ${count} layering probes went the wrong way")
endif()
message(STATUS "${count} layering probes as expected")
