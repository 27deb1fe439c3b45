# Builds TARGET in the build folder BUILD and checks the outcome: with COMPILES=yes it must build;
# with COMPILES=no it must fail because HEADER cannot be found, and for no other reason.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${TARGET}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(COMPILES)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} should compile but failed:\n${output}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} includes ${HEADER}, which its room does not link, and still compiled")
endif()
string(FIND "${output}" "${HEADER}: No such file or directory" found)
if(found EQUAL -1)
  message(FATAL_ERROR "${TARGET} failed, but not for want of ${HEADER}:\n${output}")
endif()
